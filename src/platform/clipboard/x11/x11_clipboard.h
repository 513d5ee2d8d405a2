#pragma once

// The X11 desktop's clipboard behind the DesktopClipboard operations. Inside
// the process it keeps its clipboard in a ClipboardStore (sessions, owners,
// delayed rendering by the owner's window, the OLE slot, listeners); outside,
// the CLIPBOARD selection follows it:
// - a change this process makes (its windows own the clipboard, or an OLE
//   object holds it) takes the selection with the targets of the format table;
//   another program's request for one is rendered once per format (every
//   target of the format shares it) without holding the clipboard open, and
//   answered with the converted bytes, or refused (render_fetches.h);
// - another program taking the selection becomes a clipboard owned by nobody
//   of this process, with the formats its targets map to; only its file list
//   is read at once (whether files can be offered), every format is read on
//   demand, once per owner, with a time-out; the first plain-text read (the
//   listeners' notice of the text) only as far as such a notice can carry.
//   Listeners hear WM_CLIPBOARDUPDATE.
// - a change of owner that this process's own offer has superseded is never
//   published, and an owner that merely went away changes nothing: the last
//   offer stays announced (the peer keeps its copy);
// - a new owner that offers nothing but this process's last copy (a clipboard
//   manager that read it and took the clipboard with it) is published, but
//   told for what it is (foreignOfferRepeatsOwn): the bytes this process gave
//   for its targets are read back at once to tell, no more of them than this
//   process gave, and a file list must name exactly the peer's files that
//   this process's lists name. A copy is this process's only until the
//   session it came from ends (forgetOwnCopy), unless the new owner is the
//   client that read it from this process (a manager that takes it late):
//   what one session's peer copied never reaches the next one's unless the
//   user copies it again. The peer's files end with the session that put
//   them there (endPeerFiles), never with another one;
// - the peer's files stay mounted while the offer on the clipboard names a
//   path in their mount, whoever made it and whatever else it names;
// - a change this process makes is on the selection when close() (or
//   setOleObject) returns: a paste that follows finds the new offer; the
//   mount of the peer's files that change ends goes only after that, so no
//   program is offered paths into a mount that is gone;
// - the peer's files (an OLE object with a descriptor list and contents) are
//   offered by the owner of such offers it is handed (PeerFileOffers), which
//   names their file-list targets and answers them beside the object's other
//   formats; without one they are not offered.
//
//   auto clip = platform::x11::X11Clipboard::open(":0", {}, offers);   // null without a display
//   clip->open(hwnd); clip->empty(); clip->setData(kCfUnicodeText, std::nullopt); clip->close();
//   // another program pastes: its request is rendered by hwnd's thread
//   clip->shutdown();   // refuses what waits, ends every thread of the clipboard
//
// Threading rule: as DesktopClipboard. The background work runs as jobs of one
// pool owned by this object: the owner changes of other programs one at a
// time in order (a serial group; a publish waits, without a time limit, for
// the clipboard to be closed), and each offer's renders one at a time (a
// serial group per offer, cancelled when the offer is replaced and waited for
// at the latest when the clipboard stops). The selection thread never waits
// on the process's windows; a render job waits on the owner's thread (bounded
// by the owner's own time-out), an owner change job on the selection (bounded
// by its time-out) and on the clipboard's close. shutdown() stops and joins
// every thread before it returns, so nothing of the clipboard runs while the
// process's statics are destroyed; it must not be called on the thread of a
// window whose render is in progress.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"
#include "platform/clipboard/clipboard_store.h"
#include "platform/clipboard/peer_files/peer_file_offers.h"
#include "platform/clipboard/x11/x11_selection.h"

namespace platform::x11 {

class RenderFetches;
struct FormatMapping;

class X11Clipboard : public DesktopClipboard {
public:
    // The owner of another program's offer, and the reader of this process's
    // offer for other programs: never windows of this process.
    static constexpr Hwnd kForeignOwner = 1;
    static constexpr Hwnd kSelectionReader = 2;

    // peerFiles: the owner of the peer's file offers on this desktop, or null
    // when they cannot be offered here; shutdown() shuts it down with the rest.
    static std::unique_ptr<X11Clipboard> open(const char *display, X11Selection::Timing timing = {},
                                              std::shared_ptr<PeerFileOffers> peerFiles = nullptr);
    ~X11Clipboard() override;

    bool open(Hwnd opener) override { return store_->open(opener); }
    bool close() override;
    bool empty() override { return store_->empty(); }
    bool setData(uint32_t format, std::optional<std::string> data) override {
        return store_->setData(format, std::move(data));
    }
    std::optional<std::string> getData(uint32_t format) override;
    bool isFormatAvailable(uint32_t format) const override { return store_->isFormatAvailable(format); }
    std::vector<uint32_t> enumFormats() const override { return store_->enumFormats(); }
    Hwnd getOwner() const override { return store_->getOwner(); }
    uint32_t sequenceNumber() const override { return store_->sequenceNumber(); }
    bool foreignOfferEnded() const override EXCLUDES(mutex_);
    bool foreignOfferRepeatsOwn() const override EXCLUDES(mutex_);
    void forgetOwnCopy() override EXCLUDES(mutex_);
    void endPeerFiles(IDataObject *object) override;
    uint32_t registerFormat(const std::string &name) override { return store_->registerFormat(name); }
    std::string formatName(uint32_t format) const override { return store_->formatName(format); }
    bool setOleObject(IDataObject *object, const std::vector<uint32_t> &formats) override;
    IDataObject *oleObject() const override { return store_->oleObject(); }
    bool addFormatListener(Hwnd hwnd) override { return store_->addFormatListener(hwnd); }
    bool removeFormatListener(Hwnd hwnd) override { return store_->removeFormatListener(hwnd); }

    // The longest plain text the listeners' first read of another program's
    // offer takes: what one notice of the text to the service can carry. A
    // longer text is read whole on the next read (the peer's paste).
    static constexpr size_t kNoticeTextBytes = 524276;

    // The targets other programs are offered for these formats. An OLE object
    // on the clipboard (a file offer of the peer) is where its own targets
    // join: this is the one place that decides what the selection offers.
    std::vector<std::string> offeredTargets(const std::vector<uint32_t> &formats, IDataObject *oleObject);

    // Refuses what other programs still wait for, gives the selection up,
    // cancels the owner changes and renders still queued, and waits for the
    // jobs in progress and the threads of the clipboard to end (the process is
    // ending). Later calls work within the process only.
    void shutdown() EXCLUDES(changeMutex_, mutex_);

    // Offers whose renders for other programs are queued or in progress:
    // for tests.
    size_t offersRendering() const;

private:
    X11Clipboard(X11Selection::Timing timing, std::shared_ptr<PeerFileOffers> peerFiles);
    // Takes the selection when this process changed the clipboard (or, when
    // it was emptied with no new owner, updates its targets): true when a
    // change of the selection was asked for (waitApplied after changeMutex_
    // is let go).
    bool announceIfOurs() REQUIRES(changeMutex_) EXCLUDES(mutex_);
    // Until the selection's change asked for is made, within a bound.
    void waitApplied();
    // A window of this process was destroyed (on its thread, after the
    // clipboard dropped the formats it still promised and could not render):
    // the selection offers only what is left.
    void onWindowDestroyed() EXCLUDES(changeMutex_, mutex_);
    void serve(const std::string &target, X11Selection::Answer answer);
    // Another program took the selection (the selection thread): its offer is
    // published by a job of the owner changes, in order.
    void onForeignOwner(uint64_t generation, std::vector<std::string> targets) EXCLUDES(mutex_);
    void publishForeign(uint64_t generation, const std::vector<std::string> &targets,
                        const MultiTask::CancelToken &cancel) EXCLUDES(changeMutex_, mutex_);
    // Tells a publish that waits for the clipboard to try again: a session
    // closed, a newer owner came, or the clipboard stops.
    void wakePublisher() EXCLUDES(mutex_);
    // Another program's bytes of a target, read from its owner once per
    // generation (maxBytes caps a first read that may be given up), shared
    // with what was read of it rather than copied: a text can be 64 MiB.
    std::shared_ptr<const std::string> readForeign(const std::string &target, size_t maxBytes) EXCLUDES(mutex_);
    // What this process gave another program for a target: the size and a
    // hash, not the bytes (a text can be 64 MiB).
    struct Served {
        size_t size = 0;
        size_t hash = 0;
    };
    void noteServed(const std::string &target, const std::string &bytes) EXCLUDES(mutex_);
    // Whether the new owner's targets (one at least) each give back exactly
    // what this process gave for them; what was read goes to reads.
    bool repeatsServed(const std::vector<std::pair<uint32_t, std::string>> &sources,
                       const std::map<std::string, Served> &served,
                       std::map<std::string, std::shared_ptr<const std::string>> &reads);
    // The table's row of a format this clipboard knows by id.
    const FormatMapping *rowOf(uint32_t format);
    // Whether the new owner's formats (one at least) are each one of the
    // copy's, with the bytes this process gives for that target; what was
    // read goes to reads.
    bool repeatsCopy(const std::vector<std::pair<uint32_t, std::string>> &sources,
                     const std::map<uint32_t, std::shared_ptr<const std::string>> &copy,
                     std::map<std::string, std::shared_ptr<const std::string>> &reads);
    // The peer's files of an OLE object that takes the clipboard, and the end
    // of an offer whose object has left it: the offer that ends is returned,
    // ended by the caller once the selection no longer offers its files.
    PeerFileOffers::Ending updatePeerFiles(IDataObject *object);
    // listed: the local files the offer on the clipboard names (another
    // program's that takes it, or the one it holds when a session closes).
    PeerFileOffers::Ending dropStalePeerFiles(const std::vector<std::filesystem::path> &listed);
    // The local files of the file list the clipboard holds now, if any.
    std::vector<std::filesystem::path> listedNow() const;
    // Another program's list without the peer's files of an offer that has
    // ended (listed too): nothing, when no file is left.
    std::optional<std::string> withoutEndedPeerFiles(std::vector<std::filesystem::path> &listed,
                                                     const std::string &fileList);

    // Declared first, so it goes last: every group below posts to it.
    std::unique_ptr<MultiTask::JobPool> pool_;
    // The format table, built before anything can register an exit handler
    // that stops this clipboard (and never destroyed).
    const std::vector<FormatMapping> &formats_;
    std::shared_ptr<ClipboardStore> store_;
    std::unique_ptr<RenderFetches> fetches_;
    X11Selection::Timing timing_;
    std::unique_ptr<X11Selection> selection_;
    // Other programs' owner changes, published one at a time in order.
    std::unique_ptr<MultiTask::JobGroup> ownerChanges_;
    // Orders this process's changes of the clipboard (and their taking of the
    // selection) against the publishing of another program's offer.
    base::Mutex changeMutex_ ACQUIRED_BEFORE(mutex_);
    mutable base::Mutex mutex_;
    // Owner changes the selection told before it was stored here: posted once
    // the clipboard is complete.
    bool started_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::vector<std::pair<uint64_t, std::vector<std::string>>> early_ GUARDED_BY(mutex_);
    // Moves on whenever a waiting publish should look again.
    uint64_t publishWakes_ GUARDED_BY(mutex_) = 0;
    std::condition_variable publishWake_;
    uint32_t announced_ GUARDED_BY(mutex_) = 0;
    // The targets the selection was last given for this process's offer.
    std::vector<std::string> announcedTargets_ GUARDED_BY(mutex_);
    // The window destruction observer (0: none).
    int destroyObserver_ = 0;
    // Another program's offer: the target each format is read from, and what
    // was read of it (a first plain-text read that was given up as too long).
    uint64_t foreignGeneration_ GUARDED_BY(mutex_) = 0;
    std::vector<std::pair<uint32_t, std::string>> foreignSources_ GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<const std::string>> foreignRead_ GUARDED_BY(mutex_);
    bool noticeTextTried_ GUARDED_BY(mutex_) = false;
    // Whether the published offer of another program repeats this process's
    // last copy, and that copy's bytes (what another program can have read
    // of it), kept while the owners that follow repeat it.
    bool foreignRepeatsOwn_ GUARDED_BY(mutex_) = false;
    std::map<uint32_t, std::shared_ptr<const std::string>> ownCopy_ GUARDED_BY(mutex_);
    // The copy is an ended session's, held back only because a clipboard
    // manager that read it took it: the owners after it do not repeat it.
    bool ownCopyEnded_ GUARDED_BY(mutex_) = false;
    // What other programs were given since another program's offer was
    // last published.
    std::map<std::string, Served> served_ GUARDED_BY(mutex_);
    // Moves on when the session of the copy ended (forgetOwnCopy): a publish
    // that compared the new owner with the copy before does not keep it.
    uint64_t copySession_ GUARDED_BY(mutex_) = 0;
    // The clipboard's offer when that session ended: neither it nor an
    // earlier one is a copy of a session that still runs.
    ClipboardStore::OfferId forgottenOffer_ GUARDED_BY(mutex_) = 0;
    std::shared_ptr<PeerFileOffers> peerFiles_;
};

} // namespace platform::x11
