#include "platform/clipboard/emulated_clipboard.h"

#include <atomic>

namespace platform {

namespace {

std::atomic<uint32_t> g_desktops{0};

} // namespace

EmulatedClipboard::EmulatedClipboard() : ClipboardStore(kFirstRegisteredFormat + 0x100 * (g_desktops++ % 16)) {}

EmulatedClipboard &EmulatedClipboard::processClipboard() {
    static EmulatedClipboard *clipboard = new EmulatedClipboard; // windows may go after static destruction
    return *clipboard;
}

} // namespace platform
