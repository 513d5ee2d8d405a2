#pragma once

// The evdev side of the XInput stand-in. EvdevGamepadDecoder turns the event
// records of one evdev gamepad into XInput state by the kernel's gamepad
// layout (south A, east B, north Y, west X; sticks scaled from their axis
// range to -32768..32767 with Y turned so that up is positive; triggers to
// 0..255; the D-pad from its buttons or from the hat). It is a pure layer: it
// only sees the records it is fed, so tests drive it directly.
//
//   EvdevGamepadDecoder decoder;
//   decoder.setAxisRange(ABS_X, -32768, 32767);
//   for (const input_event &e : events) decoder.feed(e);
//   XInputState s = decoder.state();   // packet number bumped per change
//
// EvdevXInputSource is the host's XInput source: it finds the gamepad nodes
// under /dev/input (nodes with gamepad buttons; DualSense nodes are left to
// the HID path), gives them user indexes 0-3 in the order they were found,
// keeps an index while its controller stays connected, and plays rumble
// through FF_RUMBLE.
#include <linux/input.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gamepad/xinput.h"

namespace platform {

class EvdevGamepadDecoder {
public:
    EvdevGamepadDecoder() = default;

    // The range the device reports for an absolute axis; axes without one keep
    // the full 16-bit range (sticks) or 0..255 (triggers).
    void setAxisRange(uint16_t code, int32_t minimum, int32_t maximum);
    // Applies one record; a SYN_REPORT commits the frame. Returns true when the
    // committed state differs from the previous one (the packet number moved).
    bool feed(const input_event &event);
    const XInputState &state() const { return state_; }

    // Scaling of one axis value, exposed for the tests of the edge values.
    static int16_t scaleStick(int32_t value, int32_t minimum, int32_t maximum, bool invert);
    static uint8_t scaleTrigger(int32_t value, int32_t minimum, int32_t maximum);

private:
    struct Range {
        int32_t minimum = 0;
        int32_t maximum = 0;
        bool known = false;
    };
    void setButton(uint16_t bit, bool down);
    void applyHat();

    std::array<Range, ABS_CNT> ranges_{};
    XInputGamepad pending_;
    XInputState state_;
    int32_t hatX_ = 0;
    int32_t hatY_ = 0;
    // D-pad bits held by buttons; the hat's bits are added at each frame.
    uint16_t dpadButtons_ = 0;
    bool digitalLeftTrigger_ = false;
    bool digitalRightTrigger_ = false;
};

class EvdevXInputSource : public XInputSource {
public:
    // `inputDir` is /dev/input on the host; nodes are listed again at most
    // once per `rescanInterval`.
    explicit EvdevXInputSource(std::filesystem::path inputDir = "/dev/input",
                               std::chrono::milliseconds rescanInterval = std::chrono::milliseconds(1000));
    ~EvdevXInputSource() override;
    EvdevXInputSource(const EvdevXInputSource &) = delete;
    EvdevXInputSource &operator=(const EvdevXInputSource &) = delete;

    uint32_t getState(uint32_t userIndex, XInputState &state) override;
    uint32_t setState(uint32_t userIndex, const XInputVibration &vibration) override;

private:
    struct Pad;
    void rescanLocked();
    void drainLocked();
    void closeLocked(size_t index);
    bool isOpenLocked(const std::string &path) const;

    std::filesystem::path inputDir_;
    std::chrono::milliseconds rescanInterval_;
    std::chrono::steady_clock::time_point lastScan_{};
    bool scanned_ = false;
    std::mutex mutex_;
    std::array<std::unique_ptr<Pad>, kXUserMaxCount> pads_;
};

} // namespace platform
