#pragma once

// Whether the window system Qt is about to use can be reached, asked before the
// application object exists: without one Qt aborts the process with its own
// text, where the program should say so in one line and end with a status.
//
//   std::string why;
//   if (!platform::windowSystemReachable(why)) { std::cerr << why << '\n'; return 1; }
//
// Reads the environment (QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY); any thread.
#include <string>

namespace platform {

// True when one of the platforms QT_QPA_PLATFORM names (Qt's default, the X11
// one, when unset) can draw: a platform that needs no display always can, the
// X11 one when the display named by DISPLAY accepts a connection, the Wayland
// one when WAYLAND_DISPLAY names a compositor. Otherwise false with the reason.
bool windowSystemReachable(std::string &why);

} // namespace platform
