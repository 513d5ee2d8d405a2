#pragma once

// The main presenter on the test's GUI thread with a gmock window, on top of
// the main model's fixture: the loopback business server, the core
// application with its service proxy, and posted tasks run by Qt's loop.
#include <memory>
#include <string>

#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>

#include "mock_main_view.h"
#include "modules/coreapp/mainframe/model/mainmodel_fixture.h"
#include "modules/coreapp/mainframe/presenter/mainpresenter.h"
#include "support/log_capture.h"

namespace presenter_test {

using mainmodel_test::apiPath;
using mainmodel_test::pump;
using mainmodel_test::Seen;
using quillon::test::LogCapture;
using ::testing::NiceMock;

inline Poco::JSON::Object::Ptr jsonObject(const std::string &body) {
    Poco::JSON::Parser parser;
    return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

inline std::string jsonMember(const std::string &body, const std::string &key) {
    return jsonObject(body)->get(key).toString();
}

// The boot parameters a turn-on request carried, as "strategy|balance|disk|cpc app|dapp".
inline std::string bootParameters(const std::string &body) {
    auto o = jsonObject(body);
    auto app = o->getObject("prepare_launch_app_params");
    return o->get("strategy").toString() + "|" + o->get("enable_boot_when_balance_insufficient").toString() + "|" +
           o->get("force_boot_without_disk").toString() + "|" + (app ? app->get("cpc_app_id").toString() : "-") + "|" +
           (app ? app->get("dapp_id").toString() : "-");
}

class PresenterTest : public mainmodel_test::MainModelTest {
protected:
    void TearDown() override {
        presenter_.reset();
        MainModelTest::TearDown();
    }

    MainPresenter &presenter() {
        if (!presenter_) {
            presenter_ = std::make_unique<MainPresenter>(&view_, nullptr);
        }
        return *presenter_;
    }
    MainModel &presenterModel() { return *presenter().getModel(); }

    NiceMock<MockMainView> view_;
    std::unique_ptr<MainPresenter> presenter_;
};

} // namespace presenter_test
