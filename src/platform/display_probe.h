#pragma once

// Whether the window system Qt is about to use can be reached, asked before the
// application object exists: without one Qt aborts the process with its own
// text, where the program should say so in one line and end with a status.
//
//   platform::DisplayHold hold;
//   std::string why;
//   if (!platform::windowSystemReachable(why, hold)) { std::cerr << why << '\n'; return 1; }
//   QApplication app(argc, argv);
//   hold.release();   // Qt's own connection keeps the display now
//
// An X server resets when its last client leaves, and refuses connections
// while it does: a probe that closed its connection at once would make the
// display it found unreachable to Qt a moment later whenever the program is
// its only client. The probe's connection is therefore kept in the hold until
// Qt has its own.
//
// Reads the environment (QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY); any
// thread. A hold belongs to one thread.
#include <string>

namespace platform {

// The probe's open connection to an X display, closed by release() or with the object.
class DisplayHold {
public:
    DisplayHold() = default;
    ~DisplayHold();
    DisplayHold(const DisplayHold &) = delete;
    DisplayHold &operator=(const DisplayHold &) = delete;

    bool holds() const { return display_ != nullptr; }
    void release();

private:
    friend bool windowSystemReachable(std::string &why, DisplayHold &hold);
    void *display_ = nullptr; // Xlib's Display
};

// True when one of the platforms QT_QPA_PLATFORM names (Qt's default, the X11
// one, when unset) can draw: a platform that needs no display always can, the
// X11 one when the display named by DISPLAY accepts a connection (which then
// stays open in hold), the Wayland one when WAYLAND_DISPLAY names a compositor.
// Otherwise false with the reason.
bool windowSystemReachable(std::string &why, DisplayHold &hold);

} // namespace platform
