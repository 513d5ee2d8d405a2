#pragma once

// Whether this process runs on a person's desktop, decided in one place: the
// X display its windows are on (none when Qt draws offscreen, the tests' and
// the headless runs' setting), hence which clipboard it uses and whether the
// peer's files can be offered, and where received files a person keeps go.
//
//   const platform::HostDesktop &host = platform::hostDesktop();   // decided once, logged
//   if (host.clipboard == platform::ClipboardBackend::X11Selection) { ... host.x11Display ... }
//
// Threading rule: decideHostDesktop reads the environment afresh on each call
// (tests point it elsewhere per case); hostDesktop decides on its first call
// and keeps that answer for the process. Both are safe from any thread.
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
};

HostDesktop decideHostDesktop();
const HostDesktop &hostDesktop();

} // namespace platform
