#pragma once

// The one place that decides which desktop's clipboard the process uses.
//
//   platform::DesktopClipboard &clip = platform::desktopClipboard();
//
// The X11 desktop's (its CLIPBOARD selection) when the process has an X display
// (Xvfb counts, and XWayland on a Wayland desktop) and Qt is not told to run
// offscreen; the emulated in-process clipboard otherwise, or when the display
// cannot be opened. Decided on the first call, logged, and kept until the
// process ends, when the X11 desktop refuses what other programs still wait for.
#include "platform/desktop_clipboard.h"

namespace platform {

DesktopClipboard &desktopClipboard();

} // namespace platform
