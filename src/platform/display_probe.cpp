#include "platform/display_probe.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <X11/Xlib.h>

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

bool x11Reachable(std::string &why) {
    const std::string display = env("DISPLAY");
    if (display.empty()) {
        why = "no display: DISPLAY is not set";
        return false;
    }
    Display *connection = XOpenDisplay(display.c_str());
    if (!connection) {
        why = "no display: cannot open the X display \"" + display + "\"";
        return false;
    }
    XCloseDisplay(connection);
    return true;
}

} // namespace

bool windowSystemReachable(std::string &why) {
    std::vector<std::string> names = platformNames(env("QT_QPA_PLATFORM"));
    if (names.empty()) {
        names.push_back("xcb");
    }
    std::string first;
    for (const std::string &name : names) {
        std::string reason;
        if (name == "xcb") {
            if (x11Reachable(reason)) {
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
