#pragma once

// The Win32-shaped bookkeeping of one clipboard, kept in this process: its
// formats (immediate, or promised by their owner's window for delayed
// rendering), the opener and the owner, the sequence number, the format
// listeners told with WM_CLIPBOARDUPDATE, registered format names and the OLE
// slot. Every desktop of this program keeps its clipboard in one: the
// emulated desktop (platform/clipboard/emulated_clipboard.h) is nothing else, the X11
// desktop (platform/clipboard/x11/) mirrors it to the CLIPBOARD selection.
//
//   auto store = std::make_shared<platform::ClipboardStore>();
//   if (store->open(hwnd)) { store->empty(); store->setData(platform::kCfUnicodeText, bytes); store->close(); }
//   std::shared_ptr<const std::string> text = store->renderFormat(platform::kCfUnicodeText, store->sequenceNumber());
//
// Threading rule: every operation is safe from any thread. A delayed format is
// rendered by sending WM_RENDERFORMAT to its owner's window, so the reading
// thread waits until the owner's thread has rendered, as another process would.
// No lock of the clipboard is held while the owner renders.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard/desktop_clipboard.h"

namespace platform {

class ClipboardStore : public DesktopClipboard {
public:
    // Registered formats are numbered from firstFormat up.
    explicit ClipboardStore(uint32_t firstFormat = kFirstRegisteredFormat);
    ~ClipboardStore() override;
    ClipboardStore(const ClipboardStore &) = delete;
    ClipboardStore &operator=(const ClipboardStore &) = delete;

    // The DesktopClipboard operations, as documented there.
    bool open(Hwnd opener) override;
    bool close() override;
    bool empty() override;
    bool setData(uint32_t format, std::optional<std::string> data) override;
    std::optional<std::string> getData(uint32_t format) override;
    bool isFormatAvailable(uint32_t format) const override;
    std::vector<uint32_t> enumFormats() const override;
    Hwnd getOwner() const override;
    uint32_t sequenceNumber() const override;
    uint32_t registerFormat(const std::string &name) override;
    std::string formatName(uint32_t format) const override;
    bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) override;
    IDataObject *oleObject() const override;
    bool addFormatListener(Hwnd hwnd) override;
    bool removeFormatListener(Hwnd hwnd) override;

    // A format of the clipboard as it stood at that sequence number, rendered
    // by its owner if delayed, without opening the clipboard: the owner's
    // setData of the format is taken while the render waits, and anyone may
    // open, empty and set the clipboard meanwhile. std::nullopt when absent,
    // not rendered, or the clipboard changed (sequence) before or during the
    // render. For readers that serve others and must never hold it open.
    // The bytes are shared with the clipboard, not copied: a format may be
    // the peer's text of many MiB, and the clipboard's lock is held only to
    // take a reference.
    std::shared_ptr<const std::string> renderFormat(uint32_t format, uint32_t sequence);

private:
    struct Entry {
        uint32_t format = 0;
        // Null while promised (delayed rendering). Never changed in place:
        // readers may still hold the bytes of a replaced entry.
        std::shared_ptr<const std::string> data;
        bool ole = false; // rendered by the object in the OLE slot
    };

    void onWindowDestroyed(Hwnd hwnd);
    const Entry *findLocked(uint32_t format) const;
    std::shared_ptr<const std::string> getRawUnlocked(uint32_t format, std::unique_lock<std::mutex> &lock);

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
    // Formats whose owner renders them now for renderFormat, with the offer
    // (sequence number) each render is for: one entry per render in progress.
    std::multiset<std::pair<uint32_t, uint32_t>> rendering_;
    // Whether a render of this format is in progress, for this offer or any.
    bool renders(uint32_t format, std::optional<uint32_t> sequence) const;
};

} // namespace platform
