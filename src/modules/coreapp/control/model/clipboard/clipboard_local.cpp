// Reading and writing the local clipboard in the engine's few fixed ways.
#include <cstring>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "platform/last_error.h"

// One mutex serves the whole process, built on the first call, so it is ready even for code that
// runs during static initialisation. The read, write and clear methods below hold it from before
// the clipboard is opened until after it is closed, so they cannot interleave with one another.
base::Mutex &clipboard_process_mutex() {
    static base::Mutex mutex;
    return mutex;
}

namespace {

// A failed close is only logged: by then the data has been read or written, so the caller's result
// stays as it was.
void close_clipboard(platform::DesktopClipboard &desktop) {
    if (!desktop.close()) {
        LOG_ERROR(LogModule::Clipboard) << "CloseClipboard failed, err" << platform::getLastError();
    }
}

} // namespace

// Returns true only when out holds something. Because out is cleared first, a refused window, a
// failed open, an absent or empty format and an unreadable bitmap all leave it empty and return
// false.
bool Clipboard::get_clipboard_data(platform::Hwnd window, uint32_t format, std::string &out) {
    out.clear();
    base::MutexLock lock(clipboard_process_mutex());
    // The engine reads with its own window only.
    if (window == 0 || window != get_hwnd() || !window_.open_clipboard()) {
        LOG_INFO(LogModule::Clipboard) << "OpenClipboard failed, err:" << platform::getLastError();
        return false;
    }
    bool ok = false;
    std::optional<std::string> data = desktop().getData(format);
    if (data) {
        if (format == platform::kCfBitmap) {
            // A packed device-independent bitmap: a 40-byte header for 32 bits
            // per pixel without compression, then the rows as kept.
            int32_t width = 0;
            int32_t height = 0;
            std::string pixels;
            if (platform::DesktopClipboard::readBitmap(*data, &width, &height, &pixels)) {
                // Only the first 16 bytes are filled below: size at 0, width at 4, height at 8,
                // planes at 12, bits at 14. The other 24 stay zero, which is what marks the bitmap
                // as uncompressed.
                std::string header(40, '\0');
                const uint32_t size = 40;
                const uint16_t planes = 1;
                const uint16_t bits = 32;
                std::memcpy(&header[0], &size, 4);
                std::memcpy(&header[4], &width, 4);
                std::memcpy(&header[8], &height, 4);
                std::memcpy(&header[12], &planes, 2);
                std::memcpy(&header[14], &bits, 2);
                out = header + pixels;
                ok = true;
            }
        } else if (!data->empty()) {
            // Metafiles and memory blocks alike arrive as their bytes.
            out = std::move(*data);
            ok = true;
        }
    }
    // Once the clipboard is open, every outcome above falls through to here; an early return in
    // between would leave it open for the whole desktop.
    close_clipboard(desktop());
    return ok;
}

// Empty text returns before the clipboard is touched, so it does not erase what is there;
// clear_all_formats does that.
void Clipboard::set_clipboard_text(const std::string &text) {
    if (text.empty()) {
        return;
    }
    // The peer's text stays out of the log: only its length is written.
    LOG_DEBUG(LogModule::Clipboard) << "text: " << text.size() << " bytes";
    // Converted before the lock is taken, so the mutex and the clipboard are held only for the
    // transfer.
    const std::u16string wide = towstring(text);
    base::MutexLock lock(clipboard_process_mutex());
    if (!window_.open_clipboard()) {
        LOG_ERROR(LogModule::Clipboard) << "OpenClipboard failed, err:" << platform::getLastError();
        return;
    }
    // Emptying comes first, and the text is set only if that worked. If setting then fails, the
    // old content is already gone.
    if (!desktop().empty()) {
        LOG_ERROR(LogModule::Clipboard) << "EmptyClipboard failed, err:" << platform::getLastError();
    } else if (auto block = copy_data_to_global_mem(wide)) {
        if (!desktop().setData(platform::kCfUnicodeText, std::move(*block))) {
            LOG_ERROR(LogModule::Clipboard) << "SetClipboardData failed with " << platform::getLastError();
        }
    }
    close_clipboard(desktop());
}

std::optional<std::string> Clipboard::copy_data_to_global_mem(std::string bytes) {
    if (bytes.empty()) {
        LOG_ERROR(LogModule::Clipboard) << "no data";
        return std::nullopt;
    }
    LOG_INFO(LogModule::Clipboard) << "Clipboard data received";
    return std::optional<std::string>(std::move(bytes));
}

// Cuts the text at its first NUL and adds a two-byte terminator. For the units a, b, NUL, c the
// cut keeps 2 units and the block is (2 + 1) * 2 = 6 bytes. Without a NUL, find gives npos and
// substr keeps everything. The block is never empty, unlike the input the byte overload refuses.
std::optional<std::string> Clipboard::copy_data_to_global_mem(const std::u16string &text) {
    const std::u16string cut = text.substr(0, text.find(u'\0'));
    std::string block((cut.size() + 1) * 2, '\0');
    std::memcpy(block.data(), cut.data(), cut.size() * 2);
    LOG_INFO(LogModule::Clipboard) << "Clipboard data received";
    return block;
}

void Clipboard::clear_all_formats() {
    base::MutexLock lock(clipboard_process_mutex());
    if (window_.open_clipboard()) {
        desktop().empty();
        desktop().close();
    } else {
        LOG_ERROR(LogModule::Clipboard) << "OpenClipboard failed, err:" << platform::getLastError();
    }
}
