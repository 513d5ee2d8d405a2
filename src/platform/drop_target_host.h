#pragma once

// RegisterDragDrop and RevokeDragDrop for Qt windows: drag events that reach
// the window drive its drop target. The drag's local files, in order, are its
// CF_HDROP list, read from its "text/uri-list" by the same rules as the
// clipboard's file lists (platform/clipboard/file_uris.h: a URI they refuse
// is left out and logged); the effect the target answers accepts (copy) or
// ignores the event.
//
//   platform::registerDragDrop(platform::nativeWindow(widget), target);   // one reference held
//   ...
//   platform::revokeDragDrop(platform::nativeWindow(widget));
//
// GUI thread only: the target is called there, one event at a time.
#include "platform/native_window.h"
#include "platform/ole.h"

class QMimeData;

namespace platform {

inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100u);
inline constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101u);
inline constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102u);

HRESULT registerDragDrop(NativeWindow window, IDropTarget *target);
HRESULT revokeDragDrop(NativeWindow window);

// The data object a drag of these MIME data offers (for tests that play the shell).
IDataObject *createMimeDataObject(const QMimeData *mime);

} // namespace platform
