#pragma once

// The clipboard of one simulated desktop: formats by id and by registered
// name, an opener and an owner, delayed rendering by the owner's window, and
// format listeners. The process has one (processClipboard); a test may make a
// second one to stand for the peer's machine.
//
//   auto &clip = platform::EmulatedClipboard::processClipboard();
//   if (clip.open(hwnd)) {
//       clip.empty();
//       clip.setData(platform::kCfUnicodeText, bytes);   // or std::nullopt: rendered on demand
//       clip.close();
//   }
//
// Threading rule: every operation is safe from any thread. A delayed format is
// rendered by sending WM_RENDERFORMAT to its owner's window, so the reading
// thread waits until the owner's thread has rendered, as another process would.
// No lock of the clipboard is held while the owner renders.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/message_window.h"

namespace platform {

class IDataObject;

inline constexpr uint32_t kCfText = 1;
inline constexpr uint32_t kCfBitmap = 2;
inline constexpr uint32_t kCfDib = 8;
inline constexpr uint32_t kCfUnicodeText = 13;
inline constexpr uint32_t kCfEnhMetaFile = 14;
inline constexpr uint32_t kCfHdrop = 15;
inline constexpr uint32_t kCfDspEnhMetaFile = 0x8E;
inline constexpr uint32_t kFirstRegisteredFormat = 0xC000;

class EmulatedClipboard {
public:
    EmulatedClipboard();
    ~EmulatedClipboard();
    EmulatedClipboard(const EmulatedClipboard &) = delete;
    EmulatedClipboard &operator=(const EmulatedClipboard &) = delete;

    // The desktop of this process.
    static EmulatedClipboard &processClipboard();

    // OpenClipboard: false with ERROR_ACCESS_DENIED while another window holds it.
    bool open(Hwnd opener);
    // CloseClipboard: false with ERROR_CLIPBOARD_NOT_OPEN when not open. Listeners
    // hear of a change (WM_CLIPBOARDUPDATE, posted) when the session changed something.
    bool close();
    // EmptyClipboard: the opener becomes the owner; every format goes.
    bool empty();
    // SetClipboardData: data, or std::nullopt for a format its owner renders on
    // demand. Allowed while the clipboard is open (a render runs while the
    // reader holds it open).
    bool setData(uint32_t format, std::optional<std::string> data);
    // GetClipboardData, while open: the bytes, rendering delayed formats and
    // synthesising CF_TEXT from CF_UNICODETEXT and back (UTF-8 is the ANSI code
    // page here). std::nullopt when absent or not rendered.
    std::optional<std::string> getData(uint32_t format);
    bool isFormatAvailable(uint32_t format) const;
    // EnumClipboardFormats: in the order set, synthesised text formats last.
    std::vector<uint32_t> enumFormats() const;
    Hwnd getOwner() const;
    uint32_t sequenceNumber() const;

    // RegisterClipboardFormat: names compare without regard to ASCII case.
    uint32_t registerFormat(const std::string &name);
    // GetClipboardFormatName: empty for predefined and unknown ids.
    std::string formatName(uint32_t format) const;

    // The OLE slot (see platform/ole.h): the object takes the clipboard with
    // these formats, rendered by the object on the reader's thread; one
    // reference is held until the clipboard is emptied or replaced. Null
    // clears the slot (and its formats) when it holds an object. False while
    // another window has the clipboard open.
    bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats);
    // The object in the slot with a reference added, or null.
    IDataObject *oleObject() const;

    bool addFormatListener(Hwnd hwnd);
    bool removeFormatListener(Hwnd hwnd);

    // CF_BITMAP is kept as plain data: width, height and 32-bit bottom-up rows.
    static std::string makeBitmap(int32_t width, int32_t height, const std::string &pixels32);
    static bool readBitmap(const std::string &bitmap, int32_t *width, int32_t *height, std::string *pixels32);

private:
    struct Entry {
        uint32_t format = 0;
        std::optional<std::string> data;
        bool ole = false; // rendered by the object in the OLE slot
    };

    void onWindowDestroyed(Hwnd hwnd);
    const Entry *findLocked(uint32_t format) const;
    std::optional<std::string> getRawUnlocked(uint32_t format, std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    Hwnd openWindow_ = 0;
    bool isOpen_ = false;
    Hwnd owner_ = 0;
    bool changed_ = false;
    uint32_t sequence_ = 1;
    std::vector<Entry> entries_;
    std::set<Hwnd> listeners_;
    std::map<uint32_t, std::string> names_;
    uint32_t nextFormat_;
    int observerId_ = 0;
    IDataObject *oleObject_ = nullptr;
};

} // namespace platform
