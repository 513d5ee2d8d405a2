#include "platform/host_desktop.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/child_environment.h"
#include "platform/display_session_bus.h"

namespace platform {

namespace {

// An address of a transport no D-Bus library has: connecting fails at once,
// and nothing falls back to autolaunching a bus.
constexpr char kNoSessionBusAddress[] = "disabled:";
constexpr char kBusAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The user's bus socket as libdbus looks for it: $XDG_RUNTIME_DIR/bus, a
// socket (links followed) owned by this user.
bool userBusSocketIn(const std::string &runtimeDir) {
    if (runtimeDir.empty()) {
        return false;
    }
    struct stat st {};
    const std::string path = runtimeDir + "/bus";
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

void decideSessionBus(HostDesktop &host) {
    // An empty address counts as none, as the D-Bus library reads it.
    const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
    if (address == kNoSessionBusAddress) {
        host.noSessionBusReason = std::string("the bus address is ") + kNoSessionBusAddress;
        return;
    }
    if (!address.empty()) {
        host.sessionBus = true;
        return;
    }
    const std::string runtimeDir = env("XDG_RUNTIME_DIR");
    if (userBusSocketIn(runtimeDir)) {
        host.sessionBus = true;
        return;
    }
    // The D-Bus library's autolaunch would look on the display next.
    const std::string display = env("DISPLAY");
    std::string onDisplay = "DISPLAY unset";
    if (!display.empty()) {
        DisplaySessionBus bus = findDisplaySessionBus(display);
        if (!bus.address.empty()) {
            host.sessionBus = true;
            host.displayBusAddress = std::move(bus.address);
            return;
        }
        onDisplay = std::move(bus.why);
    }
    host.noSessionBusReason = "DBUS_SESSION_BUS_ADDRESS unset, " +
                              (runtimeDir.empty() ? std::string("XDG_RUNTIME_DIR unset")
                                                  : "no bus socket of this user at " + runtimeDir + "/bus") +
                              " and " + onDisplay;
}

struct Decided {
    HostDesktop host;
    bool busKeptFromStarting = false;
};

// The process's one decision, made by its first caller.
const Decided &decided(bool atStartUp) {
    static const Decided once = [atStartUp] {
        Decided d;
        d.host = decideHostDesktop();
        // Before any thread: setenv races every getenv of another thread.
        if (atStartUp && !d.host.sessionBus) {
            setForThisProcessOnly(kBusAddressVariable, kNoSessionBusAddress);
            d.busKeptFromStarting = true;
        } else if (atStartUp && !d.host.displayBusAddress.empty()) {
            setForThisProcessOnly(kBusAddressVariable, d.host.displayBusAddress);
        }
        return d;
    }();
    return once;
}

} // namespace

HostDesktop decideHostDesktop() {
    HostDesktop host;
    decideSessionBus(host);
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

void decideHostAtStartUp() {
    decided(true);
}

const HostDesktop &hostDesktop() {
    const Decided &d = decided(false);
    static std::once_flag logged;
    std::call_once(logged, [&d] {
        // The platform layer sits below the log library; its decisions go to
        // the same default logger in the log's line shape.
        auto logger = spdlog::default_logger();
        if (!logger) {
            return;
        }
        const HostDesktop &host = d.host;
        logger->info("[Global] [host_desktop.cpp] [hostDesktop] host: {}, {} clipboard, peer files {}",
                     host.personsDesktop ? "a person's desktop" : "no desktop session",
                     host.clipboard == ClipboardBackend::X11Selection ? "X11" : "emulated",
                     host.peerFiles ? "offered" : "not offered");
        if (!host.displayBusAddress.empty()) {
            logger->info("[Global] [host_desktop.cpp] [hostDesktop] session bus: the one autolaunched earlier on the "
                         "X display {}, joined at {} without starting one",
                         env("DISPLAY"), host.displayBusAddress);
        }
        if (d.busKeptFromStarting) {
            logger->info("[Global] [host_desktop.cpp] [hostDesktop] no session bus ({}): none is started, and what "
                         "would use one (the D-Bus tray icon and menus, the accessibility bridge) is skipped",
                         host.noSessionBusReason);
        }
    });
    return d.host;
}

} // namespace platform
