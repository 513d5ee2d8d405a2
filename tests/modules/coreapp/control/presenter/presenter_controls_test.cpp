// Screens, remote controls and reports of the presenter.
#include <algorithm>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "biz_common/port_mapping/port_mapping_rule_state.h"
#include "connected_presenter.h"
#include "modules/coreapp/utils/data_report/data_report.h"

namespace quillon::test {
namespace {

using ::testing::_;
using ::testing::Return;

// Drives a ControlPresenter through its public calls and checks the outcome by calls on a mocked
// view, captured log lines, messages recorded at the session's outlets, and requests or reports
// that reach the test servers. A test builds the presenter first, then adds a view that lives on
// the stack and takes it off again with deleteControlView before the view goes out of scope. Tests
// that need a live link call connectSession after building the presenter; the rest show what the
// calls do without one. The relay test replaces the clock with a field, so it steps through time
// without sleeping.
class PresenterControlsTest : public ConnectedPresenterFixture {
protected:
    // The clock lambda reads clockNow at the moment of the call, not a copy taken here, so a test
    // can move time after the presenter exists. It captures the fixture, which therefore has to
    // outlive the presenter.
    void makeClockedPresenter(int kind = 1) {
        ControlPresenterEnvironment environment;
        environment.session.wrapper = wrapper.get();
        environment.session.intervals.pbConnectMs = 2;
        environment.session.intervals.kbHeartMs = 2;
        environment.session.intervals.statisticsMs = 5;
        environment.clockMs = [this] { return clockNow; };
        presenter = std::make_unique<ControlPresenter>(kDevice, kind, "Desk", environment);
    }
    // In milliseconds. The start lies far more than 5000 above zero, so a first request cannot
    // fall into a window counted from zero.
    int64_t clockNow = 500000;
};

// The requests come at 500000, 504999 and 505000. The second is refused, the third is not, so the
// window runs from the first request and a refused one does not restart it: otherwise 505000 would
// be only 1 ms into a new window.
TEST_F(PresenterControlsTest, RelayRequestsWithinFiveSecondsAreTooFrequent) {
    useTestFeatureTable();
    makeClockedPresenter();
    NiceView view;
    presenter->addControlView(&view);
    presenter->setDevicePlatform(1);
    presenter->setControlledVersionCode("2.0.0");

    EXPECT_CALL(view, showRelayState(false, false, true)).Times(0);
    presenter->setUseRelay(-1, true);
    ::testing::Mock::VerifyAndClearExpectations(&view);
    clockNow += 4999;
    // Expectations are verified and cleared after each step, which keeps this count of one apart
    // from the zero before and after it.
    EXPECT_CALL(view, showRelayState(false, false, true)).Times(1);
    presenter->setUseRelay(-1, true);
    ::testing::Mock::VerifyAndClearExpectations(&view);
    clockNow += 1; // 5000 after the first request
    EXPECT_CALL(view, showRelayState(false, false, true)).Times(0);
    presenter->setUseRelay(-1, true);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // A peer version without manual relay is told so, whatever the clock says.
    presenter->setControlledVersionCode("1.2.0");
    EXPECT_CALL(view, showRelayNotSupported(3, 0, 0));
    // The clock has not moved since the request at 505000, so a supporting peer would get the
    // too-frequent answer here. The first argument, 3, comes back as the first argument of the
    // view's answer.
    presenter->setUseRelay(3, true);
    presenter->deleteControlView(&view, nullptr);
}

TEST_F(PresenterControlsTest, VersionCodesDecideMultiScreenSupport) {
    makePresenter();
    struct Case {
        const char *code;
        bool multiScreen;
    };
    // Neither number order nor plain text order explains all the rows. By number 25.1 would beat
    // 4.1.0, yet it is refused; by text 255.0.1 would sort before 4.1.0 just as 25.1 does, yet it
    // is accepted. A change to the comparison has to keep both rows.
    const Case cases[] = {{"4.1.0", true}, {"255.0.1", true}, {"3.9.9", false}, {"25.1", false}, {"~9", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        presenter->setControlledVersionCode(c.code);
        // The decision is read from the log. The line carries the code as well as the flag, so a
        // row cannot pass on the line of an earlier row.
        EXPECT_TRUE(log.has("info", std::string("bSupportMultiScreen:") + (c.multiScreen ? "1" : "0") +
                                        " versionCode:" + c.code));
        EXPECT_EQ(presenter->getControlledVersionCode(), c.code);
    }
    // The rows above have already logged this text, so the test compares counts instead of looking
    // for the line.
    const int told = log.count("bSupportMultiScreen:");
    presenter->setControlledVersionCode("");
    EXPECT_EQ(log.count("bSupportMultiScreen:"), told) << "an empty code leaves the session alone";
    EXPECT_TRUE(log.has("info", "versionCode is empty"));
}

// One presenter goes through three situations: no link, a peer at level (6, 0) and a peer at level
// (6, 2). Stored values carry over from step to step, so moving a block changes what the later
// checks see.
TEST_F(PresenterControlsTest, StoredSwitchesStartUnknownAndChangeOnlyOnSuccess) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    EXPECT_TRUE(presenter->getVirtualMouseSwitch()) << "unknown counts as on";
    presenter->setVirtualMouseSwitch(false);
    EXPECT_FALSE(presenter->getVirtualMouseSwitch());
    // After this the value is a stored true, no longer the unknown that merely reads as on. The
    // refused call further down is checked against it.
    presenter->setVirtualMouseSwitch(true);
    EXPECT_TRUE(presenter->getVirtualMouseSwitch());
    // The defaults differ by switch: unknown auto lock reads as off, and an unknown private screen
    // type as -1.
    EXPECT_FALSE(presenter->getAutoLockWhenClose());
    EXPECT_EQ(presenter->getPrivateScreenType(), -1);

    // A peer without the virtual mouse device: the upgrade guide, no change.
    EXPECT_CALL(view, showUpgradeGuide(2, 0, 0));
    EXPECT_FALSE(presenter->sendVirtualDriverStatus(2, false));
    EXPECT_TRUE(presenter->getVirtualMouseSwitch());
    ::testing::Mock::VerifyAndClearExpectations(&view);

    connectSession();
    // A peer too old for simple actions: the views hear so and nothing changes.
    setPeerLevels(6, 0);
    // One call for each of the three requests below. The last two return nothing, so the view and
    // the stored values are the places to see that they were refused.
    EXPECT_CALL(view, onPeerNotSupported()).Times(3);
    EXPECT_FALSE(presenter->sendAutoLockWhenClose(true));
    presenter->muteControlledSound(true);
    presenter->restoreSoundAfterConnect(true);
    EXPECT_FALSE(presenter->getAutoLockWhenClose());
    // Starting at -1 shows that the getter really wrote the zeros that follow.
    int mute = -1;
    int permanent = -1;
    presenter->getControlledMuted(mute, permanent);
    EXPECT_EQ(mute, 0);
    EXPECT_EQ(permanent, 0);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    setPeerLevels(6, 2);
    EXPECT_CALL(view, onPeerNotSupported()).Times(0);
    EXPECT_TRUE(presenter->sendAutoLockWhenClose(true));
    EXPECT_TRUE(presenter->getAutoLockWhenClose());
    presenter->muteControlledSound(true);
    presenter->getControlledMuted(mute, permanent);
    // Muting moves both values, mute from 0 to 2 and permanent from 0 to 1. Asking for the sound
    // to be restored then takes permanent on to 2.
    EXPECT_EQ(mute, 2);
    EXPECT_EQ(permanent, 1);
    presenter->restoreSoundAfterConnect(true);
    presenter->getControlledMuted(mute, permanent);
    EXPECT_EQ(permanent, 2);
    presenter->deleteControlView(&view, nullptr);
}

// The stored type stays -1 through two different refusals and becomes the requested 2 only when
// the session accepts the call.
TEST_F(PresenterControlsTest, PrivateScreenCodes) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    // No link: the session answers 2, which is neither success nor an old peer.
    EXPECT_CALL(view, showUpgradeGuide(_, _, _)).Times(0);
    EXPECT_FALSE(presenter->sendPrivateScreen(true, 2));
    EXPECT_EQ(presenter->getPrivateScreenType(), -1);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    connectSession(); // the peer reports system metrics level 3 and no private-screen level
    // No window number is passed, and the guide gets -1 in that place. The middle 1 sets this
    // guide apart from the (2, 0, 0) of the missing mouse device.
    EXPECT_CALL(view, showUpgradeGuide(-1, 1, 0));
    EXPECT_FALSE(presenter->sendPrivateScreen(true, 3)) << "enhanced privacy needs a newer peer";
    EXPECT_EQ(presenter->getPrivateScreenType(), -1);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // Link and peer are the same as for the refused call; only the type changes from 3 to 2, so it
    // was the type that decided.
    EXPECT_TRUE(presenter->sendPrivateScreen(true, 2));
    EXPECT_EQ(presenter->getPrivateScreenType(), 2);
    presenter->deleteControlView(&view, nullptr);
}

// Makes two end-of-control reports and one probe, then reads them back as uploaded events. All
// three are made before the first wait, so the checks have to tell the events apart by content.
TEST_F(PresenterControlsTest, ScreenReportsCountAndNameEveryScreen) {
    DataReport::init("lite", false);
    makePresenter();
    SessionScreenInfo physical = screenRecord(1, 1920, 1080);
    SessionScreenInfo virtualScreen = screenRecord(2, 1280, 720, false);
    virtualScreen.virtual_display_ = true;
    giveScreens({physical, virtualScreen});
    presenter->reportScreens(3);

    std::vector<SessionScreenInfo> eleven;
    for (int i = 1; i <= 11; ++i) {
        // Width and height are derived from the screen number, so screen 11 must appear as 111x211
        // and a mix-up between screens shows.
        eleven.push_back(screenRecord(i, 100 + i, 200 + i, i == 1));
    }
    // Index 4 is screen 5. This one super screen accounts for type_bool being true in the second
    // report and false in the first.
    eleven[4].super_screen_ = true;
    giveScreens(eleven);
    presenter->reportScreens(11);
    // Marked after the second report and before the probe, so that report counts 11 screens and
    // the probe 11 - 1 = 10.
    presenter->markScreenPendingRemove(3);
    presenter->reportScreen("screen_probe");

    ASSERT_TRUE(sink.drainReports());
    // The result of the wait is not used: a timeout shows up in the size assertion below, which
    // also guards the indexing.
    report_test::waitFor([&] { return countingEvents("event_control_end").size() >= 2; });
    auto ends = countingEvents("event_control_end");
    ASSERT_EQ(ends.size(), 2u);
    // Each event carries its own timestamp; the upload order is not the
    // report order. The first report, made while the counting client may
    // still fetch its configuration, waits for it, and on a busy machine the
    // second went out before it. The two are told apart by their screens.
    std::sort(ends.begin(), ends.end(),
              [](const auto &a, const auto &b) { return a.value("content5_num", -1) < b.value("content5_num", -1); });
    EXPECT_EQ(ends[0].value("content4_num", -1), 3);
    EXPECT_EQ(ends[0].value("content5_num", -1), 2);
    EXPECT_EQ(ends[0].value("content6_num", -1), 1);
    EXPECT_EQ(ends[0].value("content7_num", -1), 1);
    // The fallback is the opposite of the expected value, so a missing field fails too. The -1
    // fallbacks of the numbers work the same way.
    EXPECT_EQ(ends[0].value("type_bool", true), false);
    // Compared character by character, so line breaks and the two-space indent are part of what is
    // fixed here.
    EXPECT_EQ(ends[0].value("content8_string", ""), "{\n  \"screen1\": \"1920x1080\",\n  \"screen2\": \"1280x720\"\n}");

    EXPECT_EQ(ends[1].value("content5_num", -1), 11);
    EXPECT_EQ(ends[1].value("content6_num", -1), 1);
    EXPECT_EQ(ends[1].value("type_bool", false), true);
    const std::string text = ends[1].value("content8_string", "");
    // The keys are in text order, not number order: screen1, screen10, screen11, screen2 and so on
    // to screen9.
    EXPECT_LT(text.find("\"screen1\""), text.find("\"screen10\""));
    EXPECT_LT(text.find("\"screen11\""), text.find("\"screen2\""));
    EXPECT_LT(text.find("\"screen2\""), text.find("\"screen9\""));
    EXPECT_NE(text.find("\"screen11\": \"111x211\""), std::string::npos) << text;

    const auto probes = waitCounting("screen_probe");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].value("content_num", -1), 10) << "the screen waiting for removal is left out";
    EXPECT_EQ(probes[0].value("content2_num", -1), 0);
}

TEST_F(PresenterControlsTest, TheReleaseTriggerBodyReachesTheService) {
    std::string body;
    std::string path;
    // The handler runs on a thread of the HTTP server while the test polls body, so both sides
    // take this lock.
    std::mutex mutex;
    api.server().Post(R"(/api/v1/release/trigger/.*/update)", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            body = req.body;
            path = req.path;
        }
        BusinessApiServer::signAnswer(req, res, R"({"code":0,"msg":"ok"})");
    });
    makePresenter();
    // The value of extra is itself JSON text, hence the escaped quotes. The flag picks the
    // updateType inside it: false gives 2, true gives 1.
    EXPECT_EQ(ControlPresenter::releaseTriggerBody(false), R"({"extra":"{\"updateType\":2}","scene":"","type":1})");
    presenter->sendRealseTrigger(true);
    ASSERT_TRUE(pumpFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // Body and path are written under one lock, so once the body is there the path can be read
        // as well.
        return !body.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(path, std::string("/api/v1/release/trigger/") + kDevice + "/update");
    // The body may be signed or wrapped by the transport; the text itself is the one above.
    EXPECT_NE(body.find(R"({"extra":"{\"updateType\":1}","scene":"","type":1})"), std::string::npos) << body;
}

// The primary screen is the second in the list, so it has to be found by its flag and not by its
// position. The view gets the alias as given, while the screen's name gets the suffix.
TEST_F(PresenterControlsTest, PrimaryScreensTakeTheAliasAndCloudPcsTheSuffix) {
    makePresenter(ControlPresenter::kCloudDevice, "Cloud");
    NiceView view;
    presenter->addControlView(&view);
    giveScreens({screenRecord(1, 1920, 1080, false), screenRecord(2, 1280, 720, true)});
    // The expected name comes from the presenter's own function, so the wording of the suffix can
    // change without touching this test.
    const std::u16string suffixed = ControlPresenter::appendCloudDeviceSuffix(u"Studio");
    EXPECT_CALL(view, setDeviceAlias(std::u16string(u"Studio")));
    EXPECT_CALL(view, setScreenName(2, suffixed));
    presenter->updateDeviceAlias(u"Studio");
    EXPECT_EQ(presenter->getSessionScreen()->getScreenFriendlyName(2), suffixed);
    EXPECT_TRUE(presenter->isPrimaryScreen(2));
    EXPECT_FALSE(presenter->isPrimaryScreen(1));
    presenter->deleteControlView(&view, nullptr);
}

TEST_F(PresenterControlsTest, PassThroughsSendNothingWithoutALink) {
    makePresenter();
    orvo_remote_plugin::PluginSettingReq plugin;
    EXPECT_FALSE(presenter->queryPluginSetting(plugin));
    EXPECT_FALSE(presenter->sendQuickLaunchScanRequest().has_value());
    EXPECT_FALSE(presenter->sendVirtualAudioPolicy(1).has_value());
    EXPECT_FALSE(presenter->isPbConnected());
    EXPECT_FALSE(presenter->isP2PConnected());
    EXPECT_FALSE(presenter->hasTerminalChannel());
    EXPECT_FALSE(presenter->getSupportPrivateScreen());
    presenter->sendKeyboardEvent(false, 65, false, 1);
    presenter->sendMouseWheel(1, 0, 120);
    presenter->exitRoom();
    presenter->quitSuperScreen();
    // The calls above that return nothing leave no result to check, so the test looks for calls
    // recorded in slot 10.
    EXPECT_TRUE(callsOf(10).empty());
}

TEST_F(PresenterControlsTest, PassThroughsReachTheConnectedSession) {
    makePresenter();
    connectSession();
    EXPECT_EQ(presenter->getSourceId(), "s1");

    // Decodes the recorded calls of one slot. Entries without a data field, or whose bytes do not
    // parse as a Message, are skipped, so other traffic in the slot does no harm.
    auto messagesOf = [this](int slot) {
        std::vector<zq_pb::Message> out;
        for (const auto &call : callsOf(slot)) {
            zq_pb::Message m;
            auto data = call.bytes.find("data");
            if (data != call.bytes.end() && m.ParseFromString(data->second)) {
                out.push_back(m);
            }
        }
        return out;
    };
    presenter->quitSuperScreen();
    presenter->stopAcquireUpdate();
    int quits = 0;
    for (const auto &m : messagesOf(11)) {
        // The condition adds 0 or 1. Other messages may share the slot, so matches are counted,
        // not messages.
        quits += m.has_rpc_request() && m.rpc_request().has_quit_super_screen();
    }
    EXPECT_EQ(quits, 1);
    int stops = 0;
    for (const auto &m : messagesOf(10)) {
        stops +=
            m.has_simple_action() && m.simple_action().action() == zq_pb::SimpleAction::ACTION_TYPE_STOP_ACQUIRE_UPDATE;
    }
    EXPECT_EQ(stops, 1);

    // The rule's listener is the session's tunnel: a local program can connect.
    uint16_t port = 0;
    {
        // Binding to port 0 makes the system pick a free port. The probe closes at the end of this
        // block, which has to happen before the rule listens on the same port.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    presenter->startPortMappingListen({{7, "127.0.0.1", 3389, port, 0}});
    Poco::Net::StreamSocket client;
    // A successful connect within five seconds proves that something listens on the port; no data
    // is sent through it.
    EXPECT_NO_THROW(client.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0)));
}

TEST_F(PresenterControlsTest, StoppingAScreenStopsItsTrackNotTheTrackOfTheSameNumber) {
    makePresenter();
    connectSession();
    sessionOf().setSupportMultiScreen(true);
    // Screen 1 shows track 0 and screen 2 track 1: screen 1 taken for a track
    // index would stop screen 2.
    giveScreens({screenRecord(1, 1920, 1080, true), screenRecord(2, 1280, 720, false)});
    // This is a copy. The track numbers are written into it and reach the session through the list
    // passed to buildTrackToScreenMap.
    auto screens = presenter->getScreenInfos();
    ASSERT_EQ(screens.size(), 2u);
    screens[0].video_track_index = 0;
    screens[1].video_track_index = 1;
    ASSERT_TRUE(sessionOf().buildTrackToScreenMap(screens, 1));
    ASSERT_EQ(sessionOf().getVideoTrackScreens(), (std::map<int, int>{{0, 1}, {1, 2}}));

    // Counted beforehand because the log may hold such lines already. The second text leaves out
    // the result, so a failed attempt to stop track 1 would be noticed as well.
    const int trackZero = log.count("Stop result:0 video_track:0");
    const int trackOne = log.count(" video_track:1");
    presenter->stopVideoRender(1);
    EXPECT_EQ(log.count("Stop result:0 video_track:0"), trackZero + 1);
    EXPECT_EQ(log.count(" video_track:1"), trackOne);
}

} // namespace
} // namespace quillon::test
