#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/native_window.h"

namespace platform {

// One display device as the host enumerates them (EnumDisplayDevices with its
// current mode from EnumDisplaySettingsEx).
struct DisplayDevice {
    std::u16string description;
    bool attachedToDesktop = false;
    bool primary = false;
    bool modeAvailable = false; // the current mode could be read
    uint32_t frequency = 0;     // Hz; 0 or 1 mean the hardware default
    int width = 0;
    int height = 0;
};

// The displays, in the system's order. The Linux source reads QScreen (empty
// without a QGuiApplication); tests use tests/support/fake_system.h.
class DisplaySource {
public:
    virtual ~DisplaySource() = default;
    virtual std::vector<DisplayDevice> devices() = 0;
    // Position in devices() of the display a window is on (the nearest one when
    // it straddles or sits off-screen), -1 for a window that is gone or unknown.
    virtual int displayOfWindow(NativeWindow window) {
        (void)window;
        return -1;
    }
};

DisplaySource &displays();
// Replaces the source (not owned); null restores the QScreen one.
void setDisplaySource(DisplaySource *source);

// The display a window is on, with its current mode (MonitorFromWindow with
// the nearest default, then EnumDisplaySettingsEx on that monitor). False, "no
// mode", when the window is unknown or the mode of its display cannot be read.
bool windowDisplayMode(NativeWindow window, DisplayDevice &out);

} // namespace platform
