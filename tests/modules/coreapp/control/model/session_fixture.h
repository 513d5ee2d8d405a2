#pragma once

// One remote-control session against the stand-ins: the business API on
// loopback answers room joins and re-fetches, the stand-in engine relays the
// room to the stand-in peer process, and the core application's task slots
// are real threads, except that delayed GUI tasks wait for the test's clock.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Delegate.h>
#include <gtest/gtest.h>

#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "main.pb.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/host_interface.h"
#include "modules/coreapp/streamer/streamer_fixture.h"
#include "modules/coreapp/utils/data_report/report_fixture.h"
#include "support/business_api_server.h"
#include "support/fake_lock_keys.h"
#include "support/stand_in_peer.h"

namespace quillon::test {

// GUI tasks without delay run on the test thread as the application's would;
// delayed ones wait until the test's clock reaches them. Report tasks go to
// the report fixture's thread.
class ClockTaskSink : public ThreadedTaskSink {
public:
    explicit ClockTaskSink(IApplicationEvent *reports) : reports_(reports) {}

    void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        if (delayMs == 0) {
            ThreadedTaskSink::postUiTask(task, 0, repeat);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back({nowMs_ + delayMs, task});
    }
    void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        reports_->postReportTask(task, delayMs, repeat);
    }
    // Moves the clock on; what fell due is handed to the GUI thread in due order.
    void advance(uint64_t ms) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            nowMs_ += ms;
            std::stable_sort(held_.begin(), held_.end(), [](const Held &a, const Held &b) { return a.due < b.due; });
            while (!held_.empty() && held_.front().due <= nowMs_) {
                due.push_back(held_.front().task);
                held_.pop_front();
            }
        }
        for (const auto &task : due) {
            ThreadedTaskSink::postUiTask(task, 0, false);
        }
    }
    size_t heldCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }

private:
    struct Held {
        uint64_t due;
        std::function<void()> task;
    };
    IApplicationEvent *reports_;
    std::mutex mutex_;
    uint64_t nowMs_ = 0;
    std::deque<Held> held_;
};

// The screen model's settings that the connect request reads.
struct PlainScreen : IControlSessionScreen {
    int currentVideoQuality() const override { return quality; }
    int autoVideoQuality() const override { return autoQuality; }
    bool isHdrOpen() const override { return hdr; }
    int customBitrate() const override { return bitrate; }
    int quality = 2;
    int autoQuality = 4;
    bool hdr = false;
    int bitrate = 0;
};

struct FakeHost : IHostInterface {
    void getDeviceReportText(std::string &out, const std::string &) override { out = "host-text"; }
    std::u16string translate(const std::string &) override { return u""; }
    bool isSupportMultiScreen(const std::string &deviceId, bool remoteAssist) override {
        ++multiScreenQueries;
        lastDevice = deviceId;
        lastRemoteAssist = remoteAssist;
        return multiScreen;
    }
    bool isBelowVersion(const std::string &, const std::string &, bool) override { return false; }
    int queryConnectionState() override { return 0; }
    void onConnectWindowGone() override {}
    ControlConnectionSession *findControlSession(const std::string &) override { return nullptr; }
    bool multiScreen = true;
    int multiScreenQueries = 0;
    std::string lastDevice;
    bool lastRemoteAssist = false;
};

// What the session raised.
struct SessionEvents {
    std::vector<int> steps;
    std::vector<NotifyConnectedError> errors;
    std::vector<ConnectErrorMessage> messages;
    int reconnects = 0;

    void onStep(const void *, OrvoGuest::ConnectionStepNotice &step) { steps.push_back(step); }
    void onError(const void *, NotifyConnectedError &e) { errors.push_back(e); }
    void onMessage(const void *, ConnectErrorMessage &m) { messages.push_back(m); }
    void onReconnect(const void *) { ++reconnects; }

    void attach(ControlConnectionSession &s) {
        s.eventConnectionStep += Poco::delegate(this, &SessionEvents::onStep);
        s.eventConnectError += Poco::delegate(this, &SessionEvents::onError);
        s.eventConnectErrorMessage += Poco::delegate(this, &SessionEvents::onMessage);
        s.eventStartReconnect += Poco::delegate(this, &SessionEvents::onReconnect);
    }
    void detach(ControlConnectionSession &s) {
        s.eventConnectionStep -= Poco::delegate(this, &SessionEvents::onStep);
        s.eventConnectError -= Poco::delegate(this, &SessionEvents::onError);
        s.eventConnectErrorMessage -= Poco::delegate(this, &SessionEvents::onMessage);
        s.eventStartReconnect -= Poco::delegate(this, &SessionEvents::onReconnect);
    }
};

class SessionFixture : public report_test::ReportTest {
protected:
    static constexpr const char *kDevice = "remote-1";

    void SetUp() override {
        api.server().Post(R"(/api/v1/room/join/.*)", [this](const httplib::Request &req, httplib::Response &res) {
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(apiMutex);
                requests.push_back(req.path + " " + req.body);
                auto &queue = req.path.find("refetch") != std::string::npos ? refetchAnswers : joinAnswers;
                if (!queue.empty()) {
                    answer = queue.front();
                    queue.pop_front();
                }
            }
            res.status = answer.status;
            res.set_content(answer.body.empty() ? roomBody() : answer.body, "application/json");
        });
        api.start();
        VrelDeployment d;
        d.apiAddresses = {api.baseUrl(), api.baseUrl(), api.baseUrl()};
        d.eventEndpoint = api.baseUrl();
        d.mainEndpoint = api.baseUrl();
        d.ipv4Endpoint = api.baseUrl();
        d.responseVerificationKeyPem = BusinessApiServer::answerPublicKeyPem();
        d.caFile = api.caFile();
        VrelDeployment::set(d);
        report_test::ReportTest::SetUp();
        VrelBusinessEntry *entry = VrelBusinessEntry::instance();
        entry->setReportIntervalMs(3600 * 1000);
        VrelBusinessEntry::getHttpManager()->setAddresses(d.apiAddresses);
        VrelBusinessEntry::getHttpManager()->resetAddressIndex();
        entry->getLogin()->setAccessToken("at");
        entry->getLogin()->setUserId("user-1");

        clock = std::make_unique<ClockTaskSink>(&sink);
        app->setApplicationEvent(clock.get());
        app->setHostInterface(&host);

        standInEngine().reset();
        ControllerWrapper::Poster poster;
        poster.ui = [this](const std::function<void()> &t) { clock->postUiTask(t, 0, false); };
        poster.work = [this](const std::function<void()> &t) { clock->postWorkTask(t, 0, false); };
        poster.render = [](const std::function<void()> &) {};
        wrapper = std::make_unique<ControllerWrapper>(ControllerWrapper::libraryLoader(standInEnginePath()), poster,
                                                      wrapperLimits);
        ASSERT_EQ(wrapper->initStreamerWrapper(u"", u""), 0);

        ASSERT_TRUE(peer.start());
    }

    void TearDown() override {
        if (session) {
            events.detach(*session);
            session.reset();
        }
        drain();
        wrapper.reset();
        peer.kill();
        app->setHostInterface(nullptr);
        app->setApplicationEvent(&sink);
        clock.reset();
        report_test::ReportTest::TearDown();
        api.stop();
        // The settings folder is found once per process: the next test's
        // sysroot must not inherit this one's, which is removed after this.
        Common::LocalConfig::resetForTesting();
    }

    void makeSession(int kind = 0) {
        ControlSessionEnvironment environment;
        environment.wrapper = wrapper.get();
        environment.intervals.pbConnectMs = 2;
        environment.intervals.kbHeartMs = 2;
        environment.intervals.statisticsMs = 5;
        environment.fileTransferTickMs = 20;
        environment.portMappingSynAckTimeout = portMappingSynAckTimeout;
        environment.portMappingStopSendWait = portMappingStopSendWait;
        environment.textWaitingBytes = textWaitingBytes;
        session = std::make_unique<ControlConnectionSession>(kDevice, kind, environment);
        session->setScreenModel(&screen);
        events.attach(*session);
    }

    static ControlDeviceInfo info(const std::string &sourceId, bool real = true) {
        ControlDeviceInfo i;
        i.needRealConnect = real;
        i.screenRefreshRate = 60;
        i.source = "home";
        i.sourceId = sourceId;
        return i;
    }

    std::string roomBody(const std::string &token = "room-token") const {
        return R"({"code":0,"msg":"ok","data":{"token":")" + token + R"(","report_token":"rt","report_url":"ru",)" +
               R"("signaling_list":[")" + peer.signalingAddress() + R"("],"device_binding":"user_device",)" +
               R"("publisher_device_id":"assisted-1"}})";
    }
    void queueJoin(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(apiMutex);
        joinAnswers.push_back({status, body});
    }
    void queueRefetch(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(apiMutex);
        refetchAnswers.push_back({status, body});
    }
    static std::string failure(int code, const std::string &msg = "no") {
        return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"("})";
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> lock(apiMutex);
        return requests.size();
    }

    // The session's status (-1 without a room).
    int status() const { return session->sessionConfig() ? session->sessionConfig()->status : -1; }

    bool pumpFor(const std::function<bool()> &done, int timeoutMs = 15000) { return pumpUntil(done, timeoutMs); }
    void pumpAWhile(int ms) {
        pumpUntil([] { return false; }, ms);
    }

    // Runs lines at the peer and waits until the engine has made every
    // callback they became, and the threads have run what those handed on.
    // A fixed wait here failed on a busy machine: the lines were still in the
    // socket when the test looked.
    // With `runGui` false the GUI thread (this one) runs nothing meanwhile, as
    // a busy window would: what the lines handed to it is still queued.
    void deliver(const QJsonArray &lines, bool runGui = true) {
        static uint64_t lastMark = 0;
        const uint64_t mark = ++lastMark;
        QJsonArray marked = lines;
        marked.append(QJsonObject{{"cb", "mark"}, {"id", static_cast<qint64>(mark)}});
        ASSERT_TRUE(peer.run(marked));
        if (!runGui) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (standInEngine().lastPeerMark() < mark) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            standInEngine().fire([](const StreamerCallbackTable &) {});
            clock->runOnWorker([] {});
            return;
        }
        ASSERT_TRUE(pumpFor([&] { return standInEngine().lastPeerMark() >= mark; }));
        drain();
    }

    // Every task the engine, worker 1 and the GUI thread were given so far has run.
    void drain() {
        standInEngine().fire([](const StreamerCallbackTable &) {});
        clock->runOnWorker([] {});
        bool ran = false;
        clock->postUiTask([&ran] { ran = true; }, 0, false);
        pumpUntil([&ran] { return ran; });
    }

    std::vector<streamer_standin::RecordedCall> callsOf(int slot) {
        std::vector<streamer_standin::RecordedCall> out;
        for (const auto &call : standInEngine().calls()) {
            if (call.slot == slot) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Runs a start until the room login was requested (status 2, handle 1).
    void startToLogin(const std::string &sourceId = "s1") {
        session->startControlDevice(info(sourceId));
        ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
        ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() >= 1; }));
    }
    // Room states 1 and 2 from the peer: the link is being opened (status 5).
    void loginToPeer() {
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 1), StandInPeerProcess::state("room_state", 2)}));
        ASSERT_TRUE(pumpFor([&] { return status() == 5; }));
    }

    struct Answer {
        int status = 200;
        std::string body;
    };

    BusinessApiServer api{LoopbackServer::Scheme::Https};
    std::mutex apiMutex;
    std::deque<Answer> joinAnswers;
    std::deque<Answer> refetchAnswers;
    std::vector<std::string> requests;

    // Set before SetUp by a test of what the peer may keep waiting for the GUI thread.
    PeerStreamLimits wrapperLimits;
    size_t textWaitingBytes = ControlSessionEnvironment().textWaitingBytes;
    // Set before SetUp by a test whose peer leaves SYNs unanswered.
    std::chrono::nanoseconds portMappingSynAckTimeout = std::chrono::seconds(30);
    // Set before SetUp by a test that stops rules while the peer takes nothing.
    std::chrono::milliseconds portMappingStopSendWait = std::chrono::seconds(1);

    LogCapture log;
    std::unique_ptr<ClockTaskSink> clock;
    std::unique_ptr<ControllerWrapper> wrapper;
    StandInPeerProcess peer;
    FakeHost host;
    FakeLockKeys lockKeys;
    PlainScreen screen;
    SessionEvents events;
    std::unique_ptr<ControlConnectionSession> session;
};

} // namespace quillon::test
