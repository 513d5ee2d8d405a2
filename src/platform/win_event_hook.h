#pragma once

// System-wide window events (SetWinEventHook) and the left mouse button
// (GetAsyncKeyState), as the drag monitor needs them. The events come from a
// source: on X11 a drag source taking the "XdndSelection" reads as a drag
// image window created; elsewhere there is none and installing fails. Tests
// install their own source and button.
//
//   auto hook = platform::setWinEventHook([](uint32_t event, uintptr_t hwnd, int32_t objectId) { ... });
//   ...
//   platform::unhookWinEvent(hook);
//
// Threading rule: GUI thread; callbacks arrive there (out of context).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

inline constexpr uint32_t EVENT_OBJECT_CREATE = 0x8000;
inline constexpr uint32_t EVENT_OBJECT_DESTROY = 0x8001;
inline constexpr int32_t OBJID_WINDOW = 0;
// The class name of the window that shows a dragged image.
inline constexpr char kDragImageClass[] = "SysDragImage";

using WinEventCallback = std::function<void(uint32_t event, uintptr_t hwnd, int32_t objectId)>;

class WinEventSource {
public:
    virtual ~WinEventSource() = default;
    virtual bool install(WinEventCallback callback) = 0;
    virtual void uninstall() = 0;
    virtual std::string className(uintptr_t hwnd) = 0;
};

// A hook handle (0 when none could be installed); one hook at a time.
uintptr_t setWinEventHook(WinEventCallback callback);
bool unhookWinEvent(uintptr_t hook);
// GetClassNameW; empty when the window is unknown.
std::string getClassName(uintptr_t hwnd);
bool isLeftButtonDown();

// Null restores the platform's own.
void setWinEventSource(std::shared_ptr<WinEventSource> source);
void setLeftButtonQuery(std::function<bool()> query);

// The X11 source, when a display with XFixes is reachable (else null).
std::shared_ptr<WinEventSource> createX11DragSource(const char *display = nullptr);
bool x11LeftButtonDown();

} // namespace platform
