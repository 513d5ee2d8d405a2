#pragma once

// The X11 desktop's clipboard behind the DesktopClipboard operations. Inside
// the process it is the emulated clipboard (sessions, owners, delayed
// rendering by the owner's window, the OLE slot, listeners); outside, the
// CLIPBOARD selection follows it:
// - a change this process makes (its windows own the clipboard, or an OLE
//   object holds it) takes the selection with the targets of the format table;
//   another program's request for one is rendered on the worker thread, which
//   reads the format as any reader would (WM_RENDERFORMAT to the owner) and
//   answers with the converted bytes, or refuses;
// - another program taking the selection becomes a clipboard owned by nobody
//   of this process, with the formats its targets map to: its text read at
//   once (so the listeners' own reads never wait on the server), every other
//   format read on demand with a time-out. Listeners hear WM_CLIPBOARDUPDATE.
//
//   auto clip = platform::x11::X11Clipboard::open(":0");   // null without a display
//
// Threading rule: as DesktopClipboard. The selection thread never waits on the
// process's windows; the worker thread waits on the owner's thread (bounded by
// the owner's own time-out) and on the selection (bounded by its time-out).
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/emulated_clipboard.h"
#include "platform/peer_files/peer_file_offer.h"
#include "platform/x11_clipboard/x11_selection.h"

namespace platform::x11 {

class SerialWorker;
struct FormatMapping;

class X11Clipboard : public DesktopClipboard {
public:
    // The owner of another program's offer, and the reader of this process's
    // offer for other programs: never windows of this process.
    static constexpr Hwnd kForeignOwner = 1;
    static constexpr Hwnd kSelectionReader = 2;

    static std::unique_ptr<X11Clipboard> open(const char *display, X11Selection::Timing timing = {});
    ~X11Clipboard() override;

    bool open(Hwnd opener) override { return local_.open(opener); }
    bool close() override;
    bool empty() override { return local_.empty(); }
    bool setData(uint32_t format, std::optional<std::string> data) override {
        return local_.setData(format, std::move(data));
    }
    std::optional<std::string> getData(uint32_t format) override;
    bool isFormatAvailable(uint32_t format) const override { return local_.isFormatAvailable(format); }
    std::vector<uint32_t> enumFormats() const override { return local_.enumFormats(); }
    Hwnd getOwner() const override { return local_.getOwner(); }
    uint32_t sequenceNumber() const override { return local_.sequenceNumber(); }
    uint32_t registerFormat(const std::string &name) override { return local_.registerFormat(name); }
    std::string formatName(uint32_t format) const override { return local_.formatName(format); }
    bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) override;
    IDataObject *oleObject() const override { return local_.oleObject(); }
    bool addFormatListener(Hwnd hwnd) override { return local_.addFormatListener(hwnd); }
    bool removeFormatListener(Hwnd hwnd) override { return local_.removeFormatListener(hwnd); }

    // The targets other programs are offered for these formats. An OLE object
    // on the clipboard (a file offer of the peer) is where its own targets
    // join: this is the one place that decides what the selection offers.
    std::vector<std::string> offeredTargets(const std::vector<uint32_t> &formats, IDataObject *oleObject);

    // Refuses what other programs still wait for and gives the selection up
    // (the process is ending).
    void shutdown();

    // The peer's files on offer (mounted on the first paste), or null.
    std::shared_ptr<PeerFileOffer> peerFiles() const;

private:
    explicit X11Clipboard(X11Selection::Timing timing);
    // Takes the selection when this process changed the clipboard.
    void announceIfOurs();
    void serve(const std::string &target, X11Selection::Answer answer);
    void publishForeign(uint64_t generation, const std::vector<std::string> &targets);
    // The table's row of a format this clipboard knows by id.
    const FormatMapping *rowOf(uint32_t format);
    // An OLE object with a descriptor list and contents becomes a file offer
    // served from a FUSE mount; anything else ends the previous one.
    void updatePeerFiles(IDataObject *object);
    // The offer goes once its object has left the clipboard.
    void dropStalePeerFiles();
    bool openAs(Hwnd hwnd);

    EmulatedClipboard local_;
    X11Selection::Timing timing_;
    std::unique_ptr<X11Selection> selection_;
    std::shared_ptr<SerialWorker> worker_;
    mutable std::mutex mutex_;
    uint32_t announced_ = 0;
    // Another program's offer: the target each format is read from.
    uint64_t foreignGeneration_ = 0;
    std::vector<std::pair<uint32_t, std::string>> foreignSources_;
    // The peer's files: the offer and the object it serves.
    std::shared_ptr<PeerFileOffer> peerFiles_;
    IDataObject *peerFilesObject_ = nullptr;
};

} // namespace platform::x11
