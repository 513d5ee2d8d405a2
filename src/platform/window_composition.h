#pragma once

// The host's window-composition facilities that the kit's window effects ask
// for: the accent policy entry point of user32, the compositor's window
// attributes and frame extension, per-window class style words (GCL_STYLE),
// and the system's window-move loop. This host has no compositor: the entry
// point is missing, composition is off and the compositor calls fail; class
// style words are kept per window like the window style words of
// window_host.h. Tests replace the instance with a recording fake
// (tests/support/fake_window_composition.h).

#include <cstddef>
#include <cstdint>

#include "platform/window_host.h"

namespace platform::window {

// SetWindowCompositionAttribute's data block, field for field.
struct AccentPolicy {
    int32_t accentState = 0;
    int32_t accentFlags = 0;
    uint32_t gradientColor = 0;
    int32_t animationId = 0;
};
static_assert(sizeof(AccentPolicy) == 16, "the entry point reads 16 bytes");

struct WindowCompositionAttributeData {
    int32_t attribute = 0;
    void *data = nullptr;
    size_t dataSize = 0;
};

inline constexpr uint32_t CS_DROPSHADOW = 0x00020000;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
// DwmSetWindowAttribute without a compositor. HRESULTs are 32-bit: a failure
// is negative once the value is read as int32_t.
inline constexpr long HRESULT_E_NOTIMPL = static_cast<int32_t>(0x80004001u);

class CompositionHost {
public:
    virtual ~CompositionHost() = default;
    // GetModuleHandleW(L"user32.dll") succeeded.
    virtual bool hasUser32() = 0;
    // GetProcAddress(user32, "SetWindowCompositionAttribute") found it.
    virtual bool hasSetWindowCompositionAttribute() = 0;
    // The entry point's BOOL.
    virtual int setWindowCompositionAttribute(WindowId window, const WindowCompositionAttributeData &data) = 0;
    virtual bool isCompositionEnabled() = 0;
    // HRESULTs (only the low 32 bits count).
    virtual long dwmSetWindowAttribute(WindowId window, uint32_t attribute, const void *value, uint32_t size) = 0;
    virtual long dwmExtendFrameIntoClientArea(WindowId window, int left, int right, int top, int bottom) = 0;
    // GetClassLongW / SetClassLongW with GCL_STYLE; the setter returns the previous word.
    virtual uint32_t getClassStyle(WindowId window) = 0;
    virtual uint32_t setClassStyle(WindowId window, uint32_t style) = 0;
    virtual void releaseCapture() = 0;
    // SendMessageW(window, WM_SYSCOMMAND, command, 0).
    virtual intptr_t sendSysCommand(WindowId window, uintptr_t command) = 0;
    // Build number of the running system as the Qt version query reports it.
    virtual uint32_t operatingSystemBuild() = 0;
};

CompositionHost &compositionHost();
// Replaces the instance (not owned); null restores this host's own.
void setCompositionHost(CompositionHost *host);

} // namespace platform::window
