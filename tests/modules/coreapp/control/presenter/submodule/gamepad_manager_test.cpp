/*
 * Runs GamepadManager against fake controllers and checks the JSON texts it sends, its slots and
 * its handling of rumble. Polling threads notice controllers in FakeXInput and FakeHid, take one
 * of four slots for them and hand connect, update and disconnect texts to the sender, which Peer
 * records. Rumble goes the other way: a test passes in a text, and the fake behind the slot
 * records what was played. Because the threads run at their own pace, tests wait for a condition
 * when something must happen and sleep for a fixed time when nothing may.
 */
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/coreapp/control/presenter/submodule/gamepad_manager.h"
#include "support/fake_gamepads.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using platform::HidBus;
using quillon::test::FakeHid;
using quillon::test::FakeXInput;
using quillon::test::LogCapture;

// Polls once a millisecond and gives up with false, so a missing event fails the test instead of
// hanging it. The condition is tried before the deadline, so it is checked at least once.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the manager hands its owner, from the polling threads.
class Peer {
public:
    // The sender keeps a pointer to this Peer, so the Peer has to outlive the manager that got it.
    // The lock is needed because texts arrive from the polling threads while the test reads.
    GamepadManager::Sender sender() {
        return [this](const std::string &text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
        };
    }
    // Parses the recorded texts under the lock and returns copies, which the caller may keep while
    // more arrive. An empty action selects all of them.
    std::vector<json> messages(const std::string &action = {}) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<json> out;
        for (const auto &t : texts_) {
            json j = json::parse(t);
            if (action.empty() || j["action"] == action) {
                out.push_back(j);
            }
        }
        return out;
    }
    size_t count(const std::string &action) const { return messages(action).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Shortened so that a test sees many rounds: a 60 ms sleep spans about three probe intervals.
GamepadManager::Timing fast() {
    GamepadManager::Timing t;
    t.round = std::chrono::milliseconds(2);
    t.probeInterval = std::chrono::milliseconds(20);
    t.readLimitMs = 20;
    return t;
}

// A DualSense USB input report with the left stick across, the left trigger
// and the face buttons as given, the other axes centred.
std::vector<uint8_t> dualSenseInput(int8_t lx, uint8_t leftTrigger = 0, uint8_t face = 0x08) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01;
    // Undoes the parser's P - 128: a stick value of 31 is sent as 159. The default face byte,
    // 0x08, is a centred hat with no button.
    r[1] = static_cast<uint8_t>(lx + 128);
    r[2] = 127;
    r[3] = 128;
    r[4] = 127;
    r[5] = leftTrigger;
    r[8] = face;
    return r;
}

// The texts are compared whole, so key order and spacing count too. The button bits are written in
// decimal, 0xF00F as 61455, and the axes keep their sign.
TEST(GamepadTexts, CompactWithSortedKeys) {
    EXPECT_EQ(GamepadManager::connectJson(2), R"({"action":"gpd_connect","index":2})");
    EXPECT_EQ(GamepadManager::disconnectJson(0), R"({"action":"gpd_disconnect","index":0})");
    GamepadState s;
    s.index = 3;
    s.buttons = 0xF00F;
    s.left_trigger = 255;
    s.right_trigger = 1;
    s.left_thumb_x = -32768;
    s.left_thumb_y = 32767;
    s.right_thumb_x = -1;
    s.right_thumb_y = 7935;
    EXPECT_EQ(GamepadManager::updateJson(s),
              R"({"action":"gpd_update","buttons":61455,"index":3,"left_thumb_x":-32768,"left_thumb_y":32767,)"
              R"("left_trigger":255,"right_thumb_x":-1,"right_thumb_y":7935,"right_trigger":1})");
}

TEST(GamepadTexts, DualSenseSticksAndButtonsInXInputTerms) {
    const std::pair<int, int> axes[] = {{0, 0},       {30, 0},        {31, 7935},  {-30, 0},
                                        {-31, -7935}, {-128, -32767}, {127, 32511}};
    // Up to 30 either way counts as rest. Beyond that the value is multiplied by 256 and brought
    // one nearer to zero: 31 gives 7936 - 1 = 7935, and -128 gives -32767, which stays within 16
    // bits.
    for (const auto &[in, out] : axes) {
        EXPECT_EQ(GamepadManager::dualSenseAxis(static_cast<int8_t>(in)), out) << in;
    }
    const struct {
        uint8_t face, second;
        uint64_t bits;
    } buttons[] = {
        {kDualSenseDpadUp, 0, 0x0001},
        {kDualSenseDpadDown, 0, 0x0002},
        {kDualSenseDpadLeft, 0, 0x0004},
        {kDualSenseDpadRight, 0, 0x0008},
        {0x10, 0, 0x4000},
        {0x20, 0, 0x1000},
        {0x40, 0, 0x2000},
        {0x80, 0, 0x8000},
        {0, 0x01, 0x0100},
        {0, 0x02, 0x0200},
        {0, 0x10, 0x0020},
        {0, 0x20, 0x0010},
        {0, 0x40, 0x0040},
        {0, 0x80, 0x0080},
        {0, 0x0C, 0} // trigger buttons stay local
    };
    for (const auto &b : buttons) {
        DualSenseInputState in;
        in.buttonsAndDpad = b.face;
        in.buttonsA = b.second;
        // All bits of this byte are set in every row, and still only the expected bits come out,
        // so none of them reaches the peer.
        in.buttonsB = 0xFF;
        EXPECT_EQ(GamepadManager::fromDualSense(in, 1).buttons, b.bits) << int(b.face) << "/" << int(b.second);
    }
}

// Slots are handed out lowest first to a kind, 1 for XInput and 2 for DualSense, and a source
// number. The fifth request finds none. Releasing slot 200 is ignored, and the freed slot 1 reads
// kind 0 and source 255 until the next request takes it.
TEST(GamepadSlots, FirstFreeSlotAndReleaseOfValidNumbersOnly) {
    Peer peer;
    GamepadManager m(peer.sender());
    EXPECT_EQ(m.acquireSlot(1, 3), 0);
    EXPECT_EQ(m.acquireSlot(2, 0), 1);
    EXPECT_EQ(m.acquireSlot(1, 1), 2);
    EXPECT_EQ(m.acquireSlot(2, 1), 3);
    EXPECT_EQ(m.acquireSlot(1, 2), GamepadManager::kNoFreeSlot);
    m.releaseSlot(1);
    m.releaseSlot(200);
    EXPECT_EQ(m.slot(1).kind, 0);
    EXPECT_EQ(m.slot(1).source, 255);
    EXPECT_EQ(m.acquireSlot(1, 2), 1);
    EXPECT_EQ(m.slot(1).kind, 1);
    EXPECT_EQ(m.slot(1).source, 2);
}

class GamepadManagerTest : public ::testing::Test {
protected:
    // Ends the polling threads before the members go, also when a failed ASSERT has left the test
    // early.
    void TearDown() override { manager.Stop(); }

    FakeXInput xinput;
    FakeHid hid;
    LogCapture log;
    Peer peer;
    // Declared last and so destroyed first: its threads use the fakes, and its sender writes into
    // `peer`.
    GamepadManager manager{peer.sender(), fast()};
};

TEST_F(GamepadManagerTest, XInputControllerConnectsUpdatesAndDisconnects) {
    xinput.connect(1);
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 1; }));
    // The index sent is the slot, not the controller number: controller 1 is the first to come and
    // gets slot 0.
    EXPECT_EQ(peer.messages("gpd_connect")[0]["index"], 0);
    EXPECT_EQ(manager.connectedCount(), 1);

    xinput.press(1, [](platform::XInputGamepad &g) {
        g.wButtons = platform::kXInputA | platform::kXInputDpadLeft;
        g.sThumbLY = -1234;
        g.bRightTrigger = 99;
    });
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_update") == 1; }));
    const json update = peer.messages("gpd_update")[0];
    EXPECT_EQ(update["index"], 0);
    // A is 0x1000 and left on the pad is 0x0004, together 0x1004.
    EXPECT_EQ(update["buttons"], 0x1004);
    EXPECT_EQ(update["left_thumb_y"], -1234);
    EXPECT_EQ(update["right_trigger"], 99);

    xinput.disconnect(1);
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_disconnect") == 1; }));
    EXPECT_EQ(peer.messages("gpd_disconnect")[0]["index"], 0);
    EXPECT_EQ(manager.connectedCount(), 0);
    EXPECT_EQ(manager.slot(0).kind, 0);
    EXPECT_EQ(log.count("Xbox gamepad release, vgamepad index=0, xbox index=1"), 1);
}

TEST_F(GamepadManagerTest, AnUnchangedControllerSendsOneConnectAndNoUpdate) {
    xinput.connect(0, /*packet*/ 0);
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 1; }));
    // An absence cannot be waited for, so the test gives the threads time to misbehave and then
    // counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // many rounds
    EXPECT_EQ(peer.count("gpd_connect"), 1u);
    EXPECT_EQ(peer.count("gpd_update"), 0u);
}

// Four XInput controllers fill the slots before the DualSense appears, so it is surely the one
// left over.
TEST_F(GamepadManagerTest, AFifthControllerGetsNoSlotAndStaysIgnored) {
    for (uint32_t user = 0; user < 4; ++user) {
        xinput.connect(user);
    }
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 4; }));
    auto pad = hid.addDualSense("/dev/hidraw0", HidBus::Usb);
    pad->setInputReport(dualSenseInput(0));
    // The log is the only sign to wait for, as a controller without a slot sends no text.
    ASSERT_TRUE(waitFor([&] { return log.count("Not enough virtual gamepad slots, PS5 index=0") == 1; }));
    // A slot frees up, but the controller that found none is not tried again.
    xinput.disconnect(2);
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_disconnect") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(peer.count("gpd_connect"), 4u);
    EXPECT_EQ(log.count("Not enough virtual gamepad slots"), 1);
    EXPECT_TRUE(log.has("error", "GamepadManager::RunPS5(), Not enough virtual gamepad slots, PS5 index=0"));
    EXPECT_EQ(manager.connectedCount(), 3);
}

TEST_F(GamepadManagerTest, DualSenseUpdatesOnlyOnChangeAndIsFreedAtTheProbeAfterItVanished) {
    auto pad = hid.addDualSense("/dev/hidraw5", HidBus::Usb);
    // 31 is the first stick value past the rest zone, and 0x20 arrives as button 0x1000.
    pad->setInputReport(dualSenseInput(31, 0, 0x08 | 0x20));
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_update") == 1; }));
    EXPECT_EQ(peer.count("gpd_connect"), 1u);
    json u = peer.messages("gpd_update")[0];
    EXPECT_EQ(u["left_thumb_x"], 7935);
    EXPECT_EQ(u["buttons"], 0x1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(peer.count("gpd_update"), 1u) << "the same report is not sent again";

    // 30 lies inside the rest zone, so the stick falls back to 0 while the trigger passes through
    // unscaled.
    pad->setInputReport(dualSenseInput(30, 77));
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_update") == 2; }));
    u = peer.messages("gpd_update")[1];
    EXPECT_EQ(u["left_thumb_x"], 0);
    EXPECT_EQ(u["left_trigger"], 77);

    hid.vanish(pad);
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_disconnect") == 1; }));
    // Waited for on its own, because the disconnect text is sent before the device is freed at a
    // later probe.
    ASSERT_TRUE(waitFor([&] { return log.count("freeDeviceContext(index=0)") == 1; }));
    EXPECT_EQ(pad->openHandles(), 0);

    // Plugged in again: opened into a free position at a later probe.
    auto again = hid.addDualSense("/dev/hidraw5", HidBus::Usb);
    again->setInputReport(dualSenseInput(0));
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 2; }));
    // One and not two: the vanished pad gave its slot back.
    EXPECT_EQ(manager.connectedCount(), 1);
}

TEST_F(GamepadManagerTest, WithoutPeerSupportSlotsStillMoveButNothingIsSent) {
    // Set before Start, so that no text can slip out first.
    manager.setSupportGamepad(false);
    xinput.connect(0);
    manager.Start();
    // With nothing sent, the number of connected controllers is the only thing to wait for.
    ASSERT_TRUE(waitFor([&] { return manager.connectedCount() == 1; }));
    xinput.press(0, [](platform::XInputGamepad &g) { g.wButtons = platform::kXInputB; });
    xinput.disconnect(0);
    ASSERT_TRUE(waitFor([&] { return manager.connectedCount() == 0; }));
    EXPECT_EQ(manager.slot(0).kind, 0);
    EXPECT_TRUE(peer.messages().empty());
    EXPECT_TRUE(log.has("info", "support:0"));
}

TEST_F(GamepadManagerTest, RumbleReachesTheControllerBehindTheSlot) {
    xinput.connect(2);
    auto pad = hid.addDualSense("/dev/hidraw1", HidBus::Bluetooth);
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 1; }));
    pad->setInputReport([] {
        std::vector<uint8_t> r(78, 0);
        r[0] = 0x31;
        r[2] = r[4] = 128;
        r[3] = r[5] = 127;
        r[9] = 0x08;
        return r;
    }());
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 2; }));
    // Either controller may have taken slot 0, so the slots are looked up instead of assumed. Only
    // 0 and 1 are in use, which makes the other one 1 - xSlot.
    const int xSlot = manager.slot(0).kind == 1 ? 0 : 1;
    const int dsSlot = 1 - xSlot;

    manager.onEventReceiveVibrationData(
        json{{"action", "gpd_vibration"}, {"index", xSlot}, {"left_motor", 255}, {"right_motor", 128}}.dump());
    // Read without waiting, since the rumble is played before the call returns. The motor bytes
    // are stretched to 16 bits by 257: 255 gives 65535 and 128 gives 32896.
    const auto rumbles = xinput.rumbles();
    ASSERT_EQ(rumbles.size(), 1u);
    EXPECT_EQ(rumbles[0].user, 2u);
    EXPECT_EQ(rumbles[0].left, 65535);
    EXPECT_EQ(rumbles[0].right, 32896);

    // Counted first, because the pad may have been written to before. The DualSense takes the
    // motor bytes as they are, after the two-byte Bluetooth header.
    const size_t before = pad->writes().size();
    manager.onEventReceiveVibrationData(
        json{{"index", dsSlot}, {"left_motor", 9}, {"right_motor", 200}, {"action", "gpd_vibration"}}.dump());
    const auto writes = pad->writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().size(), 78u);
    EXPECT_EQ(writes.back()[2 + 2], 200) << "right rumble";
    EXPECT_EQ(writes.back()[2 + 3], 9) << "left rumble";
}

TEST_F(GamepadManagerTest, RumbleForNoSlotOrMalformedTextPlaysNothing) {
    xinput.connect(0);
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return peer.count("gpd_connect") == 1; }));
    // An index beyond the slots and a slot nobody holds end in the same error.
    manager.onEventReceiveVibrationData(R"({"index":7,"left_motor":1,"right_motor":1})");
    EXPECT_TRUE(log.has("error", "unknown slot type, virtual gamepad index=7"));
    manager.onEventReceiveVibrationData(R"({"index":1,"left_motor":1,"right_motor":1})");
    EXPECT_TRUE(log.has("error", "unknown slot type, virtual gamepad index=1")) << "a free slot";

    // Covers a missing index, wrong types, values just outside 0 to 255, a cut-off text and
    // nesting 70 deep. The index 259 would turn into slot 3 if it were cut to eight bits.
    const std::string malformed[] = {
        R"({"left_motor":1,"right_motor":1})",
        R"({"index":0,"left_motor":"1","right_motor":1})",
        R"({"index":0,"left_motor":256,"right_motor":1})",
        R"({"index":0,"left_motor":1,"right_motor":-1})",
        R"({"index":259,"left_motor":1,"right_motor":1})",
        R"({"index":0,"left_motor":1.5,"right_motor":1})",
        R"([0,1,1])",
        R"({"index":0,)",
        std::string(70, '[') + std::string(70, ']'),
    };
    for (const std::string &text : malformed) {
        // Cleared for each text, so the single line counted belongs to that text.
        log.clear();
        manager.onEventReceiveVibrationData(text);
        EXPECT_EQ(log.count("GamepadManager::onEventReceiveVibrationData()"), 1) << text;
    }
    EXPECT_TRUE(xinput.rumbles().empty());
}

// Uses its own manager with a 50 ms read limit; the fixture's manager is not started here.
TEST_F(GamepadManagerTest, StopReturnsWithinTheReadLimitWhenADeviceNeverReports) {
    auto pad = hid.addDualSense("/dev/hidraw0", HidBus::Usb);
    pad->stopReporting();
    GamepadManager::Timing t = fast();
    t.readLimitMs = 50;
    GamepadManager slow(peer.sender(), t);
    slow.Start();
    ASSERT_TRUE(waitFor([&] { return pad->opens() >= 1; }));
    // Gives the polling thread time to enter a read that no report will end, so Stop has to wait
    // for the limit. The 1000 ms allowed below leave room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto begin = std::chrono::steady_clock::now();
    slow.Stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(pad->openHandles(), 0);
    // The pad was opened but never reported, so it was not announced either.
    EXPECT_TRUE(peer.messages().empty());
    EXPECT_EQ(log.count("GamepadManager PS5 thread quit."), 1);
}

} // namespace
