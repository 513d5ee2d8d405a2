// Input messages on the custom data channel (slot 10): what is sent, and when
// nothing is.
#include "session_fixture.h"

namespace quillon::test {
namespace {

// sent() returns the raw payloads the engine was handed on slot 10, in the order of the calls. A
// test that calls startToLogin() has a valid handle but no echo answer yet, so its control channel
// stays unconfirmed.
class SessionInputTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        makeSession();
    }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto &call : callsOf(10)) {
            out.push_back(call.bytes.at("data"));
        }
        return out;
    }
};

TEST_F(SessionInputTest, KeyboardMessagesCarryTheLockKeyStateForAWindowsPeer) {
    startToLogin();
    // 0x14, 0x90 and 0x91 are the Windows virtual-key codes of Caps Lock, Num Lock and Scroll
    // Lock. Num Lock is left unset, so the cases meet both states.
    lockKeys.set(0x14, true);
    lockKeys.set(0x91, true);
    struct Case {
        bool release;
        int key;
        bool interrupt;
        const char *json;
    };
    // Key 65 carries no lock state. 0x14 goes out as key 20 with status_key_value 128 because it
    // is set, while 0x90 reports under lockkeysstatus, here 0. The interrupt flag adds the
    // interrept field, whose spelling is part of the expected message.
    const std::vector<Case> cases = {
        {false, 65, false, R"({"action":"kbd_press","key":65})"},
        {true, 65, true, R"({"action":"kbd_release","key":65,"interrept":"i"})"},
        {false, 0x14, false, R"({"action":"kbd_press","key":20,"status_key_value":128})"},
        {false, 0x90, false, R"({"action":"kbd_press","key":144,"lockkeysstatus":0})"},
        {true, 0x91, false, R"({"action":"kbd_release","key":145,"status_key_value":128})"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        session->sendKeyboardEvent(c.release, c.key, c.interrupt, 0);
        expected.push_back(c.json);
    }
    EXPECT_EQ(sent(), expected) << "sent before the echo answer: the control channel is not asked";
}

TEST_F(SessionInputTest, AMacPeerWithoutInputDevicesForTheScreenGetsNothing) {
    startToLogin();
    session->setDevicePlatform(4);
    // Key code 0 is logged as an error but does not end the call: it goes on to look up the input
    // devices of screen 2, and that lookup is what stops it.
    session->sendKeyboardEvent(false, 0, false, 2);
    EXPECT_TRUE(log.has("error", "Unxpected key code 0"));
    EXPECT_TRUE(log.has("warning", "cannot find input info for screen. screen_id:2"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(SessionInputTest, PointerAndCallerMessagesWaitForTheControlChannel) {
    startToLogin();
    session->setScreenInputDevices(0, 1, 2);
    session->sendMouseEvent(1, 0, 10, 20, 99, 0, 1);
    session->sendMouseEvent(6, 0, 1, 1, 0, 0, 1);
    session->sendMouseWheel(0, 0, 120);
    session->sendControlDataJson(R"({"gamepad":1})");
    // One refusal for each of the four calls above. Having input devices for screen 0 does not
    // help while the echo answer is outstanding.
    EXPECT_EQ(log.count("Pb is not connect"), 4);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SessionInputTest, LockKeysTravelAsToggleActionsAndTheHeartbeatAsText) {
    startToLogin();
    lockKeys.set(0x14, true);
    lockKeys.set(0x91, true);
    session->syncKeysStatus();
    session->syncKeyStatus(65);
    session->sendKbHeartbeat();
    const auto bytes = sent();
    ASSERT_EQ(bytes.size(), 4u);
    struct Toggle {
        int keyType;
        int toggle;
    };
    // Two of the three lock keys are set, so two entries carry toggle 2 and the unset one carries
    // 1. syncKeyStatus(65) adds no message, which leaves the heartbeat as the fourth.
    const std::vector<Toggle> expected = {{1, 2}, {2, 1}, {3, 2}};
    for (size_t i = 0; i < expected.size(); ++i) {
        zq_pb::Message m;
        ASSERT_TRUE(m.ParseFromString(bytes[i]));
        EXPECT_EQ(m.seq(), 0);
        EXPECT_EQ(m.simple_action().action(), zq_pb::SimpleAction::ACTION_TYPE_KEY_TOGGLE);
        EXPECT_EQ(m.simple_action().key_toggle().key_type(), expected[i].keyType) << i;
        EXPECT_EQ(m.simple_action().key_toggle().toggle(), expected[i].toggle) << i;
    }
    EXPECT_EQ(bytes[3], R"({"heartbeat":"kbd_heartbeat"})");
    EXPECT_TRUE(log.has("info", "syncKeyStatus, virtual_key:145"));
    EXPECT_FALSE(log.has("info", "syncKeyStatus, virtual_key:65"));
}

TEST_F(SessionInputTest, WithoutAValidHandleNothingIsSent) {
    session->sendKeyboardEvent(false, 65, false, 0);
    session->sendMouseEvent(1, 0, 1, 1, 0, 0, 0);
    session->sendMouseWheel(0, 1, 1);
    session->sendKbHeartbeat();
    session->syncKeysStatus();
    session->sendControlDataJson("{}");
    EXPECT_TRUE(log.has("info", "sendMouseWheel failed, session_config_ handle invalid"));
    // The handle is checked before the control channel, so this refusal is not logged although the
    // channel is not confirmed either.
    EXPECT_EQ(log.count("Pb is not connect"), 0);
    EXPECT_TRUE(sent().empty());
}

} // namespace
} // namespace quillon::test
