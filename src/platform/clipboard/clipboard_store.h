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
//   if (store->open(reader)) { store->getData(format); store->closeSession(); }   // Closed::Read: nothing changed
//
// Offers: every empty() and setOleObject() starts a new offer with an
// identity of its own (offerId(), never reused). A render is asked for one
// offer, and the owner's answer (its setData of the asked format from inside
// WM_RENDERFORMAT) fills that offer's promise only: an answer for an offer
// that was replaced meanwhile is refused, whatever the new offer promises.
// Only a session that changed something (empty, or a setData that is no
// render's answer) moves the sequence number and tells the listeners; reads
// and renders never do.
//
// Threading rule: every operation is safe from any thread. A delayed format is
// rendered by sending WM_RENDERFORMAT to its owner's window, so the reading
// thread waits until the owner's thread has rendered, as another process would.
// Renders to one owner are delivered one at a time, in whichever order the
// readers asked: a second reader waits until the owner answered the first
// (its WM_RENDERFORMAT returned), so an owner that pumps messages while it
// renders never receives a nested WM_RENDERFORMAT; a render asked on the
// owner's own thread while it renders is refused instead (it would wait for
// itself). No lock of the clipboard is held while the owner renders.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/clipboard/desktop_clipboard.h"

namespace platform {

class ClipboardStore : public DesktopClipboard {
public:
    // The identity of one offer (what one empty() or setOleObject() started).
    using OfferId = uint64_t;
    // How a session ended: not open, only read (nothing a listener sees
    // moved), or changed (a new sequence number, the listeners told). A
    // backend that mirrors the clipboard elsewhere publishes on Changed only.
    enum class Closed { NotOpen, Read, Changed };

    // Registered formats are numbered from firstFormat up.
    explicit ClipboardStore(uint32_t firstFormat = kFirstRegisteredFormat);
    ~ClipboardStore() override;
    ClipboardStore(const ClipboardStore &) = delete;
    ClipboardStore &operator=(const ClipboardStore &) = delete;

    // The DesktopClipboard operations, as documented there.
    bool open(Hwnd opener) override EXCLUDES(mutex_);
    bool close() override EXCLUDES(mutex_) { return closeSession() != Closed::NotOpen; }
    bool empty() override EXCLUDES(mutex_);
    bool setData(uint32_t format, std::optional<std::string> data) override EXCLUDES(mutex_);
    std::optional<std::string> getData(uint32_t format) override EXCLUDES(mutex_);
    bool isFormatAvailable(uint32_t format) const override EXCLUDES(mutex_);
    std::vector<uint32_t> enumFormats() const override EXCLUDES(mutex_);
    Hwnd getOwner() const override EXCLUDES(mutex_);
    uint32_t sequenceNumber() const override EXCLUDES(mutex_);
    uint32_t registerFormat(const std::string &name) override EXCLUDES(mutex_);
    std::string formatName(uint32_t format) const override EXCLUDES(mutex_);
    bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) override EXCLUDES(mutex_);
    IDataObject *oleObject() const override EXCLUDES(mutex_);
    bool addFormatListener(Hwnd hwnd) override EXCLUDES(mutex_);
    bool removeFormatListener(Hwnd hwnd) override EXCLUDES(mutex_);

    // close(), telling a change from a read.
    Closed closeSession() EXCLUDES(mutex_);
    // The offer the clipboard holds now (or is being built by an open session).
    OfferId offerId() const EXCLUDES(mutex_);
    // The bytes of every format the current offer holds as bytes (set, or
    // rendered already), never rendering one: what another program can have
    // read of it. Shared with the clipboard, with the offer they belong to.
    std::map<uint32_t, std::shared_ptr<const std::string>> heldFormats(OfferId *offer) const EXCLUDES(mutex_);

    // A format of the offer published at that sequence number, rendered by
    // its owner if delayed, without opening the clipboard: anyone may open,
    // empty and set the clipboard meanwhile. std::nullopt when absent, not
    // rendered, or that offer is no longer the clipboard's (replaced before or
    // during the render, or being replaced by an open session). For readers
    // that serve others and must never hold it open. The bytes are shared
    // with the clipboard, not copied: a format may be the peer's text of many
    // MiB, and the clipboard's lock is held only to take a reference.
    std::shared_ptr<const std::string> renderFormat(uint32_t format, uint32_t sequence) EXCLUDES(mutex_);

private:
    struct Entry {
        uint32_t format = 0;
        // Null while promised (delayed rendering). Never changed in place:
        // readers may still hold the bytes of a replaced entry.
        std::shared_ptr<const std::string> data;
        bool ole = false; // rendered by the object in the OLE slot
    };
    // A WM_RENDERFORMAT delivered now: whose answer it waits for, and for which offer.
    struct Render {
        Hwnd owner = 0;
        std::thread::id ownerThread;
        uint32_t format = 0;
        OfferId offer = 0;
    };

    void onWindowDestroyed(Hwnd hwnd) EXCLUDES(mutex_);
    const Entry *findLocked(uint32_t format) const REQUIRES(mutex_);
    Entry *findLocked(uint32_t format) REQUIRES(mutex_);
    // The bytes of a format of the current offer, rendered if delayed; the
    // lock is let go while the owner renders.
    std::shared_ptr<const std::string> bytesOfLocked(uint32_t format) REQUIRES(mutex_);
    // Delivers WM_RENDERFORMAT for the current offer once no other render to
    // its owner is in progress; false when refused (nested on the owner's
    // thread) or the offer was replaced while it waited its turn.
    bool renderLocked(uint32_t format) REQUIRES(mutex_);
    // The render this thread answers now (it runs the owner's WM_RENDERFORMAT
    // of that format), or null.
    const Render *answeringLocked(uint32_t format) const REQUIRES(mutex_);
    bool ownerBusyLocked(Hwnd owner) const REQUIRES(mutex_);

    mutable base::Mutex mutex_;
    Hwnd openWindow_ GUARDED_BY(mutex_) = 0;
    bool isOpen_ GUARDED_BY(mutex_) = false;
    Hwnd owner_ GUARDED_BY(mutex_) = 0;
    // Whether the open session changed the clipboard (a new offer is being built).
    bool changed_ GUARDED_BY(mutex_) = false;
    uint32_t sequence_ GUARDED_BY(mutex_) = 1;
    OfferId offer_ GUARDED_BY(mutex_) = 1;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    std::set<Hwnd> listeners_ GUARDED_BY(mutex_);
    std::map<uint32_t, std::string> names_ GUARDED_BY(mutex_);
    uint32_t nextFormat_ GUARDED_BY(mutex_);
    IDataObject *oleObject_ GUARDED_BY(mutex_) = nullptr;
    // The renders delivered now: at most one per owner.
    std::list<Render> renders_ GUARDED_BY(mutex_);
    // Signalled when a render ends or the offer changes (a queued render may
    // go). Waited on with mutex_ itself, held by the caller's scope.
    std::condition_variable_any renderDone_;
    // Set once, before any other thread can see the store.
    int observerId_ = 0;
};

} // namespace platform
