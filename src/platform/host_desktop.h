#pragma once

// Whether this process runs on a person's desktop, decided in one place: the
// X display its windows are on (none when Qt draws offscreen, the tests' and
// the headless runs' setting), hence which clipboard it uses and whether the
// peer's files can be offered, and where received files a person keeps go;
// and whether the desktop session has a message bus.
//
//   int main() { platform::decideHostAtStartUp(); ... QApplication app(...); ... }
//   const platform::HostDesktop &host = platform::hostDesktop();   // decided once, logged
//   if (host.clipboard == platform::ClipboardBackend::X11Selection) { ... host.x11Display ... }
//
// Threading rule: decideHostDesktop reads the environment afresh on each call
// (tests point it elsewhere per case), and where neither an address nor a
// socket names a session bus it asks the X display, waiting at most two
// seconds for the answer; hostDesktop decides on its first call and keeps
// that answer for the process. Both are safe from any thread.
// decideHostAtStartUp changes the process's environment: main calls it
// before any thread exists (the display's question runs on a thread of its
// own, which has ended before the change).
#include <string>

namespace platform {

enum class ClipboardBackend {
    Emulated,     // an in-process clipboard nobody outside sees
    X11Selection, // the X display's CLIPBOARD selection
};

struct HostDesktop {
    // Qt draws on a display (DISPLAY or WAYLAND_DISPLAY), not offscreen.
    bool personsDesktop = false;
    // The X display (DISPLAY) when Qt draws on a display; empty otherwise.
    std::string x11Display;
    // The X11 selection when there is an X display (XWayland counts); the
    // peer's files are offered on that desktop only.
    ClipboardBackend clipboard = ClipboardBackend::Emulated;
    bool peerFiles = false;
    // Why, in words for the log.
    std::string reason;
    // A D-Bus session bus this process reaches without starting one, found
    // where the D-Bus library looks for one and in its order:
    // DBUS_SESSION_BUS_ADDRESS names one, the user's bus socket is at
    // $XDG_RUNTIME_DIR/bus, or an earlier program autolaunched one on the X
    // display (DISPLAY), which the display tells without starting anything.
    bool sessionBus = false;
    // The address of that autolaunched bus when it is the session's; empty otherwise.
    std::string displayBusAddress;
    // Why there is none, in words for the log; empty when there is one.
    std::string noSessionBusReason;
};

HostDesktop decideHostDesktop();
const HostDesktop &hostDesktop();

// Decides the process's host (what hostDesktop() answers from then on) and
// puts in place what must hold before the first thread. Without a session bus,
// the D-Bus library would start one for whatever first asks (the toolkit's
// D-Bus tray icon and menus, its accessibility bridge) by X11 autolaunch: a
// bus daemon whose only client is this process and which outlives it until
// the display ends. The process's bus address is then set to one the D-Bus
// libraries refuse at once, so that those parts are skipped and the toolkit
// uses what it has without the bus (the X11 tray protocol). With a bus an
// earlier program autolaunched on the display, the address is set to that
// bus's: the library joins it without running its autolaunch, which would
// start a bus of its own should that one end in between. Either address is
// this process's alone: the processes it starts get the one it was given
// (child_environment.h). Not logged here: hostDesktop() logs the decision
// once the log exists.
void decideHostAtStartUp();

} // namespace platform
