#include "platform/gamepad/xinput.h"

#include <atomic>

#include "platform/gamepad/evdev_gamepad.h"

namespace platform {
namespace {

std::atomic<XInputSource *> g_source{nullptr};

XInputSource &currentSource() {
    if (XInputSource *source = g_source.load()) {
        return *source;
    }
    static EvdevXInputSource host;
    return host;
}

} // namespace

void setXInputSource(XInputSource *source) {
    g_source.store(source);
}

uint32_t XInputGetState(uint32_t userIndex, XInputState *state) {
    if (!state || userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    return currentSource().getState(userIndex, *state);
}

uint32_t XInputSetState(uint32_t userIndex, XInputVibration *vibration) {
    if (!vibration || userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    return currentSource().setState(userIndex, *vibration);
}

} // namespace platform
