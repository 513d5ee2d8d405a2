/*
 * Applies backdrop, shadow, frame and style changes to a native window through the platform layer.
 * Acrylic, Mica, blur and removal edit the one accentPolicy_ and send it through
 * callCompositionAttribute, so a field that a method does not set keeps its value from an earlier
 * call. The other methods change no members and act on the handle directly.
 */
#include "orvo_guest/uikit/vrelwindoweffect.h"

#include "base/log/log.h"
#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "platform/window_host.h"

namespace UiKit {

namespace {
constexpr int32_t kAccentPolicyAttribute = 19;
constexpr uint32_t kNcRenderingPolicy = 2;
constexpr uint32_t kCornerPreference = 33;
constexpr uint32_t kSystemBackdropType = 38;
constexpr uint32_t kMicaSwitch = 1029;
constexpr uint32_t kFrameAnimationBits = 0xc70008;
constexpr uintptr_t kMoveByCaption = 0xF012;

// An HRESULT is 32 bits wide whatever `long` is here.
bool succeeded(long hr) {
    // With a 64-bit long, 0x80004005 can arrive as a positive number; the cast makes it negative,
    // which is a failure. S_FALSE, which is 1, counts as success.
    return static_cast<int32_t>(hr) >= 0;
}

platform::window::CompositionHost &host() {
    return platform::window::compositionHost();
}
} // namespace

VrelWindowEffect::VrelWindowEffect(QWidget *parent) : QWidget(parent) {
    compositionData_.attribute = kAccentPolicyAttribute;
    // Ties the two members together, so later changes to accentPolicy_ are sent without setting
    // this pointer again.
    compositionData_.data = &accentPolicy_;
    compositionData_.dataSize = sizeof(accentPolicy_);
}

bool VrelWindowEffect::callCompositionAttribute(WindowHandle hwnd, bool *callResult) {
    // Without the entry point callResult stays untouched, which is why the callers start it at
    // false and test both values.
    if (!host().hasUser32() || !host().hasSetWindowCompositionAttribute()) {
        return false;
    }
    const int result = host().setWindowCompositionAttribute(hwnd, compositionData_);
    if (callResult) {
        *callResult = result != 0;
    }
    return true;
}

bool VrelWindowEffect::setAcrylicEffect(WindowHandle hwnd, bool accentBorders, int animationId) {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    getNtVersionNumbers(major, minor, build);
    if (major < 10) {
        LOG_INFO(LogModule::Global) << "Acrylic effect is not supported on this version of Windows.";
        return false;
    }
    const QColor tint = acrylicTintColor();
    // Red goes into the lowest byte, then green and blue, below a fixed top byte of 0x90 that
    // ignores the tint's own alpha: pure red becomes 0x900000FF.
    const uint32_t gradient =
        uint32_t(tint.red()) | (uint32_t(tint.green()) << 8) | (uint32_t(tint.blue()) << 16) | (uint32_t(0x90) << 24);
    getNtVersionNumbers(major, minor, build);
    // Build 17134 is the first one accepted. No member has changed up to here, so a refusal leaves
    // the last policy as it was.
    if (major == 0 || build <= 17133) {
        return false;
    }
    accentPolicy_.accentState = 4;
    accentPolicy_.accentFlags = accentBorders ? 0x1E0 : 0;
    accentPolicy_.gradientColor = gradient;
    accentPolicy_.animationId = animationId;
    compositionData_.attribute = kAccentPolicyAttribute;
    bool called = false;
    if (!callCompositionAttribute(hwnd, &called) || !called) {
        return false;
    }
    // The result is not checked, so acrylic still counts as applied where the corner preference is
    // refused.
    setRoundedCorners(hwnd);
    return true;
}

bool VrelWindowEffect::setMicaEffect(WindowHandle hwnd) {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    getNtVersionNumbers(major, minor, build);
    // Windows 11 still reports version 10.0, so the build number, 22000 or higher, has to tell it
    // apart.
    if (!(major == 10 && minor == 0 && build > 21999)) {
        return false;
    }
    if (!succeeded(host().dwmExtendFrameIntoClientArea(hwnd, -1, -1, -1, -1))) {
        return false;
    }
    compositionData_.attribute = kAccentPolicyAttribute;
    accentPolicy_.accentState = 5;
    bool called = false;
    // A refused backdrop must not be reported as applied.
    if (!callCompositionAttribute(hwnd, &called) || !called) {
        return false;
    }
    // Value and attribute belong together: build 22523 and up sends 2 with kSystemBackdropType,
    // build 22522 and below sends 1 with kMicaSwitch.
    const int32_t value = host().operatingSystemBuild() > 22522 ? 2 : 1;
    const uint32_t attribute = host().operatingSystemBuild() > 22522 ? kSystemBackdropType : kMicaSwitch;
    return succeeded(host().dwmSetWindowAttribute(hwnd, attribute, &value, sizeof(value)));
}

bool VrelWindowEffect::setBlurBehindEffect(WindowHandle hwnd) {
    compositionData_.attribute = kAccentPolicyAttribute;
    accentPolicy_.accentState = 3;
    bool called = false;
    return callCompositionAttribute(hwnd, &called) && called;
}

bool VrelWindowEffect::removeBackgroundEffect(WindowHandle hwnd) {
    // Resets only the accent; frame margins and window attributes set by the other methods stay as
    // they are.
    accentPolicy_.accentState = 0;
    bool called = false;
    return callCompositionAttribute(hwnd, &called) && called;
}

bool VrelWindowEffect::addDwmShadow(WindowHandle hwnd) {
    if (!host().isCompositionEnabled()) {
        return false;
    }
    // The shadow depends on non-client rendering, so the policy is set first, and a refusal
    // returns before the frame is extended.
    const int32_t enabled = 2;
    if (!succeeded(host().dwmSetWindowAttribute(hwnd, kNcRenderingPolicy, &enabled, sizeof(enabled)))) {
        return false;
    }
    return succeeded(host().dwmExtendFrameIntoClientArea(hwnd, -1, -1, -1, -1));
}

bool VrelWindowEffect::extendFrameIntoClientArea(WindowHandle hwnd) {
    if (!host().isCompositionEnabled()) {
        return false;
    }
    return succeeded(host().dwmExtendFrameIntoClientArea(hwnd, -1, -1, -1, -1));
}

long VrelWindowEffect::setRoundedCorners(WindowHandle hwnd) {
    const int32_t round = 2;
    return host().dwmSetWindowAttribute(hwnd, kCornerPreference, &round, sizeof(round));
}

long VrelWindowEffect::enableFrameAnimations(WindowHandle hwnd) {
    auto &windows = platform::window::windowHost();
    const uint32_t previous = windows.getStyle(hwnd);
    windows.setStyle(hwnd, previous | kFrameAnimationBits);
    // Hands back the style from before the change, not a success code.
    return long(previous);
}

uint32_t VrelWindowEffect::removeClassDropShadow(WindowHandle hwnd) {
    // A class style is shared by all windows of the class, so this affects more than the one
    // behind hwnd.
    const uint32_t style = host().getClassStyle(hwnd);
    return host().setClassStyle(hwnd, style & ~platform::window::CS_DROPSHADOW);
}

bool VrelWindowEffect::disableNonClientRendering(WindowHandle hwnd) {
    const int32_t disabled = 1;
    return succeeded(host().dwmSetWindowAttribute(hwnd, kNcRenderingPolicy, &disabled, sizeof(disabled)));
}

intptr_t VrelWindowEffect::startSystemMove(WindowHandle hwnd) {
    // A mouse press leaves the capture with the pressed window, and it has to be given up before
    // the system can run its own move loop.
    host().releaseCapture();
    return host().sendSysCommand(hwnd, kMoveByCaption);
}

} // namespace UiKit
