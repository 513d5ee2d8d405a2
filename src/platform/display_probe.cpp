#include "platform/display_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <sys/stat.h>

namespace platform {

namespace {

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// "xcb:option=1;wayland" -> {"xcb", "wayland"}: the names without their options.
std::vector<std::string> platformNames(const std::string &list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        std::string entry = list.substr(start, end - start);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) {
            names.push_back(entry);
        }
        start = end + 1;
    }
    return names;
}

// A display whose server is resetting (its last client has just left)
// refuses connections for a moment: one that has its socket is asked again
// for a short while before it counts as unreachable.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectRetryGap = std::chrono::milliseconds(50);

// ":1", ":1.0", "unix:1" name the local socket of display 1; remote displays have none.
std::string localSocketOf(const std::string &display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        return "";
    }
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") {
        return "";
    }
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return "";
    }
    return "/tmp/.X11-unix/X" + number;
}

bool x11Reachable(std::string &why, void *&connection) {
    const std::string display = env("DISPLAY");
    if (display.empty()) {
        why = "no display: DISPLAY is not set";
        return false;
    }
    const std::string socket = localSocketOf(display);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        connection = XOpenDisplay(display.c_str());
        if (connection) {
            return true;
        }
        struct stat info {};
        if (socket.empty() || ::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            break;
        }
        std::this_thread::sleep_for(kConnectRetryGap);
    }
    why = "no display: cannot open the X display \"" + display + "\"";
    return false;
}

} // namespace

DisplayHold::~DisplayHold() {
    release();
}

void DisplayHold::release() {
    if (display_) {
        XCloseDisplay(static_cast<Display *>(display_));
        display_ = nullptr;
    }
}

bool windowSystemReachable(std::string &why, DisplayHold &hold) {
    hold.release();
    std::vector<std::string> names = platformNames(env("QT_QPA_PLATFORM"));
    if (names.empty()) {
        names.push_back("xcb");
    }
    std::string first;
    for (const std::string &name : names) {
        std::string reason;
        if (name == "xcb") {
            if (x11Reachable(reason, hold.display_)) {
                return true;
            }
        } else if (std::string_view(name).substr(0, 7) == "wayland") {
            if (!env("WAYLAND_DISPLAY").empty()) {
                return true;
            }
            reason = "no display: WAYLAND_DISPLAY is not set";
        } else {
            // offscreen, minimal, vnc and the framebuffer platforms need no desktop.
            return true;
        }
        if (first.empty()) {
            first = reason;
        }
    }
    why = first;
    return false;
}

} // namespace platform
