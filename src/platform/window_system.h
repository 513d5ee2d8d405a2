#pragma once

// Every window of the program is drawn by the CPU (widgets, style sheets,
// pictures; nothing uses OpenGL). On X11 Qt would still load its GL integration
// and the system's GL driver to choose each window's visual, which cost the first
// window more than all of its own work; without it Qt chooses the visual (ARGB
// for the translucent frame) from the X server's own list.
//
//   int main() { platform::useCpuDrawnWindows(); QApplication app(...); ... }
//
// Process-wide; call it before the QApplication exists. A GL integration the
// user names in QT_XCB_GL_INTEGRATION is kept.
namespace platform {

void useCpuDrawnWindows();

} // namespace platform
