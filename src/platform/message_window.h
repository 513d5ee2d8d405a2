#pragma once

// Message-only windows on Qt threads: a window is a handle whose procedure runs
// on the thread that created it, reached by posted or sent messages. They carry
// the clipboard's notifications (format updates, render requests, session
// changes) and the private messages a component posts to its own thread.
//
//   // on a thread that runs a Qt event loop (QThread::exec or a pumping wait):
//   platform::Hwnd hwnd = platform::createMessageWindow(
//       [](platform::Hwnd, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t { ... return 0; });
//   platform::postMessage(hwnd, kMyMessage, 1, 0);   // from any thread
//
// Threading rule: the procedure runs only on the creating thread, and only
// while that thread processes Qt events (its event loop or msgWaitForMultipleObjects).
// The table of windows, session listeners and destroy observers is shared by
// every thread under one lock, never held while a procedure or observer runs.
// A message that can no longer be delivered (the window or its thread is gone)
// is handed to the poster's discard function, so records passed in lParam are freed.
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/wait_objects.h"

namespace platform {

using Hwnd = uintptr_t; // 0 is no window

inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmWtsSessionChange = 0x02B1;
inline constexpr uint32_t kWmRenderFormat = 0x0305;
inline constexpr uint32_t kWmRenderAllFormats = 0x0306;
inline constexpr uint32_t kWmDestroyClipboard = 0x0307;
inline constexpr uint32_t kWmClipboardUpdate = 0x031D;
inline constexpr uint32_t kWmUser = 0x0400;

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrorClipboardNotOpen = 1418;

using WindowProc = std::function<intptr_t(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// Creates the window on the calling thread; WM_CREATE reaches the procedure
// inside this call. Returns 0 (and sets the last error) when the thread has no
// Qt event dispatcher or window creation was made to fail.
Hwnd createMessageWindow(WindowProc proc);
// Only the creating thread can destroy a window; elsewhere false with
// ERROR_ACCESS_DENIED. Destruction first lets the clipboard observers act
// (an owner renders or withdraws its delayed formats) and then WM_DESTROY.
bool destroyWindow(Hwnd hwnd);
// Destroys every window the calling thread still owns (a thread about to end).
void destroyThreadWindows();
bool isWindow(Hwnd hwnd);

// Queues a message for the window's thread. False with ERROR_INVALID_WINDOW_HANDLE
// when the window does not exist; then discard is not called (the poster still
// owns what it passed). When the message is dropped later because the window
// went away first, discard runs on whichever thread drops it.
bool postMessage(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam, std::function<void()> discard = nullptr);
// Runs the procedure on the window's thread and returns its result; directly
// when called there. 0 when the window is gone before it could run.
intptr_t sendMessage(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Waits until one of the objects is signalled while delivering the calling
// thread's messages (a nested event loop woken by the objects' descriptors).
// Returns kWaitObject0 + index of the first signalled one, or kWaitTimeout once
// timeoutMs passed; nothing is consumed, so manual-reset events stay signalled.
uint32_t msgWaitForMultipleObjects(Waitable *const *objects, uint32_t count, uint32_t timeoutMs = kInfinite);

// Session-change notifications (WM_WTSSESSION_CHANGE with the event code in
// wParam and the session id in lParam). The simulated host has no sessions of
// its own: tests fire the changes.
bool registerSessionNotification(Hwnd hwnd);
void unregisterSessionNotification(Hwnd hwnd);
void fireSessionChange(uint32_t eventCode, uint32_t sessionId);

// Events of components that must report a failed creation: tests make the next
// n creations fail.
std::unique_ptr<WaitEvent> createManualResetEvent();
void failNextEventCreations(int count);

// Observers told (on the destroying thread) right before a window goes away.
// Removal waits for calls of the observer in progress on other threads (not
// for one on the calling thread: an observer may remove itself), so what the
// observer captures, `this` included, may be freed once it returns.
using WindowDestroyObserver = std::function<void(Hwnd)>;
int addWindowDestroyObserver(WindowDestroyObserver observer);
void removeWindowDestroyObserver(int id);

// The thread whose messages the window receives; a default id once it is gone.
std::thread::id windowThread(Hwnd hwnd);

} // namespace platform
