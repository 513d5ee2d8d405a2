#pragma once

// The engine's hidden message-only window: it listens for local clipboard
// changes, owns the clipboard while the engine offers the peer's formats (so
// pastes arrive as render requests), hears session changes and carries the
// engine's private message to the engine thread.
//
// Threading rule: created on the engine thread, which alone runs its
// procedure; destroy_window may be called from the stopping thread (the window
// then goes when the engine thread ends, and hwnd() names it until then). The
// desktop delivers its WM_RENDERFORMAT one at a time; one that arrives while a
// render waits for the peer anyway (posted past the desktop) is refused by the
// engine. The process keeps the handles of all its clipboard windows (under
// one lock) to recognise its own clipboard ownership.
#include <atomic>
#include <cstdint>

#include "platform/message_window.h"

class Clipboard;

class ClipboardWindow {
public:
    explicit ClipboardWindow(Clipboard *clipboard) : clipboard_(clipboard) {}
    ClipboardWindow(const ClipboardWindow &) = delete;
    ClipboardWindow &operator=(const ClipboardWindow &) = delete;

    bool create_window();
    void destroy_window();
    bool open_clipboard();
    // Whether this process put the current clipboard contents there.
    bool is_self_owner() const;
    void HandleSessionChange(uint32_t event, uint32_t session_id);
    intptr_t window_proc(platform::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

    platform::Hwnd hwnd() const { return hwnd_.load(); }
    void set_suspended(bool suspended) { suspended_.store(suspended); }
    bool in_remote_session() const { return in_remote_session_.load() != 0; }

    // Raised by an engine around its own OLE clipboard placement.
    static std::atomic<bool> &setting_clipboard_flag();
    // Tests shorten the sleep between open attempts.
    static void set_open_retry_sleep_ms(int ms);

private:
    bool usable() const;
    void on_render_format(uint32_t format);
    void on_clipboard_update(platform::Hwnd hwnd);
    void on_clip_command(uintptr_t code, intptr_t record);
    // The window is gone: its handle and its entry in the process's list go.
    void forget_window(platform::Hwnd hwnd);

    std::atomic<platform::Hwnd> hwnd_{0};
    Clipboard *clipboard_;
    std::atomic<int32_t> in_remote_session_{0};
    std::atomic<bool> suspended_{false};
};
