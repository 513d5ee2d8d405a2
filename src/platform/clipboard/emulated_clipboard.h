#pragma once

// The clipboard of one simulated desktop (the DesktopClipboard operations, see
// platform/clipboard/desktop_clipboard.h), kept in this process: nobody outside it sees
// it. Tests drive it as "another application"; offscreen runs use it. The
// process has one (processClipboard); a test may make a second one to stand for
// the peer's machine.
//
//   auto &clip = platform::EmulatedClipboard::processClipboard();
//   if (clip.open(hwnd)) { clip.empty(); clip.setData(platform::kCfUnicodeText, bytes); clip.close(); }
//
// Threading rule: as ClipboardStore (platform/clipboard/clipboard_store.h), which it is.
#include "platform/clipboard/clipboard_store.h"

namespace platform {

class EmulatedClipboard : public ClipboardStore {
public:
    // Each desktop numbers its registered formats from a base of its own, so a
    // format id that crosses from one desktop to another unmapped shows up.
    EmulatedClipboard();

    // The desktop of this process.
    static EmulatedClipboard &processClipboard();
};

} // namespace platform
