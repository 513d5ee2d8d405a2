#pragma once

// The clipboard of a desktop, shaped as the engine, drag-and-drop and the OLE
// slot use the host's clipboard: formats by id and by registered name, an
// opener and an owner, delayed rendering by the owner's window, and format
// listeners told of every change with WM_CLIPBOARDUPDATE.
//
//   platform::DesktopClipboard &clip = platform::desktopClipboard();
//   if (clip.open(hwnd)) {
//       clip.empty();
//       clip.setData(platform::kCfUnicodeText, bytes);   // or std::nullopt: rendered on demand
//       clip.close();
//   }
//
// Two desktops implement it: the emulated one (an in-process clipboard that
// tests drive, platform/clipboard/emulated_clipboard.h) and the X11 desktop's CLIPBOARD
// selection (platform/clipboard/x11/). desktopClipboard() in
// platform/clipboard/x11/desktop_clipboard_choice.h picks one for the process.
//
// Threading rule: every operation is safe from any thread. A delayed format is
// rendered by the owner's window on the owner's thread; no lock of the
// clipboard is held while it renders.
#include <cstdint>
#include <optional>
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
inline constexpr uint32_t kCfDibV5 = 17;
inline constexpr uint32_t kCfDspEnhMetaFile = 0x8E;
inline constexpr uint32_t kFirstRegisteredFormat = 0xC000;

class DesktopClipboard {
public:
    virtual ~DesktopClipboard() = default;

    // OpenClipboard: false with ERROR_ACCESS_DENIED while another window holds it.
    virtual bool open(Hwnd opener) = 0;
    // CloseClipboard: false with ERROR_CLIPBOARD_NOT_OPEN when not open. Listeners
    // hear of a change (WM_CLIPBOARDUPDATE, posted) when the session changed something.
    virtual bool close() = 0;
    // EmptyClipboard: the opener becomes the owner; every format goes.
    virtual bool empty() = 0;
    // SetClipboardData: data, or std::nullopt for a format its owner renders on
    // demand. Allowed while the clipboard is open (a render runs while the
    // reader holds it open).
    virtual bool setData(uint32_t format, std::optional<std::string> data) = 0;
    // GetClipboardData, while open: the bytes, rendering delayed formats and
    // synthesising CF_TEXT from CF_UNICODETEXT and back (UTF-8 is the ANSI code
    // page here). std::nullopt when absent or not rendered.
    virtual std::optional<std::string> getData(uint32_t format) = 0;
    virtual bool isFormatAvailable(uint32_t format) const = 0;
    // EnumClipboardFormats: in the order set, synthesised text formats last.
    virtual std::vector<uint32_t> enumFormats() const = 0;
    virtual Hwnd getOwner() const = 0;
    virtual uint32_t sequenceNumber() const = 0;
    // Whether what the clipboard holds is another program's offer that this
    // program can no longer read: that program has given it up (it ended, or
    // a newer offer is on its way) since it was put there. It stays listed,
    // but whoever has not heard of it yet must not be told of it.
    virtual bool foreignOfferEnded() const { return false; }
    // Whether what the clipboard holds is another program's offer of nothing
    // but this program's own last copy: a clipboard manager read it and took
    // the clipboard with the same bytes, or with the very file list of the
    // peer's files this program offers. Whoever that copy came from holds it
    // already: it is no new copy to tell them of.
    virtual bool foreignOfferRepeatsOwn() const { return false; }
    // The session whose peer gave this program's copies ended: none of them
    // is held back from here on. Another program's offer of the same bytes
    // (the user copying that text again) is a copy of the user's, which the
    // next session's peer has not got.
    virtual void forgetOwnCopy() {}
    // The session that put this OLE object on the clipboard ended: the peer's
    // files it offers end now, even while another program (a clipboard manager
    // that took their list) still names them, since nobody answers their reads
    // any more. The files of any other object stay: several sessions of this
    // program share the desktop's clipboard.
    virtual void endPeerFiles(IDataObject * /*object*/) {}

    // RegisterClipboardFormat: names compare without regard to ASCII case.
    virtual uint32_t registerFormat(const std::string &name) = 0;
    // GetClipboardFormatName: empty for predefined and unknown ids.
    virtual std::string formatName(uint32_t format) const = 0;

    // The OLE slot (see platform/ole.h): the object takes the clipboard with
    // these formats, rendered by the object on the reader's thread; one
    // reference is held until the clipboard is emptied or replaced. Null
    // clears the slot (and its formats) when it holds an object. False while
    // another window has the clipboard open.
    virtual bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) = 0;
    // The object in the slot with a reference added, or null.
    virtual IDataObject *oleObject() const = 0;

    virtual bool addFormatListener(Hwnd hwnd) = 0;
    virtual bool removeFormatListener(Hwnd hwnd) = 0;

    // CF_BITMAP is kept as plain data: width, height and 32-bit bottom-up rows.
    static std::string makeBitmap(int32_t width, int32_t height, const std::string &pixels32);
    static bool readBitmap(const std::string &bitmap, int32_t *width, int32_t *height, std::string *pixels32);
};

} // namespace platform
