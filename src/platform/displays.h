#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

DisplaySource &displays();
// Replaces the source (not owned); null restores the QScreen one.
void setDisplaySource(DisplaySource *source);

} // namespace platform
