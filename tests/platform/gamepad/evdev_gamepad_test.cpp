/*
 * Tests the decoder that turns Linux evdev events into XInput gamepad state, and then the sources
 * that offer such state to callers. Events are fed one at a time; a SYN_REPORT ends the frame, and
 * only then does the state change and feed tell whether it did. Axis ranges have to be set before
 * axis events are fed, since scaling depends on them. The source tests run without a real
 * controller and check the error codes.
 */
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gamepad/evdev_gamepad.h"
#include "platform/gamepad/hid.h"
#include "platform/gamepad/xinput.h"
#include "support/temp_sysroot.h"

namespace {

using platform::EvdevGamepadDecoder;

input_event ev(uint16_t type, uint16_t code, int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

input_event syn() {
    return ev(EV_SYN, SYN_REPORT, 0);
}

// A controller shaped like the common pads: 16-bit sticks, 10-bit triggers, a hat.
EvdevGamepadDecoder pad() {
    EvdevGamepadDecoder d;
    for (uint16_t code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
        d.setAxisRange(code, -32768, 32767);
    }
    d.setAxisRange(ABS_Z, 0, 1023);
    d.setAxisRange(ABS_RZ, 0, 1023);
    return d;
}

TEST(EvdevGamepadDecoder, ButtonsFollowTheKernelGamepadLayout) {
    struct Case {
        uint16_t code;
        uint16_t bit;
    } cases[] = {
        {BTN_SOUTH, platform::kXInputA},
        {BTN_EAST, platform::kXInputB},
        {BTN_NORTH, platform::kXInputY},
        {BTN_WEST, platform::kXInputX},
        {BTN_TL, platform::kXInputLeftShoulder},
        {BTN_TR, platform::kXInputRightShoulder},
        {BTN_SELECT, platform::kXInputBack},
        {BTN_START, platform::kXInputStart},
        {BTN_THUMBL, platform::kXInputLeftThumb},
        {BTN_THUMBR, platform::kXInputRightThumb},
        {BTN_DPAD_UP, platform::kXInputDpadUp},
        {BTN_DPAD_DOWN, platform::kXInputDpadDown},
        {BTN_DPAD_LEFT, platform::kXInputDpadLeft},
        {BTN_DPAD_RIGHT, platform::kXInputDpadRight},
    };
    for (const Case &c : cases) {
        // A fresh decoder for each button, so the comparison with a single bit also shows that no
        // other button was set.
        EvdevGamepadDecoder d = pad();
        d.feed(ev(EV_KEY, c.code, 1));
        EXPECT_TRUE(d.feed(syn())) << c.code;
        EXPECT_EQ(d.state().Gamepad.wButtons, c.bit) << c.code;
        d.feed(ev(EV_KEY, c.code, 0));
        EXPECT_TRUE(d.feed(syn()));
        EXPECT_EQ(d.state().Gamepad.wButtons, 0) << c.code;
    }
}

TEST(EvdevGamepadDecoder, SticksTriggersAndHatScaleToXInputRanges) {
    EvdevGamepadDecoder d = pad();
    d.feed(ev(EV_ABS, ABS_X, 32767));
    d.feed(ev(EV_ABS, ABS_Y, -32768)); // pushed up
    d.feed(ev(EV_ABS, ABS_RX, -32768));
    d.feed(ev(EV_ABS, ABS_RY, 32767)); // pulled down
    d.feed(ev(EV_ABS, ABS_Z, 1023));
    // Scaled to 0..255 and rounded down: 512 * 255 / 1023 is about 127.6, which gives 127.
    d.feed(ev(EV_ABS, ABS_RZ, 512));
    // The hat has no range set; its values -1, 0 and 1 map straight to the direction buttons.
    d.feed(ev(EV_ABS, ABS_HAT0X, -1));
    d.feed(ev(EV_ABS, ABS_HAT0Y, -1));
    ASSERT_TRUE(d.feed(syn()));
    const auto &g = d.state().Gamepad;
    EXPECT_EQ(g.sThumbLX, 32767);
    // Evdev counts Y downwards and XInput upwards, so Y is flipped: -32768 becomes 32767, and
    // 32767 becomes -32768.
    EXPECT_EQ(g.sThumbLY, 32767);
    EXPECT_EQ(g.sThumbRX, -32768);
    EXPECT_EQ(g.sThumbRY, -32768);
    EXPECT_EQ(g.bLeftTrigger, 255);
    EXPECT_EQ(g.bRightTrigger, 127);
    EXPECT_EQ(g.wButtons, platform::kXInputDpadLeft | platform::kXInputDpadUp);

    // A pad with 0..255 axes and only digital triggers.
    EvdevGamepadDecoder small;
    small.setAxisRange(ABS_X, 0, 255);
    small.setAxisRange(ABS_Y, 0, 255);
    small.feed(ev(EV_ABS, ABS_X, 0));
    small.feed(ev(EV_ABS, ABS_Y, 255));
    // With no analogue trigger axis, the button alone has to give the full trigger value of 255.
    small.feed(ev(EV_KEY, BTN_TR2, 1));
    small.feed(ev(EV_ABS, ABS_HAT0Y, 1));
    ASSERT_TRUE(small.feed(syn()));
    EXPECT_EQ(small.state().Gamepad.sThumbLX, -32768);
    // The raw 255 is the lowest stick position; it scales to 32767 and is then flipped.
    EXPECT_EQ(small.state().Gamepad.sThumbLY, -32768);
    EXPECT_EQ(small.state().Gamepad.bRightTrigger, 255);
    EXPECT_EQ(small.state().Gamepad.wButtons, platform::kXInputDpadDown);
}

TEST(EvdevGamepadDecoder, PacketNumberMovesOnlyWhenAFrameChangesTheState) {
    EvdevGamepadDecoder d = pad();
    EXPECT_EQ(d.state().dwPacketNumber, 0u);
    EXPECT_FALSE(d.feed(syn()));
    d.feed(ev(EV_ABS, ABS_X, 1000));
    EXPECT_EQ(d.state().dwPacketNumber, 0u) << "nothing counts before the frame ends";
    EXPECT_TRUE(d.feed(syn()));
    EXPECT_EQ(d.state().dwPacketNumber, 1u);
    d.feed(ev(EV_ABS, ABS_X, 1000));
    // The same value again is no change, so the frame is not counted.
    EXPECT_FALSE(d.feed(syn()));
    // Button down and up within one frame: no change.
    d.feed(ev(EV_KEY, BTN_SOUTH, 1));
    d.feed(ev(EV_KEY, BTN_SOUTH, 0));
    EXPECT_FALSE(d.feed(syn()));
    EXPECT_EQ(d.state().dwPacketNumber, 1u);
    // Codes and types it does not know change nothing.
    d.feed(ev(EV_ABS, ABS_MAX, 7));
    d.feed(ev(EV_REL, REL_X, 3));
    // The events above still need a closing SYN_REPORT, since only the end of a frame could show a
    // change.
    EXPECT_FALSE(d.feed(syn()));
}

TEST(EvdevGamepadDecoder, AxisScalingEdges) {
    // The flip is -1 - v and not -v, because negating -32768 would give 32768, which does not fit
    // in 16 bits. The centre therefore moves by one: 0 gives -1, and -1 gives 0.
    EXPECT_EQ(EvdevGamepadDecoder::scaleStick(0, -32768, 32767, true), -1);
    EXPECT_EQ(EvdevGamepadDecoder::scaleStick(-1, -32768, 32767, true), 0);
    EXPECT_EQ(EvdevGamepadDecoder::scaleStick(99999, 0, 255, false), 32767) << "values beyond the range clamp";
    EXPECT_EQ(EvdevGamepadDecoder::scaleStick(5, 3, 3, false), 0) << "an empty range reads as centred";
    EXPECT_EQ(EvdevGamepadDecoder::scaleTrigger(-5, 0, 1023), 0);
    // A trigger with an empty range rests at 0, which also avoids a division by zero.
    EXPECT_EQ(EvdevGamepadDecoder::scaleTrigger(5, 7, 7), 0);
}

// This machine has no input devices: the host sources answer as a system
// without controllers.
TEST(GamepadHostSources, AnswerAsASystemWithoutControllers) {
    platform::XInputState state;
    // Users 0 to 3 are valid slots, so an empty one is reported as not connected; 4 is outside the
    // range and counts as a bad argument.
    for (uint32_t user = 0; user < 4; ++user) {
        EXPECT_EQ(platform::XInputGetState(user, &state), platform::kXInputNotConnected);
    }
    EXPECT_EQ(platform::XInputGetState(4, &state), platform::kXInputBadArguments);
    EXPECT_EQ(platform::XInputGetState(0, nullptr), platform::kXInputBadArguments);
    platform::XInputVibration rumble;
    EXPECT_EQ(platform::XInputSetState(0, &rumble), platform::kXInputNotConnected);

    EXPECT_TRUE(platform::hidEnumerate(0x054C, 0x0CE6).empty());
    // A node that cannot be opened gives a null result, and so does an empty path.
    EXPECT_EQ(platform::hidOpen("/dev/hidraw-none"), nullptr);
    EXPECT_EQ(platform::hidOpen(""), nullptr);
}

TEST(GamepadHostSources, NodesThatAreNotGamepadsAreLeftOut) {
    const auto dir = quillon::test::makeTempDir("input");
    // A plain file with the name of an event node: it can be opened, but it does not answer evdev
    // queries.
    std::ofstream(dir / "event0") << "not a device";
    std::ofstream(dir / "mouse0") << "ignored by name";
    platform::EvdevXInputSource source(dir, std::chrono::milliseconds(0));
    platform::XInputState state;
    EXPECT_EQ(source.getState(0, state), platform::kXInputNotConnected);
    // An index out of range is told apart from an empty slot, even when no pad was found.
    EXPECT_EQ(source.getState(9, state), platform::kXInputBadArguments);
    EXPECT_EQ(source.setState(0, platform::XInputVibration{}), platform::kXInputNotConnected);
}

} // namespace
