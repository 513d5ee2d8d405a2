/*
 * Answers the window-composition calls for a host without a compositor: attribute and frame calls
 * fail with fixed codes, while class style words are stored per window and a window move is handed
 * to Qt. Callers reach it through compositionHost(), which prefers an instance set by
 * setCompositionHost over the built-in one.
 */
#include "platform/window_composition.h"

#include <atomic>
#include <map>
#include <mutex>

#include <QGuiApplication>
#include <QWindow>

#include "platform/system_info.h"

namespace platform::window {

namespace {

inline constexpr uintptr_t SC_MOVE_CAPTION = 0xF012;

class LinuxCompositionHost : public CompositionHost {
public:
    bool hasUser32() override { return true; }
    bool hasSetWindowCompositionAttribute() override { return false; }
    int setWindowCompositionAttribute(WindowId, const WindowCompositionAttributeData &) override { return 0; }
    bool isCompositionEnabled() override { return false; }
    long dwmSetWindowAttribute(WindowId, uint32_t, const void *, uint32_t) override { return HRESULT_E_NOTIMPL; }
    long dwmExtendFrameIntoClientArea(WindowId, int, int, int, int) override { return DWM_E_COMPOSITIONDISABLED; }
    uint32_t getClassStyle(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = classStyles_.find(window);
        return it == classStyles_.end() ? 0 : it->second;
    }
    uint32_t setClassStyle(WindowId window, uint32_t style) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A window seen for the first time starts with the word 0: setting 0x00020000 returns 0,
        // and setting 0 after that returns 0x00020000.
        uint32_t &slot = classStyles_[window];
        const uint32_t previous = slot;
        slot = style;
        return previous;
    }
    void releaseCapture() override {
        if (QWindow *grabber = QGuiApplication::focusWindow()) {
            grabber->setMouseGrabEnabled(false);
        }
    }
    intptr_t sendSysCommand(WindowId window, uintptr_t command) override {
        if (command != SC_MOVE_CAPTION) {
            return 0;
        }
        // The window system decides: offscreen and most X11 setups refuse.
        for (QWindow *candidate : QGuiApplication::allWindows()) {
            // handle() is tested first because winId() would create a native window for a QWindow
            // that has none yet.
            if (candidate->handle() && static_cast<WindowId>(candidate->winId()) == window) {
                candidate->startSystemMove();
                break;
            }
        }
        return 0;
    }
    uint32_t operatingSystemBuild() override {
        const auto version = rtlGetVersion();
        return version ? version->build : 0;
    }

private:
    std::mutex mutex_;
    std::map<WindowId, uint32_t> classStyles_;
};

std::atomic<CompositionHost *> g_compositionOverride{nullptr};

LinuxCompositionHost &linuxCompositionHost() {
    static LinuxCompositionHost host;
    return host;
}

} // namespace

CompositionHost &compositionHost() {
    // Loaded once, so the null test and the dereference use the same pointer even if another
    // thread swaps the instance. The caller of setCompositionHost must keep its object alive while
    // it is set.
    CompositionHost *host = g_compositionOverride.load();
    return host ? *host : linuxCompositionHost();
}

void setCompositionHost(CompositionHost *host) {
    g_compositionOverride.store(host);
}

} // namespace platform::window
