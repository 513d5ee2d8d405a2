// Token answers and retries, attempts, reconnection, remote assistance and the
// teardown levels of a session.
#include "session_fixture.h"

namespace quillon::test {
namespace {

// Drives one control session through token request, room login, link, reconnect and teardown.
// Tests queue failing answers at the business API, start the session, let the peer process raise
// states, then pump the GUI thread until the expected status shows. An empty queue yields a good
// room answer, so only failures need queuing. The status runs from 1 (token requested) through 2
// (login requested) and 5 (link opening) to 6 (connected); 4 is a closed link in a kept room, -1
// no room. Engine calls are counted by slot: 2 login, 3 leaving the room, 4 opening the link, 5
// disconnecting it.
class SessionFlowTest : public SessionFixture {
protected:
    // The base goes first: makeSession() hands the session the engine wrapper that the base
    // creates.
    void SetUp() override {
        SessionFixture::SetUp();
        makeSession();
    }
    // Unlike a bare peer.run(), this returns only after the callback and the tasks it handed on
    // have run, so a test may check right afterwards that nothing changed.
    void deliverState(const char *cb, int value) { deliver({StandInPeerProcess::state(cb, value)}); }
    // Returns at once if an earlier message is still in the list, so events must be empty before
    // the step under test.
    bool errorMessageRaised() {
        return pumpFor([&] { return !events.messages.empty(); });
    }
};

TEST_F(SessionFlowTest, TokenAnswersDecideBetweenRoomLoginRetryAndError) {
    struct Case {
        const char *name;
        int httpStatus;
        std::string body;
        bool real;
        int error; // 0: logged in
    };
    // The empty body in the first row makes the server send its default room. With HTTP 500 and
    // code 0 the HTTP status becomes the error. 2002 asks for a real connection, so only the code
    // can forbid the retry; 3001 is retried in the next test, so here it is the missing real
    // connection that forbids it.
    const std::vector<Case> cases = {
        {"200 and code 0", 200, "", true, 0},
        {"500 and code 0, no retry wanted", 500, failure(0, "server"), false, 500},
        {"2002 is never retried", 200, failure(2002), true, 2002},
        {"no retry without a real connection", 200, failure(3001), false, 3001},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lists in place. The old session goes before makeSession(), which would
        // otherwise build the new one while the old one still lives.
        events = SessionEvents();
        session.reset();
        makeSession();
        // Requests pile up over all cases, so each case compares with its own starting count.
        const size_t before = requestCount();
        queueJoin(c.httpStatus, c.body);
        session->startControlDevice(info("t" + std::to_string(++n), c.real));
        if (c.error == 0) {
            ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
            EXPECT_TRUE(events.messages.empty());
            continue;
        }
        ASSERT_TRUE(errorMessageRaised());
        EXPECT_EQ(events.messages[0].errorCode, c.error);
        EXPECT_EQ(events.messages[0].bRemoteAssist, 0);
        EXPECT_EQ(events.messages[0].deviceId, kDevice);
        EXPECT_EQ(status(), -1) << "the room is left";
        // A retry would be a delayed GUI task held by the test's clock, so an empty hold proves
        // there is none without waiting three seconds.
        EXPECT_EQ(clock->heldCount(), 0u) << "no retry";
        EXPECT_EQ(requestCount(), before + 1);
    }
}

TEST_F(SessionFlowTest, FiveRetriesThreeSecondsApartThenTheSixthFailureLeavesTheRoom) {
    // Six failures: one for the first request and one for each of the five retries.
    for (int i = 0; i < 6; ++i) {
        queueJoin(200, failure(3001, "busy"));
    }
    session->startControlDevice(info("r1"));
    for (int retry = 1; retry <= 5; ++retry) {
        // The retry must be held before the clock moves, because its due time is counted from the
        // clock's value when it is posted.
        ASSERT_TRUE(pumpFor([&] { return clock->heldCount() == 1; })) << retry;
        EXPECT_EQ(status(), 1) << "the status stays 1 while the retry waits";
        clock->advance(2999);
        // Pumps in real time so that a retry released too early would reach the server and be
        // counted. In round 1 the count stays 1 at 2999 ms and becomes 2 at 3000 ms.
        pumpAWhile(20);
        EXPECT_EQ(requestCount(), static_cast<size_t>(retry)) << "not before 3 s";
        clock->advance(1);
        ASSERT_TRUE(pumpFor([&] { return requestCount() == static_cast<size_t>(retry + 1); }));
        EXPECT_TRUE(log.has("info", "Refetch http token, retryCnt: " + std::to_string(retry)));
    }
    ASSERT_TRUE(errorMessageRaised());
    EXPECT_EQ(events.messages[0].errorCode, 3001);
    EXPECT_EQ(events.messages[0].errorMsg, "busy");
    EXPECT_EQ(status(), -1);
    // Six failures leave five codes, as many as there were retries.
    EXPECT_EQ(session->connectAttempts().stateCodes, std::vector<int>(5, 3001));
    EXPECT_EQ(session->connectAttempts().errorSteps.back(), "http_join_room");
}

TEST_F(SessionFlowTest, ASecondStartWithTheSameSourceIdWaitsAndANewOneRestartsTheRequest) {
    session->startControlDevice(info("same"));
    // Nothing is pumped between the two starts, so the first request is still pending with status
    // 1 and the second start must not send another.
    session->startControlDevice(info("same"));
    EXPECT_TRUE(log.has("info", "Start connect, other status: 1"));
    ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
    EXPECT_EQ(requestCount(), 1u);

    session.reset();
    makeSession();
    queueJoin(200, roomBody("old-room"));
    session->startControlDevice(info("first"));
    // A different source id replaces the pending attempt. The answer to the first request is then
    // recognised by its id and dropped, instead of causing a second login.
    session->startControlDevice(info("second"));
    EXPECT_TRUE(log.has("info", "Force start http request"));
    ASSERT_TRUE(
        pumpFor([&] { return log.has("info", "connectUniqueId is not equal current id, connectUniqueId: first"); }));
    ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
    // Lets a wrongly issued login reach the engine's record before the calls are counted. The
    // record also holds the login of the session destroyed above, hence two.
    drain();
    EXPECT_EQ(callsOf(2).size(), 2u) << "one login from the first session, one from the second attempt only";
}

TEST_F(SessionFlowTest, LostRoomsReconnectUntilTheFifthThenTheConnectionFails) {
    startToLogin();
    for (int reconnect = 1; reconnect <= 5; ++reconnect) {
        const size_t logins = peer.recorded("login").size();
        // Odd rounds lose the room (room_state 0), even rounds the peer (peer_state 6). Both kinds
        // feed the same retry count.
        ASSERT_TRUE(
            peer.run({StandInPeerProcess::state(reconnect % 2 ? "room_state" : "peer_state", reconnect % 2 ? 0 : 6)}));
        ASSERT_TRUE(pumpFor([&] { return events.reconnects == reconnect; })) << reconnect;
        EXPECT_EQ(session->connectAttempts().retryCount, reconnect);
        // Waits until the new login has reached the peer, so that the next loss hits the new room
        // and not a reconnect still under way.
        ASSERT_TRUE(pumpFor([&] { return status() == 2 && peer.recorded("login").size() == logins + 1; }));
    }
    EXPECT_EQ(callsOf(3).size(), 5u) << "each reconnect left the room";
    // The sixth loss finds the five retries used up: it raises error 4 and leaves the reconnect
    // count at 5.
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 0)}));
    ASSERT_TRUE(pumpFor([&] { return events.errors.size() == 1; }));
    EXPECT_EQ(events.errors[0].errorCode, 4);
    EXPECT_EQ(events.reconnects, 5);
    EXPECT_EQ(status(), -1);
    EXPECT_TRUE(log.has("info", "Retry failed, retry count: 5, deviceId: remote-1"));
}

TEST_F(SessionFlowTest, AFailedRoomLoginEndsTheAttemptAndForeignHandlesChangeNothing) {
    startToLogin();
    // Handle 77 is not this session's (it has 1), so even state 3, which ends the attempt further
    // down, must be ignored. State 9 comes with the session's own handle but is unknown.
    ASSERT_TRUE(peer.run({QJsonObject{{"cb", "room_state"}, {"state", 3}, {"handle", 77}},
                          QJsonObject{{"cb", "peer_state"}, {"state", 2}, {"handle", 77}},
                          StandInPeerProcess::state("room_state", 9), StandInPeerProcess::state("peer_state", 9)}));
    // The status is expected to stay as it is, so the log line is the only sign that the callback
    // has arrived.
    ASSERT_TRUE(pumpFor([&] { return log.has("info", "onEventRoomNotification, state: 9"); }));
    drain();
    EXPECT_EQ(status(), 2) << "unknown states change nothing";
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 3)}));
    ASSERT_TRUE(pumpFor([&] { return events.errors.size() == 1; }));
    EXPECT_EQ(events.errors[0].errorCode, 1);
    EXPECT_TRUE(events.steps.empty());
    EXPECT_EQ(status(), -1);
    EXPECT_EQ(callsOf(3).size(), 1u);
}

TEST_F(SessionFlowTest, RemoteAssistanceLogsInFromTheStartAnswerAndRefetchesOnReconnect) {
    ConnectOtherDeviceResponse start;
    start.httpStatusCode = 200;
    start.token = "assist-token";
    start.signalingList = {peer.signalingAddress()};
    start.deviceBinding = "guest_device";
    start.publisherDeviceId = "assisted-1";
    session->setRemoteAssist(true);
    session->startConnectOtherDevice(info("ra"), start);
    // The start answer already carries the token, so the login is requested inside the call,
    // without a join request or any pumping.
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(session->getConnectFlag(), 1);
    EXPECT_EQ(session->getReportDeviceId(), "assisted-1");
    EXPECT_TRUE(log.has("info", "startP2PConnection failed, session_config_ status: 2"));
    ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() == 1; }));

    // Lost room: the room is fetched again with the assistance token.
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 0)}));
    ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() == 2 && status() == 2; }));
    EXPECT_TRUE(log.has("info", "retryFetchHttpRoomTokenForRemoteAssistance, room_token_present=1"));
    {
        // The server's handler appends to this list under the same lock.
        std::lock_guard<std::mutex> lock(apiMutex);
        // An entry is path, space, body; rfind from position 0 tests the prefix, and the trailing
        // space makes sure the path ends there.
        EXPECT_EQ(requests.back().rfind("/api/v1/room/join/refetch ", 0), 0u);
        EXPECT_NE(requests.back().find(R"("token": "assist-token")"), std::string::npos) << requests.back();
    }

    struct Case {
        const char *name;
        int httpStatus;
        std::string body;
        int code;
    };
    for (const Case &c : std::vector<Case>{{"a failure code", 200, failure(4010, "gone"), 4010},
                                           {"HTTP 500 with code 0", 500, failure(0, "server"), 500}}) {
        SCOPED_TRACE(c.name);
        events.messages.clear();
        // The first case still has the room from the reconnect above. Its failure leaves the room,
        // so the second case must start again.
        if (status() != 2) {
            const size_t before = peer.recorded("login").size();
            session->startConnectOtherDevice(info("ra"), start);
            ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() == before + 1; }));
        }
        const size_t logins = callsOf(2).size();
        // Queued before the room is lost, or the refetch would get the default good answer.
        queueRefetch(c.httpStatus, c.body);
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 0)}));
        ASSERT_TRUE(errorMessageRaised());
        EXPECT_EQ(events.messages[0].errorCode, c.code);
        EXPECT_EQ(events.messages[0].bRemoteAssist, 1);
        EXPECT_EQ(callsOf(2).size(), logins) << "no room login with a failed answer";
        EXPECT_EQ(status(), -1);
    }
}

TEST_F(SessionFlowTest, ReconnectAfterUpgradeWithoutAnAnnouncementOnlyLogs) {
    startToLogin();
    const size_t before = requestCount();
    session->reconnectServerAfterUpgrade("new-source");
    EXPECT_TRUE(log.has("info", "reconnectServerAfterUpgrade ignore, startUpgrade is false"));
    // Gives a wrongly started request time to reach the server before the count is compared.
    pumpAWhile(30);
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(session->connectUniqueId(), "s1");
    EXPECT_EQ(events.reconnects, 0);
}

TEST_F(SessionFlowTest, TeardownKeepsTheLinkForOpenChannelsAndLeavesTheRoomLast) {
    startToLogin();
    loginToPeer();
    ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
    ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
    // A second channel now shares the link, so closing remote control alone must not disconnect
    // it.
    session->addConnectType(kChannelFileTransfer);

    session->closeControlConnect();
    EXPECT_EQ(session->getConnectFlag(), kChannelFileTransfer);
    EXPECT_TRUE(callsOf(5).empty()) << "file transfer still uses the link";
    EXPECT_EQ(status(), 6);

    session->closeFileTransferConnect();
    ASSERT_EQ(callsOf(5).size(), 1u) << "the last channel closed: the link is disconnected";
    EXPECT_EQ(status(), 4);
    EXPECT_EQ(session->getHandle(), 1) << "the room stays";
    EXPECT_FALSE(session->getClipboard()->is_started());
    // The link is already down, so terminating must not disconnect it a second time: slot 5 stays
    // at one call.
    session->terminateControlDevice();
    EXPECT_TRUE(log.has("info", "hasTerminate_  1"));
    EXPECT_EQ(callsOf(5).size(), 1u);

    session->exitRoom();
    ASSERT_EQ(callsOf(3).size(), 1u);
    EXPECT_EQ(callsOf(3)[0].numbers.at("handle"), 1);
    EXPECT_EQ(session->getHandle(), 0);
    EXPECT_FALSE(session->getSessionHelper()->isStatisticsThreadRunning());
    // The engine's call is recorded at once, but the peer is another process, so its record has to
    // be waited for.
    ASSERT_TRUE(pumpFor([&] { return peer.recorded("exit").size() == 1; }));
    EXPECT_EQ(peer.recorded("disconnect").size(), 1u);
}

// The engine's connect result may still be on its way when the user closes the
// link: it must not bring the session back as connected, or the next start
// finds a "connected" link and opens nothing.
TEST_F(SessionFlowTest, AConnectResultAfterTheLinkWasClosedIsDroppedAndTheNextStartReconnects) {
    startToLogin();
    loginToPeer();
    deliverState("peer_state", 5);
    ASSERT_EQ(status(), 6);
    session->closeControlConnect();
    ASSERT_EQ(status(), 4);
    ASSERT_EQ(callsOf(5).size(), 1u);
    ASSERT_FALSE(session->getClipboard()->is_started());

    // The same state that connected the link above now meets status 4, where no connect is
    // outstanding.
    deliverState("peer_state", 5);
    EXPECT_EQ(status(), 4) << "the closed link stays closed";
    EXPECT_FALSE(session->getClipboard()->is_started());
    EXPECT_TRUE(log.has("warning", "peer connected dropped, no connect outstanding, status: 4"));

    const size_t connects = callsOf(4).size();
    // The room was kept, so this start goes straight to opening the link: status 5 directly after
    // the call, not 1 and 2 first.
    session->startControlDevice(info("s2"));
    EXPECT_FALSE(log.has("info", "P2p has connected"));
    EXPECT_EQ(status(), 5);
    ASSERT_EQ(callsOf(4).size(), connects + 1) << "the restart opens the link again";
    deliverState("peer_state", 5);
    EXPECT_EQ(status(), 6) << "the result of the outstanding connect is taken";
    EXPECT_TRUE(session->getClipboard()->is_started());
}

} // namespace
} // namespace quillon::test
