#pragma once

// The host's window-manager facilities that the frameless windows ask for:
// per-window style words (GWL_STYLE), system metrics and colours, session
// notifications and the compositor frame extension. Tests replace the
// instance with a recording fake (tests/support/fake_window_host.h).

#include <cstdint>
#include <functional>

namespace platform::window {

using WindowId = uint64_t;

inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr int SM_CXFRAME = 32;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr uint32_t WTS_SESSION_UNLOCK = 8;
// DwmExtendFrameIntoClientArea without a compositor.
inline constexpr long DWM_E_COMPOSITIONDISABLED = static_cast<long>(0x80263001L);

// Receives WTS session changes (WM_WTSSESSION_CHANGE's wParam).
using SessionListener = std::function<void(uint32_t change)>;

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // GetWindowLongW / SetWindowLongW with GWL_STYLE; a window never written reads 0.
    virtual uint32_t getStyle(WindowId window) = 0;
    virtual void setStyle(WindowId window, uint32_t style) = 0;
    virtual int systemMetric(int index) = 0;
    // GetSysColor: 0x00BBGGRR.
    virtual uint32_t sysColor(int index) = 0;
    virtual bool registerSessionNotification(WindowId window, SessionListener listener) = 0;
    virtual void unregisterSessionNotification(WindowId window) = 0;
    // An HRESULT: this host has no compositor.
    virtual long extendFrameIntoClientArea(WindowId window, int left, int right, int top, int bottom) = 0;
};

WindowHost &windowHost();
// Replaces the instance (not owned); null restores the Linux one.
void setWindowHost(WindowHost *host);

} // namespace platform::window
