/*
 * Remembers style words per window in a mutex-guarded map and gives fixed replies for metrics,
 * colours, session notifications and frame extension. Callers go through windowHost(), which
 * prefers the instance handed to setWindowHost() and otherwise uses one process-wide default,
 * built on first use. The replacement is held as a bare pointer, so it must outlive its use.
 */
#include "platform/window_host.h"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::window {

namespace {

// Windows 10 answers at 96 DPI.
constexpr int kFrameWidth = 4;
constexpr uint32_t kWindowFrameColour = 0x00646464;

class LinuxWindowHost : public WindowHost {
public:
    uint32_t getStyle(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = styles_.find(window);
        // Looked up with find, so reading an unknown window adds no entry.
        return it == styles_.end() ? 0 : it->second;
    }
    void setStyle(WindowId window, uint32_t style) override {
        std::lock_guard<std::mutex> lock(mutex_);
        styles_[window] = style;
    }
    int systemMetric(int index) override { return index == SM_CXFRAME ? kFrameWidth : 0; }
    uint32_t sysColor(int index) override { return index == COLOR_WINDOWFRAME ? kWindowFrameColour : 0; }
    // Nothing locks or unlocks a session here: registration succeeds and never fires.
    bool registerSessionNotification(WindowId, SessionListener) override { return true; }
    void unregisterSessionNotification(WindowId) override {}
    long extendFrameIntoClientArea(WindowId, int, int, int, int) override { return DWM_E_COMPOSITIONDISABLED; }

private:
    std::mutex mutex_;
    std::map<WindowId, uint32_t> styles_;
};

LinuxWindowHost &linuxWindowHost() {
    static LinuxWindowHost host;
    return host;
}

std::atomic<WindowHost *> g_windowHostOverride{nullptr};

} // namespace

WindowHost &windowHost() {
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread swaps it.
    WindowHost *host = g_windowHostOverride.load();
    return host ? *host : linuxWindowHost();
}

void setWindowHost(WindowHost *host) {
    g_windowHostOverride.store(host);
}

} // namespace platform::window
