#include "platform/gamepad/xinput.h"

#include <atomic>

#include "platform/gamepad/evdev_gamepad.h"

namespace platform {
namespace {

std::atomic<XInputSource *> g_xinputSource{nullptr};

XInputSource &xinputSource() {
    if (XInputSource *source = g_xinputSource.load()) {
        return *source;
    }
    static EvdevXInputSource host;
    return host;
}

} // namespace

void setXInputSource(XInputSource *source) {
    g_xinputSource.store(source);
}

uint32_t XInputGetState(uint32_t userIndex, XInputState *state) {
    if (!state || userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    return xinputSource().getState(userIndex, *state);
}

uint32_t XInputSetState(uint32_t userIndex, XInputVibration *vibration) {
    if (!vibration || userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    return xinputSource().setState(userIndex, *vibration);
}

} // namespace platform
