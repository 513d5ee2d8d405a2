#pragma once

// Game controllers in XInput's terms: four user indexes, each a controller's
// buttons, triggers and sticks with a packet number that changes whenever the
// state does, and two rumble motors. The host's source reads the evdev
// gamepads of the system (see evdev_gamepad.h); tests install a fake.
//
//   platform::XInputState state;
//   if (platform::XInputGetState(0, &state) == platform::kXInputSuccess) {
//       if (state.dwPacketNumber != last) { ... }
//   }
//
// Safe to call from any thread.
#include <cstdint>

namespace platform {

inline constexpr uint32_t kXUserMaxCount = 4;
inline constexpr uint32_t kXInputSuccess = 0;
// ERROR_BAD_ARGUMENTS and ERROR_DEVICE_NOT_CONNECTED.
inline constexpr uint32_t kXInputBadArguments = 160;
inline constexpr uint32_t kXInputNotConnected = 1167;

// Button bits of XInputGamepad::wButtons.
inline constexpr uint16_t kXInputDpadUp = 0x0001;
inline constexpr uint16_t kXInputDpadDown = 0x0002;
inline constexpr uint16_t kXInputDpadLeft = 0x0004;
inline constexpr uint16_t kXInputDpadRight = 0x0008;
inline constexpr uint16_t kXInputStart = 0x0010;
inline constexpr uint16_t kXInputBack = 0x0020;
inline constexpr uint16_t kXInputLeftThumb = 0x0040;
inline constexpr uint16_t kXInputRightThumb = 0x0080;
inline constexpr uint16_t kXInputLeftShoulder = 0x0100;
inline constexpr uint16_t kXInputRightShoulder = 0x0200;
inline constexpr uint16_t kXInputA = 0x1000;
inline constexpr uint16_t kXInputB = 0x2000;
inline constexpr uint16_t kXInputX = 0x4000;
inline constexpr uint16_t kXInputY = 0x8000;

struct XInputGamepad {
    uint16_t wButtons = 0;
    uint8_t bLeftTrigger = 0;
    uint8_t bRightTrigger = 0;
    int16_t sThumbLX = 0;
    int16_t sThumbLY = 0; // positive is up
    int16_t sThumbRX = 0;
    int16_t sThumbRY = 0;

    bool operator==(const XInputGamepad &o) const {
        return wButtons == o.wButtons && bLeftTrigger == o.bLeftTrigger && bRightTrigger == o.bRightTrigger &&
               sThumbLX == o.sThumbLX && sThumbLY == o.sThumbLY && sThumbRX == o.sThumbRX && sThumbRY == o.sThumbRY;
    }
    bool operator!=(const XInputGamepad &o) const { return !(*this == o); }
};

struct XInputState {
    uint32_t dwPacketNumber = 0;
    XInputGamepad Gamepad;
};

struct XInputVibration {
    uint16_t wLeftMotorSpeed = 0;  // the low-frequency (strong) motor
    uint16_t wRightMotorSpeed = 0; // the high-frequency (weak) motor
};

class XInputSource {
public:
    virtual ~XInputSource() = default;
    virtual uint32_t getState(uint32_t userIndex, XInputState &state) = 0;
    virtual uint32_t setState(uint32_t userIndex, const XInputVibration &vibration) = 0;
};

// nullptr restores the host's source (evdev).
void setXInputSource(XInputSource *source);

// kXInputSuccess, kXInputNotConnected, or kXInputBadArguments for an index
// above 3 or a null pointer.
uint32_t XInputGetState(uint32_t userIndex, XInputState *state);
uint32_t XInputSetState(uint32_t userIndex, XInputVibration *vibration);

} // namespace platform
