/*
 * Keeps window styles and session listeners in maps keyed by window, and answers the remaining
 * calls from fields or constants. A style write updates the current style and appends to a
 * history, so a test can check the final style as well as the order and number of writes. Session
 * changes reach the listeners synchronously, on the thread that calls fireSessionChange.
 */
#pragma once

// A window host that tests control: while it lives every platform::window
// call goes to it. It records style writes and can fire session changes.
#include <map>
#include <utility>
#include <vector>

#include "platform/window_host.h"

namespace quillon::test {

class FakeWindowHost : public platform::window::WindowHost {
public:
    FakeWindowHost() { platform::window::setWindowHost(this); }
    ~FakeWindowHost() override { platform::window::setWindowHost(nullptr); }
    FakeWindowHost(const FakeWindowHost &) = delete;
    FakeWindowHost &operator=(const FakeWindowHost &) = delete;

    uint32_t getStyle(platform::window::WindowId window) override { return styles[window]; }
    void setStyle(platform::window::WindowId window, uint32_t style) override {
        styles[window] = style;
        styleWrites.emplace_back(window, style);
    }
    int systemMetric(int index) override { return index == platform::window::SM_CXFRAME ? frameWidth : 0; }
    uint32_t sysColor(int) override { return 0x00646464; }
    bool registerSessionNotification(platform::window::WindowId window,
                                     platform::window::SessionListener listener) override {
        if (!sessionRegistrationWorks) {
            return false;
        }
        // Registering a window again replaces its listener, so a window is called once per change.
        listeners[window] = std::move(listener);
        return true;
    }
    void unregisterSessionNotification(platform::window::WindowId window) override { listeners.erase(window); }
    long extendFrameIntoClientArea(platform::window::WindowId, int, int, int, int) override {
        ++frameExtensions;
        // The attempt is counted, yet the caller is told that composition is disabled.
        return platform::window::DWM_E_COMPOSITIONDISABLED;
    }

    // Delivers a session change to every registered window.
    void fireSessionChange(uint32_t change) {
        // Iterating a copy lets a listener register or unregister windows without invalidating the
        // loop; one removed midway is still called in this round.
        auto copy = listeners;
        for (auto &entry : copy) {
            entry.second(change);
        }
    }

    std::map<platform::window::WindowId, uint32_t> styles;
    std::vector<std::pair<platform::window::WindowId, uint32_t>> styleWrites;
    std::map<platform::window::WindowId, platform::window::SessionListener> listeners;
    int frameWidth = 4;
    bool sessionRegistrationWorks = true;
    int frameExtensions = 0;
};

} // namespace quillon::test
