// The main model's life cycle: its six subscriptions, completions that find
// the model gone, the speed checks' upload and the model's own operations.
#include <thread>

#include <QJsonArray>
#include <QJsonObject>

#include "mainmodel_fixture.h"
#include "modules/coreapp/login/model/login_model.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"

using namespace mainmodel_test;

namespace {

// One desktop device, d1, which is also the current device, and empty mobile and TV lists, so a
// model that raises this answer reports exactly one desktop device.
const char *kDeviceListBody =
    R"({"code":0,"msg":"ok","data":{"current_device_id":"d1","mobile_devices":[],"tv_devices":[],"desktop_devices":[{"device_id":"d1","alias":"me","participants_info":[]}]}})";

// Subscribes to the relayed events of one model.
struct Relays {
    // The delegates keep a raw pointer to this object, so it must not move and must unsubscribe
    // before it dies.
    explicit Relays(MainModel &m) : model(m) {
        model.eventSignalServerState += Poco::delegate(this, &Relays::onSignal);
        model.eventServiceCommandNotice += Poco::delegate(this, &Relays::onCommand15);
        model.eventLoginInfoReset += Poco::delegate(this, &Relays::onReset);
        model.eventQueryAllDeviceListFinished += Poco::delegate(this, &Relays::onDevices);
    }
    // Unsubscribes through the model reference, so the model must still exist here; tests that
    // delete the model first close the scope holding their Relays. A delegate built anew from the
    // same object and method equals the one added and removes it.
    ~Relays() {
        model.eventSignalServerState -= Poco::delegate(this, &Relays::onSignal);
        model.eventServiceCommandNotice -= Poco::delegate(this, &Relays::onCommand15);
        model.eventLoginInfoReset -= Poco::delegate(this, &Relays::onReset);
        model.eventQueryAllDeviceListFinished -= Poco::delegate(this, &Relays::onDevices);
    }
    // The handlers store copies without a lock, so they fit only events raised on the test's own
    // thread.
    void onSignal(SignalServerState &s) { states.push_back(s); }
    void onCommand15() { ++command15; }
    void onReset() { ++resets; }
    void onDevices(AllDevice &d) { devices.push_back(d); }

    MainModel &model;
    std::vector<SignalServerState> states;
    int command15 = 0;
    int resets = 0;
    std::vector<AllDevice> devices;
};

// Raises every source event the model subscribes to.
void raiseSources(IpcSvrProxy *proxy, LoginModel *login) {
    // Arguments are named variables because notify takes them by non-const reference.
    std::string push = R"({"type":"message_center_user_push","data":{}})";
    proxy->messagePushEvent.notify(nullptr, push);
    SignalServerState state{true, 7};
    proxy->signalServerStateEvent.notify(nullptr, state);
    proxy->command15Event.notify(nullptr);
    login->logoutEvent.notify(nullptr);
    CloudPcNetworkSpeedResult result;
    CloudPcNetworkSpeedManager::getInstance().cloudPcNetworkSpeedResultEvent.notify(nullptr, result);
    NetworkSpeedTaskType type = NetworkSpeedTaskType::NetworkChange;
    CloudPcNetworkSpeedManager::getInstance().networkSpeedTaskTypeEvent.notify(nullptr, type);
}

} // namespace

TEST_F(MainModelTest, SourceEventsReachTheModelOnlyWhileItLives) {
    CloudPcNetworkSpeedManager *speed = nullptr;
    {
        Relays relays(model());
        speed = &CloudPcNetworkSpeedManager::getInstance();
        // Posts are compared as differences, since the sink counts from the fixture's set-up on.
        const int posts = sink_.uiPosts;
        raiseSources(proxy_, app_->getLoginModel());
        // Checked without pumping, so these relays must happen inside the notification itself.
        // ASSERT guards the indexing below.
        ASSERT_EQ(relays.states.size(), 1u);
        EXPECT_TRUE(relays.states[0].state);
        EXPECT_EQ(relays.states[0].errorCode, 7);
        EXPECT_EQ(relays.command15, 1);
        EXPECT_EQ(relays.resets, 1);
        // The two speed-manager events each post their work to the GUI thread.
        EXPECT_EQ(sink_.uiPosts - posts, 2);
    }
    // The sources outlive the model, so a subscription its destructor left behind would be called
    // on a deleted object by the next raising.
    model_.reset();
    const int posts = sink_.uiPosts;
    raiseSources(proxy_, app_->getLoginModel());
    // Also runs the two tasks posted while the first model lived; they have not been pumped until
    // now and must cope with its absence.
    pump(50);
    EXPECT_EQ(sink_.uiPosts, posts);

    // A second model subscribes to the same speed manager.
    model();
    EXPECT_EQ(&CloudPcNetworkSpeedManager::getInstance(), speed);
    NetworkSpeedTaskType type = NetworkSpeedTaskType::NetworkChange;
    speed->networkSpeedTaskTypeEvent.notify(nullptr, type);
    // Exactly one more post: the new model reacts once and nothing of the old one reacts beside
    // it. The posted task is left to run in TearDown, after the model is gone.
    EXPECT_EQ(sink_.uiPosts, posts + 1);
}

TEST_F(MainModelTest, ACompletionFindingTheModelGoneDoesNothing) {
    answer(VrelApiPath::kDeviceGroupsOfMy, 200, kDeviceListBody);
    // Deleted before the answer: the pool callback posts nothing.
    holdAnswers();
    {
        Relays relays(model());
        model().queryAllDeviceList();
    }
    // Taken while the request is still held, so any post by its callback would show as a
    // difference.
    const int before = sink_.uiPosts;
    // Must precede releaseAnswers, or the callback could still find the model alive. Waiting for
    // all requests afterwards makes sure the callback has run before the count is checked.
    model_.reset();
    releaseAnswers();
    VrelBusinessFacade::waitAllRequests();
    pump(50);
    EXPECT_EQ(sink_.uiPosts, before);

    // Deleted after the post: the posted task finds the model gone.
    model().queryAllDeviceList();
    // Waits for the pool without running the event loop, so the completion is posted but not yet
    // executed. Using settle here would run it while the model still lives.
    VrelBusinessFacade::waitAllRequests();
    EXPECT_EQ(sink_.uiPosts, before + 1);
    model_.reset();
    pump(50);

    // Alive: the same answer is raised.
    Relays relays(model());
    // The control case: it shows that the silence above came from the model's absence and not from
    // an unusable answer.
    model().queryAllDeviceList();
    ASSERT_TRUE(settle([&] { return relays.devices.size() == 1; }));
    EXPECT_EQ(relays.devices[0].desktopDevices.size(), 1u);
}

TEST_F(MainModelTest, ASpeedResultIsUploadedAndItsAnswerCarriesTheResultsTypeAndContext) {
    // A failing status with a body holding only code and msg: the type and context checked below
    // can come only from the speed result, not from the answer.
    answer(VrelApiPath::kCloudPcNetworkSpeed, 500, R"({"code":7,"msg":"down"})");
    Collector<UploadCloudPcNetworkSpeedResultResponse> uploaded;
    model().eventUploadCloudPcNetworkSpeedResultFinished +=
        Poco::delegate(&uploaded, &Collector<UploadCloudPcNetworkSpeedResultResponse>::on);

    // The text and number fields get distinct values, so a mix-up while copying the context into
    // the boot request is noticed.
    CloudPcNetworkSpeedResult result;
    result.sessionId = "s-42";
    result.type = NetworkSpeedTaskType::NetworkChange;
    result.context.deviceId = "cpc-9";
    result.context.strategy = 3;
    result.context.enableBootWhenBalanceInsufficient = true;
    result.context.forceBootWithoutDisk = true;
    result.context.cpcAppId = "cpc-app";
    result.context.dappId = "dapp";
    CloudPcSpeedResultItem item;
    item.method = "echo";
    item.regions = {"east"};
    item.latencyDetail["east"] = 12;
    item.lossRateDetail["east"] = 0.5;
    result.results.push_back(item);
    CloudPcNetworkSpeedManager::getInstance().cloudPcNetworkSpeedResultEvent.notify(nullptr, result);
    // Posted: nothing is sent while the notification runs.
    EXPECT_TRUE(requestsFor(VrelApiPath::kCloudPcNetworkSpeed).empty());

    ASSERT_TRUE(settle([&] { return uploaded.values.size() == 1; }));
    const auto &got = uploaded.values[0];
    // The HTTP status is reported, not the body's code 7.
    EXPECT_EQ(got.httpStatusCode, 500);
    EXPECT_EQ(got.callerTag, NetworkSpeedTaskType::NetworkChange);
    EXPECT_EQ(got.bootRequest.deviceId, "cpc-9");
    EXPECT_EQ(got.bootRequest.strategy, 3u);
    EXPECT_TRUE(got.bootRequest.enableBootWhenBalanceInsufficient);
    EXPECT_TRUE(got.bootRequest.forceBootWithoutDisk);
    EXPECT_EQ(got.bootRequest.cpcAppId, "cpc-app");
    EXPECT_EQ(got.bootRequest.dappId, "dapp");
    const auto sent = requestsFor(VrelApiPath::kCloudPcNetworkSpeed);
    // One request only: the 500 had led to no second upload by the time its answer was raised.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The quotes are part of the search, so the id must appear as a complete JSON string.
    EXPECT_NE(sent[0].body.find("\"s-42\""), std::string::npos);
    // The collector is a local that dies before the fixture deletes the model, so it must be
    // unsubscribed first.
    model().eventUploadCloudPcNetworkSpeedResultFinished -=
        Poco::delegate(&uploaded, &Collector<UploadCloudPcNetworkSpeedResultResponse>::on);
}

TEST_F(MainModelTest, FeedbackTokenArrivesOnTheGuiThread) {
    // The second body holds a well-formed token under status 502; the expected empty string shows
    // that the status decides and the token is dropped.
    struct Case {
        int status;
        std::string body;
        std::string token;
    } cases[] = {{200, R"({"code":0,"msg":"ok","data":{"token":"fb-1"}})", "fb-1"},
                 {502, R"({"code":0,"msg":"ok","data":{"token":"fb-2"}})", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Created anew for each case, so the failure line is counted per case: none for 200, one
        // for 502.
        quillon::test::LogCapture log;
        answer(VrelApiPath::kFeedback3rdConfigure, c.status, c.body);
        std::vector<std::thread::id> threads;
        std::vector<std::string> tokens;
        // A local struct cannot use the function's variables directly, hence the pointers.
        struct Sink {
            std::vector<std::thread::id> *threads;
            std::vector<std::string> *tokens;
            void on(std::string &t) {
                // The thread is stored before the token, so once tokens holds one entry,
                // threads[0] exists too.
                threads->push_back(std::this_thread::get_id());
                tokens->push_back(t);
            }
        } sink{&threads, &tokens};
        model().eventFetchThirdFeedbackTokenFinished += Poco::delegate(&sink, &Sink::on);
        model().fetchThirdFeedbackToken();
        // The event is raised on failure as well, with an empty token, so both cases end this
        // wait.
        ASSERT_TRUE(settle([&] { return tokens.size() == 1; }));
        EXPECT_EQ(tokens[0], c.token);
        EXPECT_EQ(threads[0], std::this_thread::get_id());
        EXPECT_EQ(log.count("getThirdFeedbackToken failed!"), c.status == 200 ? 0 : 1);
        // The model is reused by the next case while this sink ends with the iteration; a
        // subscription left in place would call a dead object.
        model().eventFetchThirdFeedbackTokenFinished -= Poco::delegate(&sink, &Sink::on);
    }
}

TEST_F(MainModelTest, ServiceNoticesFromTheStandInAreRelayedAndTheRoomNoticeIsSent) {
    quillon::test::StandInProcess standIn;
    // The two cmd 6 entries differ in state and error code, so their order of arrival can be
    // checked: first state 1 with code 0, last state 0 with code 1003.
    QJsonArray pushes{QJsonObject{{"cmd", 6}, {"state", 1}, {"errorCode", 0}},
                      QJsonObject{{"cmd", 10}, {"data", R"({"type":"message_center_user_push","data":{}})"}},
                      QJsonObject{{"cmd", 15}}, QJsonObject{{"cmd", 6}, {"state", 0}, {"errorCode", 1003}}};
    standIn.setScript({{"on_connect", pushes}, {"replies", QJsonObject{{"30", QJsonArray()}}}});
    // Subscribed before connecting, because the scripted pushes go out on connect and would
    // otherwise be missed.
    Relays relays(model());
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    proxy_->setPollIntervals(50, 400);
    proxy_->tryConnectServer();
    ASSERT_TRUE(settle([&] { return relays.states.size() == 2 && relays.command15 == 1; }));
    EXPECT_TRUE(relays.states[0].state);
    EXPECT_FALSE(relays.states[1].state);
    EXPECT_EQ(relays.states[1].errorCode, 1003);

    model().determineRoomCreateFinished();
    // The notice reaches another process, so its record is polled until a cmd 11 line appears. A
    // line without cmd reads as 0 and cannot match.
    ASSERT_TRUE(settle([&] {
        for (const QJsonObject &line : standIn.recorded()) {
            if (line.value("cmd").toInt() == 11) {
                return true;
            }
        }
        return false;
    }));
    standIn.kill();
}
