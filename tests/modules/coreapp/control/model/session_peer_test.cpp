// The echo handshake on the control channel and what the peer reports on the
// text, control and file channels, through the stand-in engine and peer.
#include <condition_variable>
#include <fstream>
#include <thread>

#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "platform/clipboard/emulated_clipboard.h"
#include "platform/ole.h"
#include "platform/sysroot.h"
#include "session_fixture.h"

namespace quillon::test {
namespace {

// What the session raised for the peer's messages, with the raising thread.
struct PeerEvents {
    // Taken when the fixture is constructed, which happens on the thread that also runs the test
    // body and pumps the events. Handlers compare their own thread with it.
    std::thread::id gui = std::this_thread::get_id();
    bool offGui = false;
    int pbConnected = 0;
    int connected = 0;
    int upgrades = 0;
    int decompressed = 0;
    int wrongDriver = 0;
    int controlData = 0;
    std::vector<ConnectionScreenInfo> screens;
    std::vector<ReportErrorInfo> reports;
    std::vector<SystemMetricsData> metrics;
    std::vector<PrivateScreenResponse> privacy;
    std::vector<int> mouseDriver;
    std::vector<int> created;
    std::vector<int> quitSuper;
    std::vector<RpcErrorCode> removed;
    std::vector<RpcErrorCode> capture;
    std::vector<RpcErrorCode> microphone;
    std::vector<orvo_remote_plugin::PluginSettingRsp> plugins;
    std::vector<orvo_remote_plugin::PluginNotifyReq> notifies;
    std::vector<QuickLaunchScanResult> scans;
    std::vector<QuickLaunchAppIconResult> icons;

    // Sticky: once a handler has run on another thread, offGui stays true, so one check at the end
    // of a test covers the handlers before it. The comma in the handlers makes this run before the
    // value is recorded.
    void on() { offGui = offGui || std::this_thread::get_id() != gui; }
    void onPb(const void *) { on(), ++pbConnected; }
    void onConnected(const void *, NotifyConnected &) { on(), ++connected; }
    void onUpgrade(const void *) { on(), ++upgrades; }
    void onDecompressed(const void *) { on(), ++decompressed; }
    void onWrongDriver(const void *) { on(), ++wrongDriver; }
    void onControlData(const void *, ConnectionData &) { on(), ++controlData; }
    void onScreens(const void *, ConnectionScreenInfo &v) { on(), screens.push_back(v); }
    void onReport(const void *, ReportErrorInfo &v) { on(), reports.push_back(v); }
    void onMetrics(const void *, SystemMetricsData &v) { on(), metrics.push_back(v); }
    void onPrivacy(const void *, PrivateScreenResponse &v) { on(), privacy.push_back(v); }
    void onMouse(const void *, int &v) { on(), mouseDriver.push_back(v); }
    void onCreated(const void *, int &v) { on(), created.push_back(v); }
    void onQuitSuper(const void *, int &v) { on(), quitSuper.push_back(v); }
    void onRemoved(const void *, RpcErrorCode &v) { on(), removed.push_back(v); }
    void onCapture(const void *, RpcErrorCode &v) { on(), capture.push_back(v); }
    void onMicrophone(const void *, RpcErrorCode &v) { on(), microphone.push_back(v); }
    void onPlugin(const void *, orvo_remote_plugin::PluginSettingRsp &v) { on(), plugins.push_back(v); }
    void onNotify(const void *, orvo_remote_plugin::PluginNotifyReq &v) { on(), notifies.push_back(v); }
    void onScan(const void *, QuickLaunchScanResult &v) { on(), scans.push_back(v); }
    void onIcon(const void *, QuickLaunchAppIconResult &v) { on(), icons.push_back(v); }

    // Attach and detach walk the same list, so an event added here is also released again. Leaving
    // one out of the detaching pass would leave the session with a delegate into a PeerEvents that
    // is about to go.
    template <typename Apply> void each(ControlConnectionSession &s, Apply apply) {
        using P = PeerEvents;
        apply(s.eventPbConnected, Poco::delegate(this, &P::onPb));
        apply(s.eventConnected, Poco::delegate(this, &P::onConnected));
        apply(s.eventServerStartUpgrade, Poco::delegate(this, &P::onUpgrade));
        apply(s.eventUpdateDecompressed, Poco::delegate(this, &P::onDecompressed));
        apply(s.eventMicrophoneWrongDriver, Poco::delegate(this, &P::onWrongDriver));
        apply(s.eventControlData, Poco::delegate(this, &P::onControlData));
        apply(s.eventScreenInfo, Poco::delegate(this, &P::onScreens));
        apply(s.eventReportError, Poco::delegate(this, &P::onReport));
        apply(s.eventSystemMetrics, Poco::delegate(this, &P::onMetrics));
        apply(s.eventPrivateScreen, Poco::delegate(this, &P::onPrivacy));
        apply(s.eventMouseDriver, Poco::delegate(this, &P::onMouse));
        apply(s.eventCreateVirtualDisplay, Poco::delegate(this, &P::onCreated));
        apply(s.eventQuitSuperScreen, Poco::delegate(this, &P::onQuitSuper));
        apply(s.eventRemoveVirtualDisplay, Poco::delegate(this, &P::onRemoved));
        apply(s.eventCaptureSetting, Poco::delegate(this, &P::onCapture));
        apply(s.eventMicrophoneException, Poco::delegate(this, &P::onMicrophone));
        apply(s.eventPluginSetting, Poco::delegate(this, &P::onPlugin));
        apply(s.eventPluginNotify, Poco::delegate(this, &P::onNotify));
        apply(s.eventQuickLaunchScan, Poco::delegate(this, &P::onScan));
        apply(s.eventQuickLaunchAppIcon, Poco::delegate(this, &P::onIcon));
    }
    void attach(ControlConnectionSession &s) {
        each(s, [](auto &event, auto delegate) { event += delegate; });
    }
    void detach(ControlConnectionSession &s) {
        each(s, [](auto &event, auto delegate) { event -= delegate; });
    }
};

// Protobuf's JSON form leaves out fields at their default value and writes 64-bit integers as
// text. If the conversion fails, the expectation is recorded and the text is whatever was written,
// which may give an empty object.
QJsonObject pbJson(const google::protobuf::Message &message) {
    std::string text;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class SessionPeerTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        makeSession();
        peerEvents.attach(*session);
    }
    void TearDown() override {
        // Tests that end the session themselves leave a null pointer here, and must have detached
        // the events on their own if they wanted no more of them.
        if (session) {
            peerEvents.detach(*session);
        }
        SessionFixture::TearDown();
    }

    // A peer line that delivers `message` on an engine channel.
    static QJsonObject line(const char *cb, const google::protobuf::Message &message) {
        return QJsonObject{{"cb", cb}, {"pb", pbJson(message)}};
    }
    // The sequence stays 0 unless a test needs to recognise the message again, as the echo request
    // with -5 does.
    static zq_pb::Message action(zq_pb::SimpleAction::ActionType type, int64_t seq = 0) {
        zq_pb::Message m;
        m.set_seq(seq);
        m.mutable_simple_action()->set_action(type);
        return m;
    }
    // The peer's side of the handshake. systemMetrics is a parameter because level 0 keeps the
    // session from asking for metrics, while the simple action level of 2 is enough for the
    // requests that the simple action tests find to need it.
    static zq_pb::Message echoResponse(int systemMetrics) {
        zq_pb::Message m = action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
        auto *flags = m.mutable_simple_action()->mutable_feature_flag();
        flags->set_ff_system_metrics(systemMetrics);
        flags->set_ff_simple_action(2);
        flags->set_ff_capture_setting(6);
        return m;
    }

    // The room is up with the peer link open (status 6); the echo requests run
    // unanswered until the test answers one.
    void linkUp() {
        // The order follows the session's own progress: login, then peer state 5 for status 6,
        // then the control channel. Waiting for status 6 in between keeps the channel notice from
        // overtaking the state change.
        startToLogin();
        loginToPeer();
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
        // The first send on slot 10 shows that the session has begun to ask for the echo. Without
        // this wait, a test could answer a question that was not yet put.
        ASSERT_TRUE(pumpFor([&] { return !peer.recorded("send", 10).empty(); }));
    }
    void answerEcho(int systemMetrics = 1) {
        // The wait is for one more notice than before and not for a fixed count, so a test can
        // answer the echo a second time. The final drain() lets the work queued behind the notice
        // finish.
        const int before = peerEvents.pbConnected;
        ASSERT_TRUE(peer.run({line("control_data", echoResponse(systemMetrics))}));
        ASSERT_TRUE(pumpFor([&] { return peerEvents.pbConnected == before + 1; }));
        drain();
    }
    void connected() {
        linkUp();
        answerEcho();
    }

    // Decoded messages the peer received on a slot, of one kind.
    std::vector<zq_pb::Message> received(int slot, zq_pb::Message::WhichCase which) {
        std::vector<zq_pb::Message> out;
        for (const auto &call : callsOf(slot)) {
            zq_pb::Message m;
            // A payload that does not parse is passed over, because slot 10 mixes protobuf
            // messages with the JSON text of the input calls.
            if (m.ParseFromString(call.bytes.at("data")) && m.which_case() == which) {
                out.push_back(m);
            }
        }
        return out;
    }
    size_t actions(int slot, zq_pb::SimpleAction::ActionType type) {
        size_t n = 0;
        for (const auto &m : received(slot, zq_pb::Message::kSimpleAction)) {
            n += m.simple_action().action() == type ? 1 : 0;
        }
        return n;
    }

    PeerEvents peerEvents;
};

TEST_F(SessionPeerTest, TheEchoAnswerConfirmsTheLinkAndSendsWhatWaitedForIt) {
    linkUp();
    session->activateControlDevice(); // a waiting view: the video start waits for the link
    // The false result means not sent yet, not refused: the launch is kept, and the answer below
    // sends it with the same id and path.
    EXPECT_FALSE(session->launchApp("dapp-1", "C:\\Apps\\app.exe")) << "before the echo answer";
    EXPECT_TRUE(log.has("info", "Pb not connect, return"));
    EXPECT_EQ(peerEvents.connected, 0);

    answerEcho(1);
    EXPECT_TRUE(session->isPbConnected());
    EXPECT_FALSE(peerEvents.offGui);
    EXPECT_EQ(peerEvents.connected, 1) << "the waiting start ends in eventConnected";
    EXPECT_EQ(session->featureHelper()->peer_system_metrics(), 1) << "the peer's flags are stored";
    // The three lock keys go out on the custom channel, slot 10, while the other messages that
    // waited for the link are found on the text channel, slot 11.
    EXPECT_EQ(actions(10, zq_pb::SimpleAction::ACTION_TYPE_KEY_TOGGLE), 3u);
    EXPECT_EQ(actions(11, zq_pb::SimpleAction::ACTION_TYPE_ACQUIRE_SYSTEM_INFO), 1u);
    const auto paths = received(11, zq_pb::Message::kRemoteDownloadPath);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].remote_download_path().download_path(),
              platform::knownFolder(platform::KnownFolder::Downloads).u8string());
    const auto launches = received(11, zq_pb::Message::kLaunchApp);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].launch_app().dapp_id(), "dapp-1");
    EXPECT_EQ(launches[0].launch_app().target_path(), "C:\\Apps\\app.exe");
    const auto metrics = received(11, zq_pb::Message::kSystemMetrics);
    ASSERT_EQ(metrics.size(), 1u);
    ASSERT_EQ(metrics[0].system_metrics().metrics_size(), 2);
    EXPECT_EQ(metrics[0].system_metrics().metrics(0), zq_pb::SystemMetrics::METRIC_GENERAL);
    EXPECT_EQ(metrics[0].system_metrics().metrics(1), zq_pb::SystemMetrics::METRIC_SETTING);

    // A second answer repeats the path and the query, not the lock keys or the consumed launch.
    answerEcho(1);
    EXPECT_EQ(actions(10, zq_pb::SimpleAction::ACTION_TYPE_KEY_TOGGLE), 3u);
    EXPECT_EQ(received(11, zq_pb::Message::kRemoteDownloadPath).size(), 2u);
    EXPECT_EQ(received(11, zq_pb::Message::kSystemMetrics).size(), 2u);
    EXPECT_EQ(received(11, zq_pb::Message::kLaunchApp).size(), 1u);

    // Input that waited for the link now travels on the custom channel.
    const size_t before = callsOf(10).size();
    // Action 6 is a relative move, so 3 and -4 travel as deltas and the last argument as
    // mousetype. Before the echo answer the same kind of call is refused with a log line.
    session->sendMouseEvent(6, 0, 3, -4, 0, 0, 1);
    session->sendControlDataJson(R"({"gamepad":1})");
    const auto custom = callsOf(10);
    // Earlier traffic stays in the record, so the two new payloads sit at before and before + 1.
    // The ASSERT guards those two accesses.
    ASSERT_EQ(custom.size(), before + 2);
    EXPECT_EQ(custom[before].bytes.at("data"),
              R"({"action":"mouse_move_relative","delta_x":3,"delta_y":-4,"mousetype":1})");
    EXPECT_EQ(custom[before + 1].bytes.at("data"), R"({"gamepad":1})");
}

// A listener of the connected notice may end the session (a window that
// closes from it ends the presenter that owns the session): the session then
// touches nothing of itself, whichever of its steps raised the notice. Each
// case has a peer and a session of its own.
class SessionEndedFromConnectedTest : public SessionPeerTest {
protected:
    // Holds the ending as a function, because the delegate needs an object with a method and the
    // work needs the fixture's session.
    struct Ender {
        std::function<void()> end;
        void onConnected(const void *, NotifyConnected &) { end(); }
    };
    // This delegate is not removed again: it goes with the session that the handler ends. It is
    // attached after peerEvents, which SetUp attached to the same event.
    void endOnConnected() { session->eventConnected += Poco::delegate(&ender, &Ender::onConnected); }
    // The events are detached while the session still exists, since TearDown skips that step once
    // the pointer is null. The reset then destroys the session from inside its own notice, which
    // is the situation under test.
    Ender ender{[this] {
        peerEvents.detach(*session);
        session.reset();
    }};
};

TEST_F(SessionEndedFromConnectedTest, TheEchoAnswerStartsTheVideoAStartWaitedFor) {
    linkUp();
    session->activateControlDevice();
    endOnConnected();
    ASSERT_TRUE(peer.run({line("control_data", echoResponse(1))}));
    // Here the notice comes from a queued step of the session, so the test has to pump until the
    // handler has cleared the pointer.
    ASSERT_TRUE(pumpFor([&] { return !session; }));
    // Gives work that was queued before the session went a chance to run, as that is where a late
    // use of the destroyed session would show.
    pumpAWhile(50);
    // peerEvents counted the notice before ender detached it, and no second one followed.
    EXPECT_EQ(peerEvents.connected, 1);
}

TEST_F(SessionEndedFromConnectedTest, AStartOnAnOpenLink) {
    connected();
    endOnConnected();
    session->activateControlDevice();
    // No pumping is needed before this check: on an open link the start raises the notice within
    // the call itself, so the session is already gone when activateControlDevice() returns.
    EXPECT_FALSE(session);
    pumpAWhile(50);
    EXPECT_EQ(peerEvents.connected, 1);
}

TEST_F(SessionPeerTest, APeerWithoutSystemMetricsIsNotQueriedAndAnEmptyDownloadsFolderSendsNothing) {
    linkUp();
    // A file where the folder belongs: the folder cannot be made.
    const auto downloads = platform::knownFolder(platform::KnownFolder::Downloads);
    // The folder has to go first, since a plain file cannot be created under the name of an
    // existing directory. The ASSERT two steps on proves that the lookup now fails as intended.
    std::filesystem::remove_all(downloads);
    { std::ofstream(downloads) << "not a folder"; }
    ASSERT_TRUE(platform::knownFolder(platform::KnownFolder::Downloads).empty());
    answerEcho(0);
    EXPECT_TRUE(received(11, zq_pb::Message::kSystemMetrics).empty());
    // -2147467259 is 0x80004005 read as a signed 32-bit number, the general Windows failure code
    // E_FAIL.
    EXPECT_TRUE(log.has("error", "SHGetKnownFolderPath(FOLDERID_Downloads) failed, hr=-2147467259"));
    EXPECT_TRUE(received(11, zq_pb::Message::kRemoteDownloadPath).empty());
}

TEST_F(SessionPeerTest, ThePeersEchoRequestIsAnsweredWithItsSequenceAndOurFlags) {
    linkUp();
    // A negative sequence shows that the number is carried back with its sign. The flag set next
    // must be stored as the peer's level even though this is a request and not an answer.
    zq_pb::Message request = action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST, -5);
    request.mutable_simple_action()->mutable_feature_flag()->set_ff_private_screen(2);
    const size_t before = callsOf(10).size();
    deliver({line("control_data", request)});
    EXPECT_EQ(session->featureHelper()->peer_private_screen(), 2);
    zq_pb::Message answer;
    bool found = false;
    // The session's own echo requests are also on slot 10, so the search starts at the messages
    // sent after the request and looks for the response type.
    for (size_t i = before; i < callsOf(10).size(); ++i) {
        zq_pb::Message m;
        if (m.ParseFromString(callsOf(10)[i].bytes.at("data")) &&
            m.simple_action().action() == zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE) {
            answer = m;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    // The sequence returns inside args as text, spaces included, and is compared as an exact
    // string.
    EXPECT_EQ(answer.simple_action().args(), R"({ "seq" : -5 })");
    zq_pb::FeatureFlag local;
    session->featureHelper()->get_local_feature(&local);
    // Comparing the serialized bytes covers the whole flag message at once, so a new local flag
    // needs no change here.
    EXPECT_EQ(answer.simple_action().feature_flag().SerializeAsString(), local.SerializeAsString());
    EXPECT_EQ(peerEvents.controlData, 1) << "every control message is handed on";
    EXPECT_FALSE(session->isPbConnected()) << "a request of the peer confirms nothing";
}

TEST_F(SessionPeerTest, MicrophoneNoticesStartAndStopTheEngineCaptureOnce) {
    connected();
    using A = zq_pb::SimpleAction;
    // Two notices in one delivery: the second arrives with the capture already running and must
    // not reach the engine as another start on slot 19.
    deliver({line("control_data", action(A::ACTION_TYPE_MICROPHONE_OPENED)),
             line("control_data", action(A::ACTION_TYPE_MICROPHONE_OPENED))});
    ASSERT_EQ(callsOf(19).size(), 1u) << "a running capture is not started again";
    EXPECT_EQ(callsOf(19)[0].numbers.at("capture_target"), 1);
    EXPECT_EQ(callsOf(19)[0].numbers.at("audio_track_index"), 0);
    EXPECT_EQ(callsOf(19)[0].numbers.at("source_index"), -1);
    EXPECT_TRUE(session->isAudioCapturing());
    // The speaker notices are sent as a contrast, since they must leave the microphone capture
    // alone. The second closing notice finds no running capture, and the restart request is what
    // raises the wrong driver event.
    deliver({line("control_data", action(A::ACTION_TYPE_SPEAKER_OPENED)),
             line("control_data", action(A::ACTION_TYPE_SPEAKER_CLOSED)),
             line("control_data", action(A::ACTION_TYPE_MICROPHONE_CLOSED)),
             line("control_data", action(A::ACTION_TYPE_MICROPHONE_CLOSED)),
             line("control_data", action(A::ACTION_TYPE_NEED_RESTART_USERAPP))});
    // Slot 20 is the stop call, so two closing notices have led to a single stop.
    EXPECT_EQ(callsOf(20).size(), 1u);
    EXPECT_FALSE(session->isAudioCapturing());
    EXPECT_TRUE(log.has("info", "HalcydHelper:Received on speaker closed event"));
    EXPECT_EQ(peerEvents.wrongDriver, 1);

    // A capture the engine refuses leaves nothing to stop.
    standInEngine().setResult(19, 3);
    // The engine answers the start with 3, so the session must not count itself as capturing. The
    // closing notice that follows adds no stop, and slot 20 keeps its one call from above.
    deliver({line("control_data", action(A::ACTION_TYPE_MICROPHONE_OPENED)),
             line("control_data", action(A::ACTION_TYPE_MICROPHONE_CLOSED))});
    EXPECT_TRUE(log.has("error", "StartAudioCapture failed, ret: 3"));
    EXPECT_EQ(callsOf(20).size(), 1u);
}

// The peer's control answers while the window's thread is busy: every one
// is handled, in order, however many wait; the notice that came last still
// opens the microphone.
TEST_F(SessionPeerTest, ControlAnswersWaitingForABusyWindowAreAllHandledInOrder) {
    connected();
    const int before = peerEvents.controlData;
    using A = zq_pb::SimpleAction;
    QJsonArray answers;
    // 5000 numbered messages and the microphone notice after them make the 5001 that is expected
    // on top of the count before. The notice comes last so that losing the tail of the queue would
    // show.
    for (int i = 1; i <= 5000; ++i) {
        // A message that asks nothing of the session, numbered (protobuf JSON writes 64 bits as text).
        answers.append(QJsonObject{{"cb", "control_data"}, {"pb", QJsonObject{{"seq", QString::number(i)}}}});
    }
    answers.append(line("control_data", action(A::ACTION_TYPE_MICROPHONE_OPENED)));
    // With false the messages are left waiting instead of being handled along the way, and drain()
    // then takes the whole backlog in one go. That is how these tests play a busy window.
    deliver(answers, false);
    drain();
    EXPECT_EQ(peerEvents.controlData, before + 5001);
    EXPECT_EQ(callsOf(19).size(), 1u) << "the last notice was handled";
    EXPECT_TRUE(session->isAudioCapturing());
    EXPECT_TRUE(events.errors.empty());
}

// A peer whose answers outgrow what may wait for the window, on the control
// or the text channel: those before the bound are handled, and since what the
// session waits for may be among those lost, the connection ends with an
// error the user sees.
class SessionAnswerBoundTest : public SessionPeerTest, public ::testing::WithParamInterface<const char *> {
protected:
    // Both limits become 65536 bytes. They are set in the constructor because SetUp already makes
    // the session, and a later change might not reach it.
    SessionAnswerBoundTest() {
        wrapperLimits.messageBytes = 64u << 10;
        textWaitingBytes = 64u << 10;
    }
};

TEST_P(SessionAnswerBoundTest, AnswersPastTheBoundEndTheConnectionWithAnError) {
    const std::string channel = GetParam();
    connected();
    // The two channels are counted by different events: each report on data2 adds to reports, and
    // each message on control_data adds to controlData.
    const size_t before = channel == "data2" ? peerEvents.reports.size() : static_cast<size_t>(peerEvents.controlData);
    const size_t exits = callsOf(3).size();
    QJsonArray answers;
    // Each message carries 1000 bytes of padding, so 200 of them exceed 200000 bytes, about three
    // times the bound. Well under half can wait at once, which makes the overflow certain on both
    // channels.
    for (int i = 1; i <= 200; ++i) {
        zq_pb::Message padded;
        if (channel == "data2") {
            padded.mutable_report_error()->set_error_code(i);
            padded.mutable_report_error()->set_error_msg(std::string(1000, 'p'));
        } else {
            padded = action(zq_pb::SimpleAction::ACTION_TYPE_SPEAKER_OPENED, i);
            padded.mutable_simple_action()->set_args(std::string(1000, 'p'));
        }
        answers.append(line(channel.c_str(), padded));
    }
    deliver(answers, false);
    drain();
    const size_t handled =
        (channel == "data2" ? peerEvents.reports.size() : static_cast<size_t>(peerEvents.controlData)) - before;
    // The limits are wide on purpose. Some messages must get through and some must be lost, but
    // the exact number depends on how much room one message takes besides its padding.
    EXPECT_GT(handled, 10u);
    EXPECT_LT(handled, 200u);
    // However many messages were lost, the user sees one error, and slot 3 is called once more to
    // leave the room.
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].errorCode, 5);
    EXPECT_EQ(events.errors[0].deviceId, kDevice);
    EXPECT_TRUE(log.has("error", "the peer's messages fell too far behind the GUI thread and some were lost"));
    EXPECT_EQ(callsOf(3).size(), exits + 1) << "the room is left";
}

// The parameter is the name the peer line uses for its channel, so it picks both where the
// messages are delivered and which message kind and counter the test uses.
INSTANTIATE_TEST_SUITE_P(Channels, SessionAnswerBoundTest, ::testing::Values("control_data", "data2"));

TEST_F(SessionPeerTest, ScreenListsWaitForTheFirstVideoTrack) {
    connected();
    zq_pb::Message screens;
    auto *screen = screens.mutable_screens()->add_screens();
    screen->set_id(7);
    screens.mutable_screens()->set_current_screen_id(7);
    // The same list comes in on both channels. Each copy is held back and logged, as the session
    // has nothing to show for a screen before a video track exists.
    deliver({line("data2", screens), line("control_data", screens)});
    EXPECT_TRUE(peerEvents.screens.empty()) << "no video track yet";
    EXPECT_EQ(log.count("cache screen info"), 2) << "from the text and the control channel";
}

TEST_F(SessionPeerTest, ReportsAndAnswersOfTheTextChannelRaiseTheirEventsOnTheGuiThread) {
    connected();
    ASSERT_TRUE(peer.setRpc({{"answer", true}, {"error_code", 0}, {"plugin_enabled", true}}));
    // Requests the stand-in peer answers by their ids.
    session->sendPrivateScreenTypeForOther(2);
    session->sendVirtualDriverStatus(true); // no level: -1, nothing sent
    orvo_remote_plugin::PluginSettingReq plugin{"plug-1", true};
    session->queryPluginSetting(plugin);
    session->updatePluginSetting(plugin);
    session->startDownloadAndInstallPlugin(plugin);
    // The id is kept because the answer comes later as an event, and seq_ is what ties that event
    // to this request.
    const auto policyId = session->sendVirtualAudioPolicy(3);
    ASSERT_TRUE(policyId.has_value());
    // The three plugin calls share one event, so three records are expected from it. The answers
    // arrive while the loop is pumped, in an order between the events that the test does not rely
    // on.
    ASSERT_TRUE(pumpFor([&] { return peerEvents.plugins.size() == 3 && peerEvents.microphone.size() == 1; }));
    ASSERT_TRUE(pumpFor([&] { return peerEvents.privacy.size() == 1; }));
    EXPECT_EQ(peerEvents.privacy[0].reqPrivacyType, 2);
    EXPECT_EQ(peerEvents.privacy[0].curPrivacyType, 2);
    EXPECT_EQ(peerEvents.plugins[0].pluginId, "plug-1");
    EXPECT_EQ(peerEvents.microphone[0].seq_, *policyId);
    ASSERT_EQ(peerEvents.microphone[0].errors.size(), 1u);
    EXPECT_EQ(peerEvents.microphone[0].errors[0].errorCode, 0);
    // The answer setting would have accepted the driver request, so an empty list confirms that it
    // was not sent at all.
    EXPECT_TRUE(peerEvents.mouseDriver.empty());

    // Answers and reports the peer sends on its own.
    auto rsp = [](auto fill) {
        zq_pb::Message m;
        // The header is what makes the session look at the answer: one without it is dropped
        // before an event is raised. The id 40 was given to no request, which shows that these
        // answers need no matching one.
        m.mutable_rpc_response()->mutable_response_header()->set_request_id(40);
        fill(*m.mutable_rpc_response());
        return m;
    };
    zq_pb::Message report;
    report.mutable_report_error()->set_error_code(-3);
    report.mutable_report_error()->set_error_msg("capture lost");
    report.mutable_report_error()->set_action(zq_pb::ReportError::RE_ACTION_CAPTURE_WINDOW);
    zq_pb::Message metrics;
    metrics.mutable_system_metrics()->mutable_setting()->set_private_screen_type(zq_pb::PS_NORMAL_PRIVACY);
    zq_pb::Message notify;
    notify.mutable_rpc_request()->mutable_plugin_notification_req()->set_plugin_id("plug-2");
    deliver(
        {line("data2", rsp([](zq_pb::RpcResponse &r) { r.mutable_mouse_switch_response()->set_error_code(5); })),
         line("data2", rsp([](zq_pb::RpcResponse &r) { r.mutable_create_virtual_display_rsp()->set_error_code(6); })),
         line("data2", rsp([](zq_pb::RpcResponse &r) { r.mutable_quit_super_screen()->set_error_code(7); })),
         line("data2", rsp([](zq_pb::RpcResponse &r) { r.mutable_remove_virtual_display_rsp(); })),
         line("data2", rsp([](zq_pb::RpcResponse &r) { r.mutable_capture_setting(); })), line("data2", report),
         line("data2", metrics), line("data2", notify)});
    // These three events carry nothing but the error code of the answer, so the different codes 5,
    // 6 and 7 also prove that no answer went to the wrong event.
    EXPECT_EQ(peerEvents.mouseDriver, std::vector<int>{5});
    EXPECT_EQ(peerEvents.created, std::vector<int>{6});
    EXPECT_EQ(peerEvents.quitSuper, std::vector<int>{7});
    EXPECT_EQ(peerEvents.removed.size(), 1u);
    EXPECT_EQ(peerEvents.capture.size(), 1u);
    ASSERT_EQ(peerEvents.reports.size(), 1u);
    EXPECT_EQ(peerEvents.reports[0].errorCode, -3);
    // The enum value RE_ACTION_CAPTURE_WINDOW reaches the listener as the plain number 1, and
    // PS_NORMAL_PRIVACY further down as 2.
    EXPECT_EQ(peerEvents.reports[0].action, 1);
    EXPECT_EQ(peerEvents.reports[0].message, "capture lost");
    ASSERT_EQ(peerEvents.metrics.size(), 1u);
    EXPECT_EQ(peerEvents.metrics[0].privateScreenType, 2);
    ASSERT_EQ(peerEvents.notifies.size(), 1u);
    EXPECT_EQ(peerEvents.notifies[0].pluginId, "plug-2");
    EXPECT_FALSE(peerEvents.offGui);
}

TEST_F(SessionPeerTest, MalformedMessagesAndAnswersWithoutHeaderRaiseNothing) {
    connected();
    zq_pb::Message headless;
    headless.mutable_rpc_response()->mutable_mouse_switch_response()->set_error_code(1);
    zq_pb::Message noSetting;
    // A metrics message with a list of metrics but no setting decodes well and is still refused,
    // because the event is built from the setting.
    noSetting.mutable_system_metrics()->add_metrics(zq_pb::SystemMetrics::METRIC_GENERAL);
    const int controlBefore = peerEvents.controlData;
    // Three deliveries cannot be decoded, one for each channel, and two decode but lack the part
    // the session needs. They are sent together so that a bad message would also be seen to block
    // a good one.
    deliver({QJsonObject{{"cb", "data2"}, {"hex", "ffff01"}}, line("data2", headless), line("data2", noSetting),
             QJsonObject{{"cb", "data3"}, {"hex", "ffff01"}}, QJsonObject{{"cb", "control_data"}, {"hex", "ffff01"}}});
    EXPECT_EQ(log.count("parse error"), 2) << "text and file channel";
    EXPECT_TRUE(peerEvents.mouseDriver.empty()) << "an answer without header skips the table";
    EXPECT_EQ(peerEvents.controlData, controlBefore + 1) << "undecodable control data is still handed on";
    EXPECT_TRUE(log.has("error", "parse system_metrics error"));
    EXPECT_TRUE(peerEvents.metrics.empty());
    EXPECT_TRUE(peerEvents.screens.empty());
    EXPECT_TRUE(peerEvents.reports.empty());
}

TEST_F(SessionPeerTest, ErrorReportsStartAnUpgradeOrAreHandedOn) {
    connected();
    auto report = [](int code) {
        zq_pb::Message m;
        m.mutable_report_error()->set_error_code(code);
        return m;
    };
    // Code -8 tells that the update has been unpacked and -6 asks for the upgrade itself. Other
    // codes, such as -3 or 5, are handed on as reports.
    deliver({line("data2", report(-8))});
    EXPECT_EQ(peerEvents.decompressed, 1);
    EXPECT_TRUE(log.has("info", "acquire update decompressed"));

    // A remote assist session logs the request and stays as it is. Nothing of the refusal is
    // remembered, so the same code starts the upgrade once the setting is off.
    session->setRemoteAssist(true);
    deliver({line("data2", report(-6))});
    EXPECT_TRUE(log.has("info", "Remote assist not support silent upgrade"));
    EXPECT_EQ(peerEvents.upgrades, 0);
    EXPECT_FALSE(session->isStartUpgrade());

    session->setRemoteAssist(false);
    deliver({line("data2", report(-6))});
    EXPECT_EQ(peerEvents.upgrades, 1);
    EXPECT_TRUE(session->isStartUpgrade());
    EXPECT_TRUE(peerEvents.reports.empty());

    // The peer restarts for its upgrade: its loss raises nothing, and the
    // presenter's reconnect fetches a new token.
    const size_t tokens = requestCount();
    // Peer state 6 is the loss of the link. Since isStartUpgrade() is true by now, the session
    // takes it as part of the upgrade and leaves the reconnect to the call that follows.
    deliver({StandInPeerProcess::state("peer_state", 6)});
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(events.reconnects, 0);
    session->reconnectServerAfterUpgrade("after-upgrade");
    EXPECT_EQ(events.reconnects, 1);
    ASSERT_TRUE(pumpFor([&] { return requestCount() == tokens + 1; }));
}

// The device's process ends while the link is up: the engine reports the
// broken peer link, and the session reconnects with a new room token instead
// of waiting on a peer that is gone.
TEST_F(SessionPeerTest, APeerThatGoesAwayMakesTheSessionReconnect) {
    connected();
    const size_t tokens = requestCount();
    peer.kill();
    // The reconnect is raised once, and one more request to the server follows it for the new
    // token. No error is raised, because the session deals with the loss itself.
    ASSERT_TRUE(pumpFor([&] { return events.reconnects == 1; }));
    EXPECT_TRUE(pumpFor([&] { return requestCount() == tokens + 1; }));
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(SessionPeerTest, QualityReportsFollowOnlyTheAutomaticSetting) {
    connected();
    zq_pb::Message qos;
    qos.mutable_report_qos_stats()->set_encoder_type("hevc-peer");
    qos.mutable_report_qos_stats()->set_video_quality(zq_pb::VideoQuality(3));
    // Quality 2 is a level picked by hand, whereas 4 is the automatic setting used in the next
    // test.
    screen.quality = 2;
    host.multiScreen = false;
    deliver({line("data2", qos)});
    EXPECT_EQ(session->peerEncoderName(), "hevc-peer") << "the encoder name is kept whatever the quality";
}

// With automatic quality the peer's reports, many a second, set the level:
// storing it rewrites and syncs the settings file on the GUI thread, so an
// unchanged level is not stored, and changes within an interval of the last
// store wait for its end, when the latest one is stored.
TEST_F(SessionPeerTest, QualityReportsStoreTheAutomaticLevelOnlyWhenItChangesAndAtMostOncePerInterval) {
    // The settings file belongs to a signed-in user, so an id has to be in place before the link
    // is made. The destructor clears it even when an ASSERT leaves the test early, so the id does
    // not leak into later tests.
    struct SignedIn {
        SignedIn() {
            Common::LocalConfig::setUserIdSource([] { return std::string("user-1"); });
        }
        ~SignedIn() { Common::LocalConfig::setUserIdSource(nullptr); }
    } signedIn;
    connected();
    screen.quality = 4;
    // The argument is on the peer's scale and the stored level on the setting's own: 3 is stored
    // as 2, 4 as 3, 5 as 4, 6 as 5, and 1 stays 1.
    auto qos = [](int pbQuality) {
        zq_pb::Message m;
        m.mutable_report_qos_stats()->set_video_quality(zq_pb::VideoQuality(pbQuality));
        return line("data2", m);
    };
    // The fallback of -1 is not a level, so a missing entry cannot be taken for a stored one.
    auto stored = [] { return Common::LocalConfig::instance()->getLocalSetting<int>(kDevice, "auto_quality", -1); };
    const QString file = [] {
        std::unique_ptr<QSettings> settings(Common::LocalConfig::instance()->getLoginUserSettings());
        return settings ? settings->fileName() : QString();
    }();
    ASSERT_FALSE(file.isEmpty());

    deliver({qos(3)});
    EXPECT_EQ(stored(), 2) << "the first level is stored at once";

    // Deleting the file turns each write into something visible: the file comes back as soon as a
    // level is stored.
    ASSERT_TRUE(QFile::remove(file));
    QJsonArray storm;
    for (int i = 0; i < 200; ++i) {
        storm.append(qos(3));
    }
    // The first 200 reports repeat the stored level. The next 200 switch between 4 and 5 and end
    // with i = 199, which is odd and gives 5, so the level left waiting is 4 on the setting's
    // scale.
    for (int i = 0; i < 200; ++i) {
        storm.append(qos(i % 2 == 0 ? 4 : 5));
    }
    deliver(storm);
    EXPECT_FALSE(QFile::exists(file)) << "nothing is written within the interval";

    // The clock is the test's own, so the interval ends without real waiting, and drain() runs the
    // store that was put off until then.
    clock->advance(1000);
    drain();
    EXPECT_EQ(stored(), 4) << "the latest level is stored when the interval ends";
    // A second interval with no store in it must pass here. Otherwise the change to 6 further down
    // would still be within the interval of the last store and would have to wait.
    clock->advance(1000);
    drain();

    ASSERT_TRUE(QFile::remove(file));
    deliver({qos(5), qos(5), qos(5)});
    EXPECT_FALSE(QFile::exists(file)) << "a level equal to the stored one is not written";
    deliver({qos(6)});
    EXPECT_EQ(stored(), 5) << "a change after a quiet interval is stored at once";

    // This change comes right after a store and is therefore held back. Ending the session is what
    // writes it, so the value must be read after the reset.
    deliver({qos(1)});
    session.reset();
    EXPECT_EQ(stored(), 1) << "a level still waiting is stored when the session goes";
}

// A window busy while the peer reports: every report and answer on the text
// channel reaches it in order however many wait, and the quality reports that
// waited, each replacing the one before, are taken once, as the latest.
TEST_F(SessionPeerTest, TextMessagesWaitingForABusyWindowAllArriveInOrderAndQualityReportsMerge) {
    connected();
    host.multiScreen = false; // the encoder name is kept
    QJsonArray burst;
    for (int i = 0; i < 1100; ++i) {
        zq_pb::Message report;
        // Codes from 1000 upwards keep clear of the negative ones that start an upgrade, so each
        // report reaches the listener and its position can be read from its code.
        report.mutable_report_error()->set_error_code(1000 + i);
        burst.append(line("data2", report));
        zq_pb::Message qos;
        qos.mutable_report_qos_stats()->set_encoder_type("enc-" + std::to_string(i));
        burst.append(line("data2", qos));
    }
    // The session logs this line when it takes a quality report, so the difference counts how many
    // of the 1100 were really processed. The lines written before the burst are taken off.
    const int qualityBefore = log.count("fast_bitrate:");
    deliver(burst, false);
    drain();
    // A fixed size comes first, since the loop compares each place with the code sent for it: the
    // entry at 0 must hold 1000 and the last one 2099.
    ASSERT_EQ(peerEvents.reports.size(), 1100u);
    for (size_t i = 0; i < peerEvents.reports.size(); ++i) {
        ASSERT_EQ(peerEvents.reports[i].errorCode, 1000 + static_cast<int>(i));
    }
    EXPECT_EQ(session->peerEncoderName(), "enc-1099") << "the latest quality report counts";
    EXPECT_EQ(log.count("fast_bitrate:") - qualityBefore, 1) << "the reports that waited were taken once";
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(SessionPeerTest, RpcTrafficWithoutEventsIsRouted) {
    // These handlers are called directly and without a link, so nothing arrives through the
    // channels and the return value is the whole result.
    zq_pb::Message other;
    other.mutable_rpc_request()->mutable_fps_setting();
    zq_pb::Message clip;
    clip.mutable_rpc_request()->mutable_request_header()->set_request_id(12);
    clip.mutable_rpc_request()->mutable_clip_request();
    zq_pb::Message response;
    response.mutable_rpc_response()->mutable_file_transfer_ftp_response();
    zq_pb::Message notRpc;
    notRpc.mutable_launch_app();
    // True means that the message was a request or a response and needs no other handler; it does
    // not mean that something was done with it. A launch message is neither, so it is left to the
    // caller.
    EXPECT_TRUE(session->handleFileAndClipboardRpc(other)) << "an unknown request is still taken";
    EXPECT_TRUE(session->handleFileAndClipboardRpc(response)) << "no task manager: taken, dropped";
    EXPECT_FALSE(session->handleFileAndClipboardRpc(notRpc));
    // The quick launch handler claims just its own answers. It turns down a request as well as a
    // response of another kind, so those can still go to the file and clipboard handler.
    EXPECT_FALSE(session->handleQuickLaunchResponse(other));
    EXPECT_FALSE(session->handleQuickLaunchResponse(response));
}

TEST_F(SessionPeerTest, AClipboardRequestOnTheFileChannelReachesTheClipboardWithItsId) {
    connected();
    zq_pb::Message ask;
    ask.mutable_rpc_request()->mutable_request_header()->set_request_id(12);
    // 13 is the Windows format number of Unicode text, one of the standard formats that mean the
    // same on both desktops.
    ask.mutable_rpc_request()->mutable_clip_request()->mutable_format_data_ask()->set_format_id(13);
    deliver({line("data3", ask)});
    // The clipboard answers the ask it was handed, under the request's id.
    ASSERT_TRUE(pumpFor([&] {
        // The request came in on the file channel but the answer leaves on the text channel. It is
        // found by its id of 12, as other responses may be on the same slot.
        for (const auto &m : received(11, zq_pb::Message::kRpcResponse)) {
            if (m.rpc_response().has_clip_response() && m.rpc_response().response_header().request_id() == 12) {
                return true;
            }
        }
        return false;
    }));
}

// The session's own engine registers the peer's named formats on this
// desktop: they are offered under their local ids (never 0), and the peer's
// files through a data object.
TEST_F(SessionPeerTest, ThePeersNamedFormatsAndFilesAreOfferedUnderRegisteredIds) {
    connected();
    platform::EmulatedClipboard &desktop = platform::EmulatedClipboard::processClipboard();
    auto offer = [](const std::vector<std::pair<uint32_t, std::string>> &formats) {
        zq_pb::Message message;
        message.mutable_rpc_request()->mutable_request_header()->set_request_id(21);
        auto *list = message.mutable_rpc_request()->mutable_clip_request()->mutable_format_list();
        for (const auto &[id, name] : formats) {
            auto *format = list->add_formats();
            format->set_id(id);
            format->set_name(name);
        }
        return message;
    };
    // Registering a name that is already known gives its existing id. The test can therefore learn
    // the local id in advance and then wait for it without depending on which side registers
    // first.
    const uint32_t html = desktop.registerFormat("HTML Format");
    // Format 13 needs no name, but 0xC0A0 is an id from the peer's desktop and says nothing here.
    // The session has to go by the name and offer the format under the local id in html.
    deliver({line("data3", offer({{13, ""}, {0xC0A0, "HTML Format"}}))});
    ASSERT_TRUE(pumpFor([&] { return desktop.isFormatAvailable(html); }));
    EXPECT_FALSE(desktop.isFormatAvailable(0));
    EXPECT_TRUE(log.has("info", "name: HTML Format, local: " + std::to_string(html)));

    const uint32_t group = desktop.registerFormat("FileGroupDescriptorW");
    // Files are offered as a pair of formats, one that lists them and one for their contents. Both
    // are named formats, so they go through the same registration.
    deliver({line("data3", offer({{0xC0A1, "FileGroupDescriptorW"}, {0xC0A2, "FileContents"}}))});
    ASSERT_TRUE(pumpFor([&] { return desktop.isFormatAvailable(group); }));
    // adopt() takes over the reference that oleObject() hands out, so the pointer gives it back
    // when it goes out of scope.
    platform::ComPtr<platform::IDataObject> object =
        platform::ComPtr<platform::IDataObject>::adopt(desktop.oleObject());
    EXPECT_TRUE(object);
}

TEST_F(SessionPeerTest, QuickLaunchAnswersArriveOnTheGuiThreadWithTheirApps) {
    connected();
    QJsonArray apps;
    apps.append(QJsonObject{
        {"appKey", "k1"}, {"name", "Editor"}, {"iconUrl", "u1"}, {"targetPath", "C:\\e.exe"}, {"appId", "a1"}});
    // The second app leaves out its icon, path and id, which must not cost it its place in the
    // list.
    apps.append(QJsonObject{{"appKey", "k2"}, {"name", "Viewer"}});
    ASSERT_TRUE(peer.setRpc({{"answer", true}, {"error_code", 0}, {"quick_launch_apps", apps}}));
    const auto scanId = session->sendQuickLaunchScanRequest();
    const auto iconId = session->sendQuickLaunchAppIconRequest("k1");
    ASSERT_TRUE(scanId && iconId);
    // Both requests draw on the same counter, so the ids are consecutive. The ASSERT before this
    // keeps an empty optional from being read.
    EXPECT_EQ(*iconId, *scanId + 1);
    ASSERT_TRUE(pumpFor([&] { return peerEvents.scans.size() == 1 && peerEvents.icons.size() == 1; }));
    EXPECT_FALSE(peerEvents.offGui);
    const auto &scan = peerEvents.scans[0];
    ASSERT_EQ(scan.apps.size(), 2u);
    EXPECT_EQ(scan.apps[0].app_key, "k1");
    EXPECT_EQ(scan.apps[0].name, "Editor");
    EXPECT_EQ(scan.apps[0].icon_url, "u1");
    EXPECT_EQ(scan.apps[0].target_path, "C:\\e.exe");
    EXPECT_EQ(scan.apps[0].app_id, "a1");
    EXPECT_EQ(scan.apps[1].name, "Viewer");
    EXPECT_EQ(peerEvents.icons[0].app_key, "k1");
    EXPECT_EQ(peerEvents.icons[0].icon, "icon:k1");
}

TEST_F(SessionPeerTest, PushMessagesRaiseTheirRecords) {
    struct Listener {
        std::vector<OrvoGuest::CloudDeviceBalanceAlertInfo> alerts;
        std::vector<NotifyDeviceBind> binds;
        void onAlert(const void *, OrvoGuest::CloudDeviceBalanceAlertInfo &a) { alerts.push_back(a); }
        void onBind(const void *, NotifyDeviceBind &b) { binds.push_back(b); }
    } l;
    session->eventBalanceAlert += Poco::delegate(&l, &Listener::onAlert);
    session->eventDeviceBind += Poco::delegate(&l, &Listener::onBind);
    session->onEventMessagePush(R"({"type":"cpc_balance_alert","data":{"minute_threshold":15,"alert_balance":3}})");
    // A missing threshold is read as 0 and does not stop the alert, unlike the threshold given as
    // text further down.
    session->onEventMessagePush(R"({"type":"cpc_balance_alert","data":{"alert_balance":9}})");
    // The status is sent as the number 2 and recorded as the text "2".
    session->onEventMessagePush(R"({"type":"device_bind","data":{"device_id":"d-1","alias_name":"Den","status":2}})");
    session->onEventMessagePush(R"({"type":"device_bind"})");
    session->onEventMessagePush(R"({"type":"cpc_balance_alert","data":{"minute_threshold":"x"}})");
    session->onEventMessagePush("not json");
    // Well-formed JSON, but a hundred arrays deep and with no object at the top, so it has no type
    // to go by.
    session->onEventMessagePush(std::string(100, '[') + std::string(100, ']'));
    session->onEventMessagePush(R"({"type":"other","data":{}})");
    // The delegates are removed before the first ASSERT. A failing ASSERT returns at once, and the
    // session would then still point at a listener that has gone with the stack frame.
    session->eventBalanceAlert -= Poco::delegate(&l, &Listener::onAlert);
    session->eventDeviceBind -= Poco::delegate(&l, &Listener::onBind);
    ASSERT_EQ(l.alerts.size(), 2u);
    EXPECT_EQ(l.alerts[0].minuteThreshold, 15);
    EXPECT_EQ(l.alerts[0].alertBalance, 3);
    EXPECT_EQ(l.alerts[1].minuteThreshold, 0);
    EXPECT_EQ(l.alerts[1].alertBalance, 9);
    ASSERT_EQ(l.binds.size(), 1u);
    EXPECT_EQ(l.binds[0].deviceId, "d-1");
    EXPECT_EQ(l.binds[0].aliasName, "Den");
    EXPECT_EQ(l.binds[0].status, "2");
    EXPECT_TRUE(log.has("info", "Device bind notify received. device_id: d-1 alias_name: Den"));
    // Five of the eight pushes raise no event, but just three lines of this kind appear. An
    // unknown type is logged by its name instead.
    EXPECT_EQ(log.count("onEventMessagePush error: "), 3);
    EXPECT_TRUE(log.has("info", "message push type:other"));
}

TEST_F(SessionPeerTest, PushNumbersThatDoNotFitTheirFieldRefuseTheAlert) {
    struct Listener {
        std::vector<OrvoGuest::CloudDeviceBalanceAlertInfo> alerts;
        void onAlert(const void *, OrvoGuest::CloudDeviceBalanceAlertInfo &a) { alerts.push_back(a); }
    } l;
    session->eventBalanceAlert += Poco::delegate(&l, &Listener::onAlert);
    // The fields hold signed 32-bit numbers, so 2147483647 is the last that fits and 2147483648 is
    // refused. 30.0 is accepted because it is a whole number, while 2.5 is not. 4294967296 is 2 to
    // the power of 32 and would turn into 0 if its upper bits were cut off; it refuses the alert
    // even though the 30 beside it is fine.
    const struct {
        const char *data;
        bool raised;
        int32_t minutes;
    } cases[] = {
        {R"({"minute_threshold":1e300})", false, 0},
        {R"({"minute_threshold":2147483648})", false, 0},
        {R"({"minute_threshold":-2147483649})", false, 0},
        {R"({"minute_threshold":2.5})", false, 0},
        {R"({"minute_threshold":30,"alert_balance":4294967296})", false, 0},
        {R"({"minute_threshold":30.0,"alert_balance":-1})", true, 30},
        {R"({"minute_threshold":2147483647})", true, INT32_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        // Records and log are emptied for each case, so an alert or an error line from the case
        // before cannot satisfy this one.
        l.alerts.clear();
        log.clear();
        session->onEventMessagePush(std::string(R"({"type":"cpc_balance_alert","data":)") + c.data + "}");
        ASSERT_EQ(l.alerts.size(), c.raised ? 1u : 0u);
        if (c.raised) {
            EXPECT_EQ(l.alerts[0].minuteThreshold, c.minutes);
        } else {
            EXPECT_TRUE(log.has("error", "does not fit the field")) << log.text();
        }
    }
    session->eventBalanceAlert -= Poco::delegate(&l, &Listener::onAlert);
}

TEST(SessionConversions, QualityScalesMapBothWays) {
    // The two scales differ in what an unknown value becomes. On the peer's scale 0 and 9 turn
    // into 0, whereas on the negotiation scale 0, 6 and -1 turn into 4, the automatic setting.
    const std::vector<std::pair<int, int>> fromPb = {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {0, 0}, {9, 0}};
    for (const auto &[in, out] : fromPb) {
        EXPECT_EQ(fromPbVideoQuality(in), out) << in;
    }
    const std::vector<std::pair<int, int>> fromNegotiation = {{0, 4}, {1, 1}, {2, 0}, {3, 2},
                                                              {4, 3}, {5, 5}, {6, 4}, {-1, 4}};
    for (const auto &[in, out] : fromNegotiation) {
        EXPECT_EQ(negotiationQualityToSetting(in), out) << in;
    }
}

// ---- requests to the peer ----

class SessionRequestTest : public SessionPeerTest {
protected:
    // Sets the peer's levels directly, so a test needs no echo answer. The message is built anew
    // each time: levels not named here are at 0, whatever an earlier call or the peer had set.
    void peerLevels(int simpleAction, int systemMetrics, int privateScreen, int virtualMouse) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_simple_action(simpleAction);
        flags.set_ff_system_metrics(systemMetrics);
        flags.set_ff_private_screen(privateScreen);
        flags.set_ff_virtual_mouse_device(virtualMouse);
        session->featureHelper()->set_peer_feature(flags);
    }
    std::vector<int> sentActions() {
        std::vector<int> out;
        for (const auto &m : received(11, zq_pb::Message::kSimpleAction)) {
            // Simple actions have no sequence of their own, unlike the requests with an id, so
            // each one is checked to carry 0.
            EXPECT_EQ(m.seq(), 0);
            out.push_back(m.simple_action().action());
        }
        return out;
    }
    std::vector<zq_pb::Message> rpcs(int slot = 11) { return received(slot, zq_pb::Message::kRpcRequest); }
};

TEST_F(SessionRequestTest, SimpleActionsFollowThePeersLevel) {
    // The result tells three cases apart: 0 without a handle, -1 when the peer's level is too low,
    // and 1 when the message was sent.
    EXPECT_EQ(session->muteControlledSound(true, false), 0) << "no handle";
    EXPECT_TRUE(log.has("error", "invalid param"));
    startToLogin();
    peerLevels(0, 0, 0, 0);
    EXPECT_EQ(session->muteControlledSound(true, false), -1);
    EXPECT_TRUE(sentActions().empty());

    peerLevels(1, 0, 0, 0);
    EXPECT_EQ(session->muteControlledSound(true, true), 1);
    EXPECT_EQ(session->muteControlledSound(false, false), 1);
    EXPECT_EQ(session->sendAutoLockWhenClose(true), -1) << "auto-lock needs level 2";
    // Two mute calls give four messages, since each call sends two actions: 14 and 18 for the
    // first, 16 and 17 for the second. The refused auto-lock adds none.
    EXPECT_EQ(sentActions(), (std::vector<int>{14, 18, 16, 17}));

    peerLevels(2, 0, 0, 0);
    EXPECT_EQ(session->sendAutoLockWhenClose(false), 1);
    EXPECT_EQ(session->sendAutoLockWhenClose(true), 1);
    session->sendQuitCapture();
    session->sendAcquireSystemInfo();
    // The text lacks its closing brace and must arrive just so, which shows that args is passed on
    // without being parsed.
    session->sendSimpleAction(8, R"({ "screen_id": 2)");
    const auto all = received(11, zq_pb::Message::kSimpleAction);
    // The four messages from the mute calls come first, so the five calls above are found at
    // places 4 to 8.
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[4].simple_action().value(), 1u) << "disabled is 1, not 0";
    EXPECT_EQ(all[5].simple_action().value(), 2u);
    EXPECT_EQ(all[6].simple_action().action(), 21);
    EXPECT_EQ(all[7].simple_action().action(), 22);
    EXPECT_EQ(all[8].simple_action().args(), R"({ "screen_id": 2)");
    EXPECT_TRUE(log.has("info", "action:8, args:{ \"screen_id\": 2"));
}

TEST_F(SessionRequestTest, RpcRequestsCarryConsecutiveIdsAndTheirPayloads) {
    // The calls without a handle use up no id, as the first request after the login still gets id
    // 1.
    EXPECT_EQ(session->sendPrivateScreenTypeForOther(1), 2) << "no handle: the failure value";
    EXPECT_FALSE(session->queryPluginSetting({"p", false}));
    startToLogin();
    // The levels are simple action 0, system metrics 3, private screen 2 and virtual mouse 1. With
    // these the peer understands the privacy type itself and not just on and off.
    peerLevels(0, 3, 2, 1);
    EXPECT_EQ(session->sendPrivateScreenTypeForOther(7), 0);              // id 1, type out of range -> 0
    EXPECT_EQ(session->sendPrivateScreenTypeForWindows(3), 0);            // id 2, new peer: the type itself
    EXPECT_EQ(session->sendVirtualDriverStatus(true), 0);                 // id 3
    EXPECT_TRUE(session->queryPluginSetting({"plug", false}));            // id 4
    EXPECT_TRUE(session->updatePluginSetting({"plug", true}));            // id 5
    EXPECT_TRUE(session->startDownloadAndInstallPlugin({"plug", false})); // id 6
    EXPECT_TRUE(session->sendUpdateScreensaverRequest());                 // id 7
    // At private screen level 1 a type can be sent only as on or off: 2 becomes enable and 0
    // becomes disable. Type 3 has no such form and is refused with 3, but its id was already taken
    // by then.
    peerLevels(0, 3, 1, 0);
    EXPECT_EQ(session->sendPrivateScreenTypeForWindows(2), 0); // id 8, older peer: enable
    EXPECT_EQ(session->sendPrivateScreenTypeForWindows(3), 3); // id 9 spent, nothing sent
    EXPECT_EQ(session->sendPrivateScreenTypeForWindows(0), 0); // id 10, nothing set
    EXPECT_EQ(session->sendVirtualDriverStatus(true), -1);     // no id
    // The private screen level is back at 2, and still the type is refused, because the system
    // metrics level fell from 3 to 2. This check comes before an id is taken, so the next request
    // gets 11.
    peerLevels(0, 2, 2, 0);
    EXPECT_EQ(session->sendPrivateScreenTypeForWindows(2), 3);   // before any id
    EXPECT_EQ(session->sendVirtualAudioPolicy(1), std::nullopt); // link not confirmed
    EXPECT_TRUE(log.has("info", "Pb not connect, return"));
    EXPECT_TRUE(session->queryPluginSetting({"last", false})); // id 11

    const auto sent = rpcs();
    ASSERT_EQ(sent.size(), 10u);
    std::vector<int64_t> ids;
    for (const auto &m : sent) {
        EXPECT_EQ(m.seq(), m.rpc_request().request_header().request_id());
        ids.push_back(m.seq());
    }
    // Eleven ids were given out and ten messages sent, so the gap at 9 is expected. A peer must
    // not take a missing id for a lost message.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
    EXPECT_EQ(sent[0].rpc_request().private_screen_setting().privacy_type(), zq_pb::PS_UNSPECIFIED);
    EXPECT_EQ(sent[1].rpc_request().private_screen_setting().privacy_type(), zq_pb::PS_ENHANCED_PRIVACY);
    EXPECT_TRUE(sent[2].rpc_request().mouse_switch_request().enable());
    EXPECT_EQ(sent[3].rpc_request().query_plugin_setting_req().plugin_id(), "plug");
    EXPECT_TRUE(sent[4].rpc_request().update_plugin_setting_req().enable());
    EXPECT_EQ(sent[5].rpc_request().start_download_and_install_plugin_req().plugin_id(), "plug");
    EXPECT_TRUE(sent[6].rpc_request().has_update_screen_saver_req());
    EXPECT_TRUE(sent[7].rpc_request().private_screen_setting().enable());
    EXPECT_EQ(sent[8].seq(), 10) << "id 9 went to the refused enhanced type";
    EXPECT_FALSE(sent[8].rpc_request().private_screen_setting().enable());
    EXPECT_EQ(sent[9].seq(), 11);
    EXPECT_EQ(sent[9].rpc_request().query_plugin_setting_req().plugin_id(), "last");
}

TEST_F(SessionRequestTest, PassThroughAndQuickLaunchRequestsReportTheEnginesAnswer) {
    EXPECT_EQ(session->sendQuickLaunchScanRequest(), std::nullopt);
    EXPECT_TRUE(log.has("error", "sendQuickLaunchScanRequest failed, invalid session"));
    connected();
    zq_pb::RpcRequest clip;
    // The caller brings its own id here, and the session passes it on without drawing from its
    // counter. The flag picks the way: true sends on slot 13, false on slot 11.
    clip.mutable_request_header()->set_request_id(77);
    clip.mutable_clip_request();
    EXPECT_TRUE(session->sendRpcRequest(clip, true));
    EXPECT_TRUE(session->sendRpcRequest(clip, false));
    zq_pb::RpcResponse answer;
    answer.mutable_clip_response();
    EXPECT_TRUE(session->sendRpcResponse(answer));
    ASSERT_EQ(rpcs(13).size(), 1u) << "the pb channel";
    EXPECT_EQ(rpcs(13)[0].seq(), 0);
    EXPECT_EQ(rpcs(13)[0].rpc_request().request_header().request_id(), 77);
    EXPECT_EQ(rpcs(11).size(), 1u);
    EXPECT_EQ(received(11, zq_pb::Message::kRpcResponse).size(), 1u);

    EXPECT_EQ(session->sendQuickLaunchAppIconRequest(""), std::nullopt);
    EXPECT_TRUE(log.has("warning", "sendQuickLaunchAppIconRequest ignored, app_key is empty"));
    const auto first = session->sendQuickLaunchScanRequest();
    ASSERT_TRUE(first.has_value());
    const auto policy = session->sendVirtualAudioPolicy(2);
    ASSERT_TRUE(policy.has_value());
    // The ids come from one counter shared by the different kinds of request, so an answer can be
    // matched by its id alone.
    EXPECT_EQ(*policy, *first + 1);
    // From here on the engine refuses each send on slot 11. The caller then gets no id, since
    // there will be no answer to wait for.
    standInEngine().setResult(11, 5);
    EXPECT_EQ(session->sendQuickLaunchScanRequest(), std::nullopt);
    EXPECT_EQ(session->sendQuickLaunchAppIconRequest("k"), std::nullopt);
    EXPECT_EQ(session->sendVirtualAudioPolicy(2), std::nullopt);
    EXPECT_TRUE(log.has("warning", "sendQuickLaunchScanRequest failed"));
    EXPECT_TRUE(log.has("warning", "sendQuickLaunchAppIconRequest failed"));
    EXPECT_TRUE(log.has("info", "sendVirtualAudioPolicy policy:2, ret:0"));
    // The result stays in force until it is changed, so it is set back to success once the
    // refusals have been seen.
    standInEngine().setResult(11, 0);
    for (const auto &m : rpcs(11)) {
        if (m.rpc_request().has_quick_launch_scan_req() || m.rpc_request().has_quick_launch_app_icon_req()) {
            EXPECT_EQ(m.seq(), 0) << "quick launch leaves the message's sequence";
            EXPECT_GT(m.rpc_request().request_header().request_id(), 0);
        }
    }
}

TEST_F(SessionRequestTest, LaunchMessagesWaitForTheLinkAndAreConsumedOnce) {
    // Replaces the session that SetUp made. The events were attached to the old one, so they have
    // to be attached again before connected() can wait for a notice.
    makeSession(4);
    peerEvents.attach(*session);
    connected();
    CloudPcLaunchInfo launch{"dapp", "cpc-1", "C:\\x.exe", "extra"};
    EXPECT_TRUE(session->launchCloudPcApp(launch));
    // The launch was already sent by the call above, so there is nothing pending. The call logs an
    // error about the config and sends nothing, and the count of one below proves it.
    session->sendPendingLaunchMessage();
    const auto sent = received(11, zq_pb::Message::kLaunchCloudPcApp);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].launch_cloud_pc_app().dapp_id(), "dapp");
    EXPECT_EQ(sent[0].launch_cloud_pc_app().cpc_app_id(), "cpc-1");
    EXPECT_EQ(sent[0].launch_cloud_pc_app().target_path(), "C:\\x.exe");
    EXPECT_TRUE(log.has("error", "sendLaunchCloudPcAppMessage failed, config invalid"));
    // The link is up, so this false is a real refusal because of the empty id, and nothing is kept
    // for later.
    EXPECT_FALSE(session->launchApp("", "C:\\y.exe"));
    EXPECT_TRUE(log.has("error", "sendLaunchAppMessage failed, dapp_id or launch_app_path is empty"));
}

TEST_F(SessionRequestTest, FileTransferHelpersReadTheChannelAndThePeerLevel) {
    session->stopAllFileTransferTask();
    EXPECT_TRUE(log.has("info", "stopAllFileTransferTask ignore, connectFlag is: 0"));
    zq_pb::FeatureFlag flags;
    flags.set_ff_file_transfer_ftp2(1);
    EXPECT_FALSE(session->supportResumableTransfer());
    // The level is all that decides this answer: the link was never opened in this test, and still
    // the result changes as soon as the flag is stored.
    session->featureHelper()->set_peer_feature(flags);
    EXPECT_TRUE(session->supportResumableTransfer());
}

// ---- business requests ----

class SessionBusinessTest : public SessionPeerTest {
protected:
    void SetUp() override {
        SessionPeerTest::SetUp();
        // Shared by the routes below: it notes the request, waits while hold is set, and then
        // answers with the body of the route. It runs on a thread of the test server, which is why
        // the notes and the flag are kept under a mutex.
        auto answer = [this](const httplib::Request &req, httplib::Response &res, const std::string &body) {
            {
                std::unique_lock<std::mutex> lock(holdMutex);
                seen.push_back(req.method + " " + req.path + " " + req.body);
                // The request is noted before the wait, and waiting gives up the mutex. A test can
                // thus see through seenCount() that a request has come in while its answer is
                // still held back.
                holdCv.wait(lock, [this] { return !hold; });
            }
            res.set_content(body, "application/json");
        };
        api.server().Get(R"(/api/v1/user/info)", [answer](const httplib::Request &q, httplib::Response &r) {
            answer(q, r, R"({"code":0,"msg":"ok","data":{"user_id":"user-1","nickname":"Nick"}})");
        });
        api.server().Get(R"(/api/v1/device/cloud_pc/.*/cost_info)",
                         [answer](const httplib::Request &q, httplib::Response &r) {
                             answer(q, r, R"({"code":0,"msg":"ok","data":{}})");
                         });
        auto persistence = [answer](const httplib::Request &q, httplib::Response &r) {
            answer(q, r, R"({"code":0,"msg":"ok","data":{}})");
        };
        api.server().Get(R"(/api/v1/cloud_pc/sessions/.*/persistence)", persistence);
        api.server().Put(R"(/api/v1/cloud_pc/sessions/.*/persistence)", persistence);
        api.server().Delete(R"(/api/v1/cloud_pc/sessions/.*/persistence)", persistence);
        // This route answers with code 7, a refusal. The trigger has no event for its result, so
        // the code and message are looked for in the log.
        api.server().Post(
            R"(/api/v1/release/trigger/.*/update)",
            [answer](const httplib::Request &q, httplib::Response &r) { answer(q, r, R"({"code":7,"msg":"later"})"); });
    }
    void TearDown() override {
        // A handler still waiting would keep its server thread from ending, so the answers are let
        // go before the base class takes things down.
        release();
        SessionPeerTest::TearDown();
    }
    void release() {
        std::lock_guard<std::mutex> lock(holdMutex);
        hold = false;
        holdCv.notify_all();
    }
    size_t seenCount() {
        std::lock_guard<std::mutex> lock(holdMutex);
        return seen.size();
    }

    // Guards hold and seen, which are used by the server's threads and by the test.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool hold = false;
    std::vector<std::string> seen;
};

TEST_F(SessionBusinessTest, AnswersRaiseTheirEventsOnTheGuiThread) {
    struct Listener {
        std::thread::id gui = std::this_thread::get_id();
        // The answers come from the server on another thread, and the session has to bring them
        // over before it raises an event. One wrong thread is enough to leave this set.
        bool offGui = false;
        int user = 0, cost = 0, query = 0, update = 0, cancel = 0;
        std::string nickname;
        void onUser(const void *, GetUserInfoResponse &r) {
            offGui |= std::this_thread::get_id() != gui, ++user, nickname = r.nickname;
        }
        void onCost(const void *, QueryCloudDeviceCostInfoResponse &) {
            offGui |= std::this_thread::get_id() != gui, ++cost;
        }
        void onQuery(const void *, QueryCloudDevicePersistenceConfigResponse &) {
            offGui |= std::this_thread::get_id() != gui, ++query;
        }
        void onUpdate(const void *, UpdateCloudDevicePersistenceConfigResponse &) {
            offGui |= std::this_thread::get_id() != gui, ++update;
        }
        void onCancel(const void *, CommonResponse &) { offGui |= std::this_thread::get_id() != gui, ++cancel; }
    } l;
    session->eventUserInfo += Poco::delegate(&l, &Listener::onUser);
    session->eventCloudDeviceCostInfo += Poco::delegate(&l, &Listener::onCost);
    session->eventQueryPersistenceConfig += Poco::delegate(&l, &Listener::onQuery);
    session->eventUpdatePersistenceConfig += Poco::delegate(&l, &Listener::onUpdate);
    session->eventCancelPersistenceConfig += Poco::delegate(&l, &Listener::onCancel);
    PersistenceConfig config{"cpc-9", "keep", true};
    session->queryUserInfo();
    session->queryCloudDeviceCostInfo("cpc-9");
    session->queryCloudDevicePersistenceConfig(config);
    session->updateCloudDevicePersistenceConfig(config);
    session->cancelCloudDevicePersistenceConfig(config);
    session->sendRealseTrigger(true);
    // Six requests were made but five events are counted, as the trigger raises none and is waited
    // for separately. The order in which the answers come in does not matter.
    ASSERT_TRUE(pumpFor([&] { return l.user + l.cost + l.query + l.update + l.cancel == 5; }));
    ASSERT_TRUE(pumpFor([&] { return log.has("info", "retCode:7 message:later"); }));
    EXPECT_FALSE(l.offGui);
    session->eventUserInfo -= Poco::delegate(&l, &Listener::onUser);
    session->eventCloudDeviceCostInfo -= Poco::delegate(&l, &Listener::onCost);
    session->eventQueryPersistenceConfig -= Poco::delegate(&l, &Listener::onQuery);
    session->eventUpdatePersistenceConfig -= Poco::delegate(&l, &Listener::onUpdate);
    session->eventCancelPersistenceConfig -= Poco::delegate(&l, &Listener::onCancel);

    std::string trigger;
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        for (const auto &s : seen) {
            if (s.rfind("POST /api/v1/release/trigger/remote-1/update ", 0) == 0) {
                // An entry reads as method, path and body, parted by spaces. In "POST /api..." the
                // first space is at 4, so the search from 5 finds the one after the path, and the
                // body starts right behind it.
                trigger = s.substr(s.find(' ', 5) + 1);
            }
        }
    }
    const auto body = nlohmann::json::parse(trigger);
    EXPECT_EQ(body["type"], 1);
    EXPECT_EQ(body["scene"], "");
    // extra is a string that itself holds JSON, so it has to be parsed a second time before it can
    // be compared.
    EXPECT_EQ(nlohmann::json::parse(body["extra"].get<std::string>()), nlohmann::json({{"updateType", 1}}));
}

TEST_F(SessionBusinessTest, AnAnswerReleasedAfterTheSessionIsGoneRaisesNothing) {
    hold = true;
    int raised = 0;
    // A local class cannot reach the test's variables by itself, so the counter is handed in as a
    // pointer.
    struct Listener {
        int *raised;
        void onUser(const void *, GetUserInfoResponse &) { ++*raised; }
    } l{&raised};
    session->eventUserInfo += Poco::delegate(&l, &Listener::onUser);
    session->queryUserInfo();
    // The request must have reached the server before the session goes. Otherwise there might be
    // no answer on its way, and the test would pass without showing anything.
    ASSERT_TRUE(pumpFor([&] { return seenCount() == 1; }));
    // Both listeners are taken off by hand, because TearDown does so just for a session that still
    // exists.
    peerEvents.detach(*session);
    events.detach(*session);
    session.reset();
    release();
    // The answer is released after the session has gone and needs a moment to come back over the
    // network, so the test keeps pumping before it looks at the counter.
    pumpAWhile(100);
    drain();
    EXPECT_EQ(raised, 0);
}

} // namespace
} // namespace quillon::test
