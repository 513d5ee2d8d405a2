#include "platform/host_desktop.h"

#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

namespace platform {

namespace {

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

HostDesktop decideHostDesktop() {
    HostDesktop host;
    const std::string display = env("DISPLAY");
    const bool wayland = !env("WAYLAND_DISPLAY").empty();
    const bool offscreen = std::string_view(env("QT_QPA_PLATFORM")).substr(0, 9) == "offscreen";
    host.personsDesktop = (!display.empty() || wayland) && !offscreen;
    if (display.empty() || offscreen) {
        host.reason = display.empty() ? "no X display" : "offscreen";
        return host;
    }
    host.x11Display = display;
    host.clipboard = ClipboardBackend::X11Selection;
    host.peerFiles = true;
    host.reason = "the X display " + display;
    return host;
}

const HostDesktop &hostDesktop() {
    static const HostDesktop host = [] {
        HostDesktop decided = decideHostDesktop();
        // The platform layer sits below the log library; its decisions go to
        // the same default logger in the log's line shape.
        if (auto logger = spdlog::default_logger()) {
            logger->info("[Global] [host_desktop.cpp] [hostDesktop] host: {}, {} clipboard, peer files {}",
                         decided.personsDesktop ? "a person's desktop" : "no desktop session",
                         decided.clipboard == ClipboardBackend::X11Selection ? "X11" : "emulated",
                         decided.peerFiles ? "offered" : "not offered");
        }
        return decided;
    }();
    return host;
}

} // namespace platform
