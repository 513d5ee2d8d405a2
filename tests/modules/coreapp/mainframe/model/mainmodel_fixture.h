#pragma once

// The main model on the test's GUI thread: a core application whose posted
// tasks run from Qt's event loop, the business API on loopback HTTPS answering
// each path with what the test set, every request and every reported
// business event recorded, and fresh usage-report limits and counting client.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Delegate.h>
#include <Poco/JSON/Parser.h>
#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "modules/coreapp/utils/data_report/report_env.h"
#include "support/temp_sysroot.h"
#include "support/ui_task_sink.h"
#include "support/vrel_transport_test.h"
#include "tallyx/sdk.h"

namespace mainmodel_test {

using proxy_test::pump;
using proxy_test::waitFor;

// An API path pattern with its "%s" filled in order: "/api/v1/cloud_pc/boot/%s"
// with "a1" is "/api/v1/cloud_pc/boot/a1".
inline std::string apiPath(const std::string &pattern, const std::string &first, const std::string &second = "") {
    std::string out = pattern;
    out.replace(out.find("%s"), 2, first);
    if (!second.empty()) {
        out.replace(out.find("%s"), 2, second);
    }
    return out;
}

struct Seen {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One queued business event as the batch report carried it.
struct BusinessEvent {
    std::string event;
    int code = 0;
    std::string msg;
    std::map<std::string, std::string> extra;
};

// Collects every raising of one model event.
template <typename T> struct Collector {
    void on(T &value) { values.push_back(value); }
    std::vector<T> values;
};

class MainModelTest : public VrelTransportTest {
protected:
    void SetUp() override {
        savedDeployment_ = VrelDeployment::current();
        server_.server().Post(VrelApiPath::kEventReportBatch,
                              [this](const httplib::Request &req, httplib::Response &res) {
                                  recordBatch(req.body);
                                  res.set_content("{}", "application/json");
                              });
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            std::string heldPrefix;
            size_t arrival = 0;
            {
                std::unique_lock<std::mutex> lock(answerMutex_);
                heldPrefix = longestPrefix(heldEach_, req.path);
                if (!heldPrefix.empty()) {
                    arrival = arrivals_[heldPrefix]++;
                    released_.notify_all();
                    released_.wait_for(lock, std::chrono::seconds(10), [&] {
                        return releasedAnswers_.count({heldPrefix, arrival}) != 0;
                    });
                }
                released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
            }
            std::string body;
            int status = 200;
            {
                std::lock_guard<std::mutex> lock(answerMutex_);
                requests_.push_back({req.method, req.path, req.body, req.headers});
                const auto releasedAnswer = releasedAnswers_.find({heldPrefix, arrival});
                // The longest registered path that begins the request's path.
                const std::pair<int, std::string> *found = nullptr;
                size_t foundLength = 0;
                for (const auto &[prefix, reply] : answers_) {
                    if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= foundLength) {
                        found = &reply;
                        foundLength = prefix.size();
                    }
                }
                if (releasedAnswer != releasedAnswers_.end()) {
                    status = releasedAnswer->second.first;
                    body = releasedAnswer->second.second;
                } else if (found) {
                    status = found->first;
                    body = found->second;
                } else {
                    body = R"({"code":0,"msg":"ok"})";
                }
            }
            res.status = status;
            quillon::test::BusinessApiServer::signAnswer(req, res, body);
        };
        server_.server().Get(".*", handler);
        server_.server().Post(".*", handler);
        server_.server().Put(".*", handler);
        server_.server().Patch(".*", handler);
        server_.server().Delete(".*", handler);
        VrelTransportTest::SetUp();

        ReportEnv::setLogRootForTest(quillon::test::currentSysroot() / "log");
        limits_ = std::make_unique<BizCommon::ZentrikConfig>(BizCommon::ZentrikConfig::kClientKind);
        ReportEnv::setLimitsForTest(limits_.get());
        counting_ = std::make_unique<tallyx::Sdk>();
        tallyx::Sdk::SetInstanceForTest(counting_.get());

        app_ = std::make_unique<CoreApplication>();
        app_->setApplicationEvent(&sink_);
        proxy_ = app_->getIpcSvrProxy();
    }

    void TearDown() override {
        model_.reset();
        VrelBusinessFacade::waitAllRequests();
        pump(20);
        app_->uninit();
        pump(20);
        app_.reset();
        IPCApi::instance().reset();
        DataReport::uninit();
        pump(20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tallyx::Sdk::SetInstanceForTest(nullptr);
        counting_.reset();
        ReportEnv::setLimitsForTest(nullptr);
        ReportEnv::setLogRootForTest({});
        VrelTransportTest::TearDown();
        // The next test must not reach for this test's server and certificate.
        VrelDeployment::set(savedDeployment_);
        manager()->setAddresses(savedDeployment_.apiAddresses);
        manager()->resetAddressIndex();
    }

    MainModel &model() {
        if (!model_) {
            model_ = std::make_unique<MainModel>();
        }
        return *model_;
    }

    // The answer to every request whose path begins with `path`, from now on
    // (the longest such registration wins).
    void answer(const std::string &path, int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(answerMutex_);
        answers_[path] = {status, body};
    }

    // While held, answers wait (at most ten seconds) until released.
    void holdAnswers() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        held_ = true;
    }
    void releaseAnswers() {
        {
            std::lock_guard<std::mutex> lock(answerMutex_);
            held_ = false;
        }
        released_.notify_all();
    }

    // From now on each request whose path begins with `path` (the longest
    // held prefix wins) waits, at most ten seconds, until its own answer is
    // released, so that answers can be given in any order.
    void holdEach(const std::string &path) {
        std::lock_guard<std::mutex> lock(answerMutex_);
        heldEach_.insert(path);
    }
    // How many requests of a held path have arrived (waiting or answered).
    size_t arrivedAt(const std::string &path) {
        std::lock_guard<std::mutex> lock(answerMutex_);
        return arrivals_[path];
    }
    // Waits until `count` requests of a held path have arrived.
    bool awaitArrivals(const std::string &path, size_t count) {
        std::unique_lock<std::mutex> lock(answerMutex_);
        return released_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_[path] >= count; });
    }
    // Answers the request of a held path that arrived `index`-th (0 first).
    void releaseHeld(const std::string &path, size_t index, int status, const std::string &body) {
        {
            std::lock_guard<std::mutex> lock(answerMutex_);
            releasedAnswers_[{path, index}] = {status, body};
        }
        released_.notify_all();
    }

    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        return requests_;
    }
    std::vector<Seen> requestsFor(const std::string &path) {
        std::vector<Seen> out;
        for (const Seen &s : requests()) {
            if (s.path == path) {
                out.push_back(s);
            }
        }
        return out;
    }

    // Sends the queued business events (on this thread) and returns every one
    // received so far.
    std::vector<BusinessEvent> businessEvents() {
        entry()->flushReportQueue(true);
        std::lock_guard<std::mutex> lock(answerMutex_);
        return events_;
    }
    std::vector<BusinessEvent> businessEvents(const std::string &name) {
        std::vector<BusinessEvent> out;
        for (const BusinessEvent &e : businessEvents()) {
            if (e.event == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Pumps the GUI thread until `done`. Pool work that starts further pool work
    // (the log upload) is awaited by its outcome: joining the pool meanwhile
    // would deadlock, since the pool keeps its lock while it joins.
    bool settle(const std::function<bool()> &done, int timeoutMs = 15000) { return waitFor(done, timeoutMs); }

    quillon::test::UiTaskSink sink_;
    std::unique_ptr<CoreApplication> app_;
    IpcSvrProxy *proxy_ = nullptr;
    std::unique_ptr<MainModel> model_;
    std::unique_ptr<BizCommon::ZentrikConfig> limits_;
    std::unique_ptr<tallyx::Sdk> counting_;

private:
    void recordBatch(const std::string &body) {
        Poco::JSON::Parser parser;
        auto array = parser.parse(body).extract<Poco::JSON::Array::Ptr>();
        std::lock_guard<std::mutex> lock(answerMutex_);
        for (unsigned i = 0; i < array->size(); ++i) {
            auto record = array->getObject(i);
            BusinessEvent e;
            e.event = record->getValue<std::string>("event");
            if (auto error = record->getObject("error")) {
                e.code = error->getValue<int>("code");
                e.msg = error->getValue<std::string>("msg");
            }
            if (auto extra = record->getObject("extra")) {
                for (const auto &[key, value] : *extra) {
                    e.extra[key] = value.toString();
                }
            }
            events_.push_back(e);
        }
    }

    static std::string longestPrefix(const std::set<std::string> &prefixes, const std::string &path) {
        std::string best;
        for (const std::string &prefix : prefixes) {
            if (path.rfind(prefix, 0) == 0 && prefix.size() > best.size()) {
                best = prefix;
            }
        }
        return best;
    }

    VrelDeployment savedDeployment_;
    std::mutex answerMutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<Seen> requests_;
    std::vector<BusinessEvent> events_;
    std::set<std::string> heldEach_;
    std::map<std::string, size_t> arrivals_;
    std::map<std::pair<std::string, size_t>, std::pair<int, std::string>> releasedAnswers_;
};

} // namespace mainmodel_test
