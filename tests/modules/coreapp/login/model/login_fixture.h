#pragma once

// A core application with its models on the test thread, the stand-in service
// as a real process, the business API stand-in on loopback, and fresh report
// limits and counting client so the model's reports stay inside the test.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "modules/coreapp/control/remote_boot_proxy/remote_boot_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "support/business_api_server.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "support/ui_task_sink.h"
#include "tallyx/sdk.h"

namespace login_test {

using proxy_test::pump;
using proxy_test::waitFor;

// A plain copy of a request, so it stays valid after the handler returns. Header names are unique
// here: if one is sent twice, the last value is kept.
struct SeenRequest {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

class LoginTest : public ::testing::Test {
protected:
    // A handler that records the request and answers `body`, signed. Subclasses
    // register theirs before calling SetUp, which starts the server.
    std::function<void(const httplib::Request &, httplib::Response &)> answer(const std::string &body) {
        // The handler runs on a server thread, hence the lock around the shared list. It copies
        // `body` but holds a pointer to the fixture, so the server must be stopped before the
        // fixture goes away; TearDown does that.
        return [this, body](const httplib::Request &req, httplib::Response &res) {
            SeenRequest seen{req.path, {}, req.body};
            for (const auto &[name, value] : req.headers) {
                seen.headers[name] = value;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(seen);
            }
            quillon::test::BusinessApiServer::signAnswer(req, res, body);
        };
    }

    void SetUp() override {
        using quillon::test::BusinessApiServer;
        server.server().Post(VrelApiPath::kQrCodeAbstract,
                             answer(R"({"code":0,"msg":"ok","data":{"qrcode_id":"q1","jump_url":"https://j/1"}})"));
        server.start();
        VrelDeployment d;
        // The three address slots all lead to the one local server, so a switch to another address
        // would still be recorded here.
        d.apiAddresses = {server.baseUrl(), server.baseUrl(), server.baseUrl()};
        d.eventEndpoint = server.baseUrl();
        d.mainEndpoint = server.baseUrl();
        d.responseVerificationKeyPem = BusinessApiServer::answerPublicKeyPem();
        d.caFile = server.caFile();
        VrelDeployment::set(d);
        // The HTTP manager belongs to a process-wide singleton. Its addresses and its position in
        // the list may still be those of the previous test, whose server is gone.
        VrelBusinessEntry::getHttpManager()->setAddresses(d.apiAddresses);
        VrelBusinessEntry::getHttpManager()->resetAddressIndex();
        // 3600 * 1000 ms is one hour, so no timed report falls into a test and adds a request to
        // the recorded ones.
        VrelBusinessEntry::instance()->setReportIntervalMs(3600 * 1000);

        ReportEnv::setLogRootForTest(quillon::test::currentSysroot() / "log");
        // Replaced before the application exists, so reports made while it is constructed already
        // use this test's limits and client.
        limits = std::make_unique<BizCommon::ZentrikConfig>(BizCommon::ZentrikConfig::kClientKind);
        ReportEnv::setLimitsForTest(limits.get());
        counting = std::make_unique<tallyx::Sdk>();
        tallyx::Sdk::SetInstanceForTest(counting.get());

        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        proxy = app->getIpcSvrProxy();
        proxy->setPollIntervals(50, 400);
        model = app->getLoginModel();
        pins = app->getPinManager();
        // The login store outlives the tests. Credentials left by an earlier test would otherwise
        // be sent with this one's requests.
        VrelBusinessEntry::instance()->getLogin()->clearUserInfo();
        VrelBusinessEntry::instance()->getLogin()->clearGuestInfo();
    }

    // Undoes SetUp from the outside in: the service process first, then the application, then the
    // singletons it used, and the server last. Pumping between the steps delivers queued events
    // while their targets still exist.
    void TearDown() override {
        standIn.kill();
        app->uninit();
        pump(20);
        app.reset();
        IPCApi::instance().reset();
        DataReport::uninit();
        pump(20);
        // Qt runs deleteLater only from an event loop of the right level, so the pending deletions
        // are forced here, before the report client they might use is destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The global pointer is cleared before its object is freed, so it never points at freed
        // memory; the limits below are detached for the same reason.
        tallyx::Sdk::SetInstanceForTest(nullptr);
        counting.reset();
        ReportEnv::setLimitsForTest(nullptr);
        ReportEnv::setLogRootForTest({});
        server.stop();
        // The settings folder is found once per process: the next test's
        // sysroot must not inherit this one's, which is removed after this.
        Common::LocalConfig::resetForTesting();
    }

    // Starts the stand-in with these replies (by command number) and connects.
    void connectWith(const QJsonObject &replies) {
        QJsonObject all = replies;
        // Command 30 gets an empty reply list unless the test scripts its own, so callers need to
        // list only the replies they care about.
        if (!all.contains("30")) {
            all.insert("30", QJsonArray());
        }
        standIn.setScript({{"replies", all}});
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(standIn.start());
        proxy->tryConnectServer();
        // The connection is made through the event loop, so the test has to pump until it is up. A
        // failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(waitFor([&] { return proxy->isConnected(); }));
    }

    // Returns a copy made under the lock, so the caller can walk through it while the server
    // threads go on recording.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    // HTTPS matters to the tests: the bearer token is sent only over TLS.
    quillon::test::BusinessApiServer server{quillon::test::LoopbackServer::Scheme::Https};
    std::mutex mutex;
    std::vector<SeenRequest> requests;
    std::unique_ptr<BizCommon::ZentrikConfig> limits;
    std::unique_ptr<tallyx::Sdk> counting;
    quillon::test::UiTaskSink sink;
    // Declared after the sink, limits and client, so even without TearDown it would be destroyed
    // before them.
    std::unique_ptr<CoreApplication> app;
    // These three pointers are borrowed from `app` and are no longer valid after app.reset().
    IpcSvrProxy *proxy = nullptr;
    LoginModel *model = nullptr;
    PinManager *pins = nullptr;
    quillon::test::StandInProcess standIn;
};

// Counts the raisings of the model's events.
struct EventCounter {
    // Registers for four events and takes itself off again in the destructor. The model must
    // therefore outlive the counter, and a counter made inside a loop starts from zero in each
    // round.
    explicit EventCounter(LoginModel *m) : model(m) {
        model->loginResultEvent += Poco::delegate(this, &EventCounter::onResult);
        model->guestLoginedEvent += Poco::delegate(this, &EventCounter::onGuest);
        model->loginTypeOneEvent += Poco::delegate(this, &EventCounter::onTypeOne);
        model->logoutEvent += Poco::delegate(this, &EventCounter::onLogout);
    }
    ~EventCounter() {
        // Poco finds the delegate to remove by comparing target and method, so a newly built equal
        // one is enough.
        model->loginResultEvent -= Poco::delegate(this, &EventCounter::onResult);
        model->guestLoginedEvent -= Poco::delegate(this, &EventCounter::onGuest);
        model->loginTypeOneEvent -= Poco::delegate(this, &EventCounter::onTypeOne);
        model->logoutEvent -= Poco::delegate(this, &EventCounter::onLogout);
    }
    // `last` holds real data only once `results` is above zero.
    void onResult(const void *, UserLogin::UserLoginInfo &info) {
        ++results;
        last = info;
    }
    void onGuest(const void *) { ++guest; }
    void onTypeOne(const void *) { ++typeOne; }
    void onLogout(const void *) { ++logout; }

    LoginModel *model;
    int results = 0, guest = 0, typeOne = 0, logout = 0;
    UserLogin::UserLoginInfo last;
};

} // namespace login_test
