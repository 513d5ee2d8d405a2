/*
 * Runs the message procedure that ties the desktop clipboard to one engine. Messages enter through
 * window_proc, which passes render requests, clipboard changes and the engine's private commands
 * to handlers; each checks usable before it does the engine's work, so a remote session or a
 * suspension stops that work. Window handles live in two places: hwnd_ for this window, and a
 * process-wide list under a mutex that is_self_owner searches. create_window fills both,
 * open_clipboard needs hwnd_, and WM_DESTROY clears both.
 */
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "biz_common/utils/machine_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "platform/last_error.h"

namespace {

// The handles of every engine window of the process (their ownership of the
// clipboard is this process's own).
base::Mutex g_clipboard_windows_mutex;
// Holds non-zero handles only. is_self_owner looks for the desktop's owner here, so a copy made by
// one engine is not taken for a foreign one by another engine's window.
std::vector<platform::Hwnd> g_clipboard_windows GUARDED_BY(g_clipboard_windows_mutex);
// Atomic because the setter and open_clipboard share it without a lock.
std::atomic<int> g_open_retry_sleep_ms{10};

} // namespace

// One flag serves all engines of the process: while it is up, is_self_owner answers true for every
// window, whoever owns the clipboard.
std::atomic<bool> &ClipboardWindow::setting_clipboard_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void ClipboardWindow::set_open_retry_sleep_ms(int ms) {
    g_open_retry_sleep_ms.store(ms);
}

bool ClipboardWindow::create_window() {
    // The callback captures this, so the object must outlive the window. A message delivered
    // during creation finds hwnd_ still 0, which is why the handlers for creation and destruction
    // use the handle passed to them.
    const platform::Hwnd hwnd =
        platform::createMessageWindow([this](platform::Hwnd h, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
            return window_proc(h, msg, wParam, lParam);
        });
    if (!hwnd) {
        LOG_ERROR(LogModule::Global) << "CreateWindowEx failed with " << platform::getLastError();
    }
    // Listed before the window can take the clipboard: another engine's window
    // that sees it as owner before it is listed would send our own copy back.
    if (hwnd) {
        base::MutexLock lock(g_clipboard_windows_mutex);
        g_clipboard_windows.push_back(hwnd);
    }
    hwnd_.store(hwnd);
    // A failure is only logged and the window stays in use; the remote-session state then rests on
    // the reading taken below.
    if (hwnd && !platform::registerSessionNotification(hwnd)) {
        LOG_ERROR(LogModule::Global) << "Failed to register for session notifications. Error: "
                                     << platform::getLastError();
    }
    // Notifications tell of changes only, so the starting state has to be read once here.
    in_remote_session_.store(isRemoteSession() ? 1 : 0);
    LOG_INFO(LogModule::Global) << "in_remote_session:" << in_remote_session_.load();
    return hwnd != 0;
}

// hwnd_ is read but not cleared, so a second call before WM_DESTROY repeats the steps, while one
// after it returns at once.
void ClipboardWindow::destroy_window() {
    LOG_INFO(LogModule::Global);
    const platform::Hwnd hwnd = hwnd_.load();
    if (!hwnd) {
        return;
    }
    platform::unregisterSessionNotification(hwnd);
    platform::postMessage(hwnd, platform::kWmQuit, 0, 0);
    // Succeeds only on the engine thread; from the stopping thread the window
    // goes when the engine thread ends. Either way the handle is forgotten at
    // its WM_DESTROY, not before: the render-all its end asks for first opens
    // the clipboard with it, or the offer of the peer's formats it cannot
    // serve any more would stay on the desktop.
    platform::destroyWindow(hwnd);
}

// A handle that is not in the list is no error; the erase is simply skipped.
void ClipboardWindow::forget_window(platform::Hwnd hwnd) {
    {
        base::MutexLock lock(g_clipboard_windows_mutex);
        auto it = std::find(g_clipboard_windows.begin(), g_clipboard_windows.end(), hwnd);
        if (it != g_clipboard_windows.end()) {
            g_clipboard_windows.erase(it);
        }
    }
    platform::Hwnd current = hwnd;
    // Cleared only if hwnd_ still names this window: with hwnd_ at 7, forgetting 5 leaves the 7 in
    // place.
    hwnd_.compare_exchange_strong(current, 0);
}

// On true the clipboard is left open, and closing it is the caller's task. Without a window the
// last error is set by hand, so a caller that logs it reports a reason that fits.
bool ClipboardWindow::open_clipboard() {
    const platform::Hwnd hwnd = hwnd_.load();
    if (!hwnd) {
        platform::setLastError(platform::kErrorInvalidWindowHandle);
        return false;
    }
    // Another program may hold the clipboard open for a moment, so opening is tried ten times. The
    // sleep follows each failure, the last one too: at the default 10 ms the caller is blocked for
    // about 100 ms before it gets false.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (clipboard_->desktop().open(hwnd)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(g_open_retry_sleep_ms.load()));
    }
    return false;
}

bool ClipboardWindow::is_self_owner() const {
    // During an OLE placement the owner is a window of OLE's own, which the list does not hold;
    // only the flag tells that the change is ours.
    if (setting_clipboard_flag().load()) {
        return true;
    }
    // Read before the lock is taken, so the mutex is not held during a desktop call. An owner of 0
    // matches nothing, since 0 is never listed.
    const platform::Hwnd owner = clipboard_->desktop().getOwner();
    base::MutexLock lock(g_clipboard_windows_mutex);
    return std::find(g_clipboard_windows.begin(), g_clipboard_windows.end(), owner) != g_clipboard_windows.end();
}

void ClipboardWindow::HandleSessionChange(uint32_t event, uint32_t session_id) {
    LOG_INFO(LogModule::Global) << "event:" << event << ", session id:" << session_id;
    // Events 4 to 8 refresh the state and others, such as 3 or 9, leave it alone. The state is
    // asked for again instead of being derived from the event number.
    if (event >= 4 && event <= 8) {
        in_remote_session_.store(isRemoteSession() ? 1 : 0);
        LOG_INFO(LogModule::Global) << "in_remote_session:" << in_remote_session_.load();
    }
}

bool ClipboardWindow::usable() const {
    return clipboard_ != nullptr && in_remote_session_.load() == 0 && !suspended_.load();
}

intptr_t ClipboardWindow::window_proc(platform::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
    case platform::kWmCreate:
        LOG_INFO(LogModule::Global) << "WM_CREATE";
        // Without the listener no WM_CLIPBOARDUPDATE arrives and local copies go unnoticed; the
        // window is kept all the same, so that it can still serve render requests.
        if (clipboard_->desktop().addFormatListener(hwnd)) {
            LOG_INFO(LogModule::Global) << "Add clipboard format listener success";
        } else {
            LOG_ERROR(LogModule::Global) << "Failed to add clipboard format listener, err=" << platform::getLastError();
        }
        return 0;
    case platform::kWmDestroy:
        forget_window(hwnd);
        return 0;
    case platform::kWmClose:
        LOG_INFO(LogModule::Global) << "WM_CLOSE";
        clipboard_->desktop().removeFormatListener(hwnd);
        return 0;
    case platform::kWmWtsSessionChange:
        HandleSessionChange(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
        return 0;
    case platform::kWmRenderFormat:
        on_render_format(static_cast<uint32_t>(wParam));
        return 0;
    case platform::kWmRenderAllFormats:
        LOG_DEBUG(LogModule::Global) << "WM_RENDERALLFORMATS";
        // Nothing is rendered for the formats still promised: the offer is withdrawn instead.
        if (usable()) {
            clipboard_->clear_all_formats();
        }
        return 0;
    case platform::kWmClipboardUpdate:
        on_clipboard_update(hwnd);
        return 0;
    case Clipboard::WM_CLIP_COMMAND:
        on_clip_command(wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

void ClipboardWindow::on_render_format(uint32_t format) {
    LOG_DEBUG(LogModule::Global) << "WM_RENDERFORMAT";
    if (!usable()) {
        LOG_ERROR(LogModule::Global) << "clipboard is null or in remote session";
        return;
    }
    // Without a value nothing is set, and the reader finds no data for this format.
    if (std::optional<std::string> data = clipboard_->render_peer_format(format)) {
        // The reader holds the clipboard open while the owner renders.
        if (!clipboard_->desktop().setData(format, std::move(*data))) {
            LOG_ERROR(LogModule::Global) << "SetClipboardData failed with " << platform::getLastError();
        }
    }
}

// Offers a local copy to the peer unless one of the checks finds that the contents came from this
// process. Each early return leaves the rendered data alone and sends nothing.
void ClipboardWindow::on_clipboard_update(platform::Hwnd hwnd) {
    LOG_DEBUG(LogModule::Global) << "WM_CLIPBOARDUPDATE";
    if (is_self_owner()) {
        LOG_DEBUG(LogModule::Global) << "self-owner, skip";
        return;
    }
    if (!usable()) {
        return;
    }
    // The owner is read afresh, which also catches this window having taken the clipboard since
    // the first check.
    if (clipboard_->desktop().getOwner() == hwnd) {
        return;
    }
    // The placement flag may be down again by the time this message is handled, with OLE's window
    // still the owner, so the data object itself is asked about.
    if (clipboard_->is_own_data_object_current()) {
        return;
    }
    if (clipboard_->desktop().foreignOfferRepeatsOwn()) {
        // A clipboard manager took this program's copy: the peer it came
        // from holds it, and a copy it did not make must not come back to it.
        LOG_INFO(LogModule::Global) << "another program took the clipboard with this program's copy; not offered";
        return;
    }
    // Only another program's new copy gets here. Data rendered earlier is dropped before the peer
    // hears of the new formats.
    clipboard_->free_rendered_data();
    clipboard_->send_format_list();
    clipboard_->on_clipboard_update();
}

// The record is a raw pointer carried in a message parameter, and this method owns it from here
// on. The code alone decides the type it is cast to, so sender and receiver must agree on the
// pairing.
void ClipboardWindow::on_clip_command(uintptr_t code, intptr_t record) {
    if (!usable()) {
        // Nothing runs, but every record is released, and a requester that
        // waits on a stream command is answered instead of waiting for ever.
        if (code == Clipboard::CLIP_SET_FILE_DATA) {
            delete reinterpret_cast<ClipDragDropAction *>(record);
        } else if (code == Clipboard::CLIP_AUTO_SAVE_FILES) {
            delete reinterpret_cast<std::u16string *>(record);
        } else if ((code == Clipboard::CLIP_GET_FILE_STREAM || code == Clipboard::CLIP_GET_FILE_STREAM_DATA) &&
                   record != 0) {
            std::unique_ptr<ClipStreamCommand> command(reinterpret_cast<ClipStreamCommand *>(record));
            command->refuse();
        }
        return;
    }
    switch (code) {
    case Clipboard::CLIP_SET_FILE_DATA: {
        std::unique_ptr<ClipDragDropAction> action(reinterpret_cast<ClipDragDropAction *>(record));
        LOG_DEBUG(LogModule::Global) << "set clipboard data";
        // Done before the record is looked at: a command with a null record still places the data
        // object.
        clipboard_->create_and_set_data_obj();
        if (!action) {
            return;
        }
        action->mark_placed();
        // A drop wins when both flags are set; the auto-save is then not started.
        if (action->is_ole_drop) {
            LOG_INFO(LogModule::Global) << "ole_drop requested, sending IPC drag-drop paste"
                                        << " screen_id=" << action->screen_id << " x=" << action->target_x
                                        << " y=" << action->target_y;
            clipboard_->send_drag_drop_paste_ipc(action->screen_id, action->target_x, action->target_y);
        } else if (action->is_auto_save) {
            // The action is freed when this case ends, so the path moves to a string of its own
            // that can travel with the posted message. An empty path is posted too; only the log
            // line is left out.
            auto *path = new std::u16string(std::move(action->dest_path));
            if (!path->empty()) {
                LOG_INFO(LogModule::Global) << "auto-save requested, posting CLIP_AUTO_SAVE_FILES";
            }
            // After a successful post the CLIP_AUTO_SAVE_FILES case takes the path over; after a
            // failed one it is freed right here.
            if (!platform::postMessage(hwnd_.load(), Clipboard::WM_CLIP_COMMAND, Clipboard::CLIP_AUTO_SAVE_FILES,
                                       reinterpret_cast<intptr_t>(path), [path] { delete path; })) {
                delete path;
            }
        }
        return;
    }
    case Clipboard::CLIP_GET_FILE_STREAM:
    case Clipboard::CLIP_GET_FILE_STREAM_DATA:
        if (record != 0) {
            std::unique_ptr<ClipStreamCommand> command(reinterpret_cast<ClipStreamCommand *>(record));
            // The command is freed as soon as run returns, so nothing may keep a pointer to it.
            command->run(*clipboard_);
        }
        return;
    case Clipboard::CLIP_AUTO_SAVE_FILES: {
        std::u16string path;
        if (record != 0) {
            std::unique_ptr<std::u16string> owned(reinterpret_cast<std::u16string *>(record));
            path = std::move(*owned);
        }
        // Also called with an empty path, when the record was null or held an empty string.
        clipboard_->perform_auto_save_files(path);
        return;
    }
    default:
        return;
    }
}
