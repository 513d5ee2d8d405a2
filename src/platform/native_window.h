#pragma once

// Native window handles for code that hands a window to an outside library:
// an opaque pointer per Qt window, and a check, safe on any thread, that the
// window behind a handle still exists (a task on another thread may run after
// the window was closed).
class QObject;

namespace platform {

using NativeWindow = void *;

// The handle of a window object; registers it so that its destruction is seen.
NativeWindow nativeWindow(QObject *window);
// False for null, for a handle never registered and for a destroyed window.
bool isWindowAlive(NativeWindow window);

} // namespace platform
