#pragma once

// The one place that decides which desktop's clipboard the process uses.
//
//   platform::DesktopClipboard &clip = platform::desktopClipboard();
//
// The X11 desktop's (its CLIPBOARD selection) when the host has an X display
// (platform/host_desktop.h: Xvfb counts, and XWayland on a Wayland desktop,
// but not Qt told to run offscreen), with the peer's files offered through
// their own owner; the emulated in-process clipboard otherwise, or when the
// display cannot be opened. Decided on the first call, logged, and kept until
// the process ends, when the X11 desktop refuses what other programs still
// wait for and ends its threads before the statics they use are destroyed.
//
// Threading rule: safe from any thread; the first call decides (and opens the
// display) while the others wait for it.
#include "platform/clipboard/desktop_clipboard.h"

namespace platform {

DesktopClipboard &desktopClipboard();

} // namespace platform
