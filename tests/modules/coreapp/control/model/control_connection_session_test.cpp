// The session's accessors and one connection attempt against the stand-ins.
#include "session_fixture.h"

namespace quillon::test {
namespace {

// Checks a control session from its plain accessors up to one full connection attempt, with the
// host, the room and the peer played by the fixture. The attempt is driven from outside: the peer
// process is told to report a state, the test pumps events until the session has reacted, and then
// the next state is sent. Results are read from the session's status, the steps passed to events,
// the recorded calls, the log and the messages the peer received. Because work is asynchronous, a
// check that follows a new state has to pump first.
class SessionTest : public SessionFixture {};

TEST_F(SessionTest, SmallOperationsAnswerFromTheirState) {
    makeSession();
    EXPECT_EQ(session->getHandle(), 0);
    EXPECT_FALSE(session->isP2pConnected());
    EXPECT_EQ(session->getDevicePlatform(), 1);
    EXPECT_EQ(session->getReportDeviceId(), kDevice);

    struct KeyCase {
        int key;
        int index;
    };
    // Three codes map to 1, 2 and 3; others give 0, even the direct neighbour 0x15, so 0 means
    // "not a lock key".
    for (const KeyCase &c : std::vector<KeyCase>{{0x14, 1}, {0x90, 2}, {0x91, 3}, {0x41, 0}, {0, 0}, {0x15, 0}}) {
        EXPECT_EQ(ControlConnectionSession::lockKeyIndex(c.key), c.index) << c.key;
    }

    // Without several screens every screen shares the one pair under -10.
    session->setScreenInputDevices(3, 11, 12);
    std::pair<int, int> pair{-1, -1};
    // The pair was set for screen 3 but is found for screen 7, as both resolve to -10.
    EXPECT_TRUE(session->getInputDevicePair(7, pair));
    EXPECT_EQ(pair, std::make_pair(11, 12));
    EXPECT_EQ(session->effectiveScreenId(7), -10);
    session->setSupportMultiScreen(true);
    pair = {-1, -1};
    // With several screens the lookup uses the screen's own id, and the pair stored earlier is not
    // filed under 7.
    EXPECT_FALSE(session->getInputDevicePair(7, pair));
    EXPECT_EQ(pair, std::make_pair(-1, -1)) << "a miss leaves the pair alone";
    EXPECT_EQ(session->effectiveScreenId(7), 7);

    struct FlagCase {
        int peer;
        int level;
        bool supported;
    };
    // A level is supported when it lies in 0 to 6 and the peer's value is at least as high. So
    // peer 2 fails level 3, while peer 9 fails level 7 because of the upper bound, and level -1
    // because of the lower one.
    for (const FlagCase &c : std::vector<FlagCase>{
             {0, 0, true}, {-1, 0, false}, {3, 3, true}, {2, 3, false}, {6, 6, true}, {9, 7, false}, {9, -1, false}}) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_capture_setting(c.peer);
        session->featureHelper()->set_peer_feature(flags);
        EXPECT_EQ(session->isSupprtFeatureFlag(c.level), c.supported) << c.peer << " / " << c.level;
    }
    // The log shows the peer's value as received, not limited to the highest level.
    EXPECT_TRUE(log.has("info", "captureSetting:9"));
}

TEST_F(SessionTest, MultiScreenSupportAsksTheHostExceptForAMacPeer) {
    makeSession();
    session->setRemoteAssist(true);
    EXPECT_TRUE(session->isSupportMultiScreen());
    EXPECT_EQ(host.lastDevice, kDevice);
    EXPECT_TRUE(host.lastRemoteAssist);
    session->setDevicePlatform(4);
    EXPECT_FALSE(session->isSupportMultiScreen());
    EXPECT_EQ(host.multiScreenQueries, 1) << "a Mac peer is answered without the host";
    // Back to a platform that asks the host, so the false below comes from the missing host and
    // not from the Mac shortcut.
    session->setDevicePlatform(1);
    app->setHostInterface(nullptr);
    EXPECT_FALSE(session->isSupportMultiScreen());
}

TEST_F(SessionTest, ASessionThatNeverConnectedIsDestroyedQuietly) {
    makeSession();
    events.detach(*session);
    session.reset();
    // Work still queued by the destruction is run first; otherwise a late event could slip past
    // the checks below.
    drain();
    EXPECT_TRUE(callsOf(3).empty());
    EXPECT_TRUE(callsOf(5).empty());
    EXPECT_TRUE(events.errors.empty() && events.messages.empty() && events.steps.empty());
    // Exactly one such line shows that the session really ended, and ended once.
    EXPECT_EQ(log.count(" end deviceId remote-1"), 1);
}

TEST_F(SessionTest, OneAttemptRunsFromTheTokenToTheEchoRequests) {
    DataReport::init("lite", false);
    makeSession();
    session->startControlDevice(info("attempt-1"));
    // Read before any pumping, so the token's answer cannot have been handled yet.
    EXPECT_EQ(status(), 1) << "the token request is under way";
    ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
    EXPECT_EQ(session->getHandle(), 1);
    ASSERT_EQ(callsOf(2).size(), 1u);
    EXPECT_EQ(callsOf(2)[0].bytes.at("token"), "room-token");
    EXPECT_TRUE(pumpFor([&] { return peer.recorded("login").size() == 1; })) << "the room reached the peer";

    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 1)}));
    ASSERT_TRUE(pumpFor([&] { return events.steps == std::vector<int>{0}; }));
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 2)}));
    // Waits for 5 because 4 can pass between two polls.
    ASSERT_TRUE(pumpFor([&] { return status() == 5; })) << "logged in (4), then the link is being opened";
    EXPECT_TRUE(log.has("info", "Current status is ok. Accept: 2"));
    // The connect has to be recorded before callsOf(4).at(0) below, which would throw on an empty
    // list.
    ASSERT_TRUE(pumpFor([&] { return peer.recorded("connect").size() == 1; }));
    zq_pb::ConnectOptions options;
    ASSERT_TRUE(options.ParseFromString(callsOf(4).at(0).bytes.at("options")));
    EXPECT_EQ(callsOf(4).at(0).bytes.at("source_id"), "attempt-1");

    for (int state = 1; state <= 4; ++state) {
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", state)}));
    }
    // Comparing the whole list also catches a repeated, missing or reordered step: room state 1
    // gave 0, peer states 1 to 4 add their own number.
    ASSERT_TRUE(pumpFor([&] { return events.steps == std::vector<int>{0, 1, 2, 3, 4}; }));
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
    ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
    EXPECT_TRUE(session->isP2pConnected());
    EXPECT_TRUE(session->getClipboard()->is_started());
    EXPECT_TRUE(session->getSessionHelper()->isStatisticsThreadRunning());
    EXPECT_TRUE(log.has("info", "onEventPeerNotification P2P connected, deviceId: remote-1, handle1"));
    // Peer state 5 again in the same attempt reports nothing more.
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));

    // Another channel name starts nothing; the control channel starts the echo requests.
    deliver({StandInPeerProcess::channel("FILE_DATA_CHANNEL")});
    EXPECT_TRUE(peer.recorded("send", 10).empty());
    ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
    // This line comes from the tick after the 30 echo requests, so the sending is over by now on
    // this side.
    ASSERT_TRUE(pumpFor([&] { return log.has("error", "try pb connect time out"); }));
    EXPECT_FALSE(session->getSessionHelper()->hasPbConnectTimer()) << "the 31st tick stops the timer";
    pumpAWhile(30);
    // The peer records in its own process and may lag behind the local log, hence the wait for the
    // count.
    ASSERT_TRUE(pumpFor([&] { return peer.recorded("send", 10).size() == 30; }));
    // Reaching 30 does not rule out one more; the extra time lets a surplus request show up before
    // the exact check.
    pumpAWhile(30);
    const auto echoes = peer.recorded("send", 10);
    ASSERT_EQ(echoes.size(), 30u) << "the 31st tick sends nothing";
    zq_pb::FeatureFlag local;
    session->featureHelper()->get_local_feature(&local);
    const QJsonObject action = echoes[0].value("pb").toObject().value("simpleAction").toObject();
    EXPECT_FALSE(action.contains("action")) << "ECHO_REQUEST is the default value 0";
    // The echo request also carries this side's own feature level, compared here with what the
    // helper reports locally.
    EXPECT_EQ(action.value("featureFlag").toObject().value("ffCaptureSetting").toInt(), local.ff_capture_setting());
    EXPECT_EQ(log.count("tryPbConnect, retry: "), 30);

    // Pending reports are flushed before the events are counted.
    ASSERT_TRUE(sink.drainReports());
    std::vector<report_test::json> reported = waitCounting("event_control_p2p_before_1st_frame");
    ASSERT_EQ(reported.size(), 1u) << "once per attempt";
    EXPECT_EQ(reported[0]["vrel_source"], "home");
    // The id given to startControlDevice, the same one passed as source_id when the link was
    // opened.
    EXPECT_EQ(reported[0]["content_string"], "attempt-1");
    EXPECT_EQ(reported[0]["content3_string"], "host-text");
    EXPECT_EQ(reported[0]["device_id"], kDevice);
}

} // namespace
} // namespace quillon::test
