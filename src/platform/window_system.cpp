#include "platform/window_system.h"

#include <cstdlib>

namespace platform {

void useCpuDrawnWindows() {
    // Only the X11 (xcb) platform reads it; others ignore it.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
}

} // namespace platform
