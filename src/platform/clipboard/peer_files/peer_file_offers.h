#pragma once

// The owner of the peer's files a desktop offers: at most one offer at a time,
// the one of the OLE data object on the clipboard that carries a descriptor
// list and contents (the engine's file data object), and the pool its
// background work runs on. The desktop's clipboard is handed one at its start
// when the peer's files can be offered there, tells it of every object that
// takes the clipboard and of every change of what the clipboard holds, and
// asks it for the file-list targets and their bytes.
//
//   auto offers = std::make_shared<platform::PeerFileOffers>();
//   offers->objectSet(object, formats, std::chrono::milliseconds(30000)); // on the object's owner thread
//   std::vector<std::string> targets = offers->targetsOf(object);         // "text/uri-list", ...
//   offers->serve("text/uri-list", [](std::optional<std::string> bytes) { ... });
//   offers->clipboardHolds(nullptr, listed);   // another program's offer: the offer stays while it names the mount
//   offers->clipboardHolds(nullptr);           // the offer ends
//   auto ending = offers->clipboardHolds(nullptr);   // ... once the desktop no longer names its files:
//   ending.end();                                    // (or when ending goes)
//   offers->end(object);                       // the object's session ended: its offer, if it stands, ends
//
// Threading rule: every call is safe from any thread but the pool's own jobs;
// objectSet runs on the object's owner thread (the mount's reads that cannot
// run elsewhere go there). Every offer's work (file-list requests, reads) is
// a job of that offer on this owner's pool. The call that replaces an offer
// hands it back as an Ending, whose end cancels it without waiting (what
// waits answers nothing or EIO, the object is let go, the mount detached);
// a caller that drops the Ending ends it at once. A job of this owner then
// waits for what of it still runs (a stream stuck in its own wait) and frees
// it, so the owner's thread never waits on a silent peer. end(object) ends the
// object's offer the same way (its mount is detached before it returns). shutdown() (the desktop's
// clipboard stops; the destructor too) ends the offer and waits for every
// ended one and for the pool's threads: no thread of the peer's files runs
// once it returns, and later calls offer nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"
#include "platform/clipboard/peer_files/peer_file_offer.h"

namespace platform {

class PeerFileOffers {
public:
    using Answer = PeerFileOffer::Answer;

    // Threads for every offer's reads and requests at once; one offer takes
    // at most PeerFilesMount::kReadsPerOffer of them for its reads.
    static constexpr size_t kThreads = 32;

    // An offer the clipboard no longer holds, taken out but not yet ended:
    // it ends (requests answer nothing, reads EIO, the mount is detached) at
    // end() or when this goes. Its holder first makes the desktop stop naming
    // the offer's files, so that no program is offered a path after its mount
    // is gone. Held briefly, by the call that took it out: shutdown() waits
    // until it has ended.
    class Ending {
    public:
        Ending() = default;
        Ending(Ending &&other) noexcept = default;
        Ending &operator=(Ending &&other) noexcept;
        ~Ending() { end(); }
        void end();

    private:
        friend class PeerFileOffers;
        Ending(PeerFileOffers *owner, std::unique_ptr<PeerFileOffer> offer) : owner_(owner), offer_(std::move(offer)) {}
        PeerFileOffers *owner_ = nullptr;
        std::unique_ptr<PeerFileOffer> offer_;
    };

    PeerFileOffers();
    ~PeerFileOffers();
    PeerFileOffers(const PeerFileOffers &) = delete;
    PeerFileOffers &operator=(const PeerFileOffers &) = delete;

    // The object took the clipboard: one with a descriptor list (a block) and
    // contents (streams) becomes the offer, its reads waiting at most timeout;
    // anything else, null included, ends the previous offer (returned: it
    // ends when the result goes).
    Ending objectSet(IDataObject *object, const FileGroupFormats &formats, std::chrono::milliseconds timeout)
        EXCLUDES(mutex_);
    // The clipboard now holds this object (null: none) and, when another
    // program's offer holds it, the local files that offer lists: the offer
    // of another object ends unless one of those files lies in its mount. A
    // clipboard manager that took the peer's file list serves paths into the
    // mount; they stay readable until no offer lists them (or the offer's
    // own bounds end it: its object replaced, its reads timed out). The
    // offer that ends is returned, as by objectSet.
    Ending clipboardHolds(IDataObject *current, const std::vector<std::filesystem::path> &listed = {}) EXCLUDES(mutex_);
    // Whether these files are the very ones the standing offer's file lists
    // name (in any order): the peer's own copy taken by another program. A
    // list of some of them, of files inside its folders, or of local files
    // beside them is a choice of the user's, not the peer's copy.
    bool listsOwnCopy(const std::vector<std::filesystem::path> &files) const EXCLUDES(mutex_);
    // The files without those that lie in an offer ended before (its mount
    // gone or going): another program's list of them names nothing that can
    // be read any more, and is no offer of files.
    std::vector<std::filesystem::path> withoutEnded(const std::vector<std::filesystem::path> &files) const
        EXCLUDES(mutex_);
    // The file-list targets of the object's files; none when it is not on offer.
    std::vector<std::string> targetsOf(IDataObject *object) const EXCLUDES(mutex_);
    // A file-list target while an offer stands: answered by a job of that
    // offer (mounting waits on the owner thread for the descriptor list) with
    // its own mount, or with nothing should it end first; true. False, answer
    // untouched, for any other target or without an offer.
    bool serve(const std::string &target, Answer answer) EXCLUDES(mutex_);
    // Ends the offer when it is this object's (the one that made it by taking
    // the clipboard), even while another program still lists its files: the
    // session that put it there ended. An offer of any other object (another
    // session's, in the same process) stays.
    void end(IDataObject *object) EXCLUDES(mutex_);
    // Ends the offer and waits until every ended offer is freed (its reads
    // answered, its mount detached and its thread joined) and the pool's
    // threads have ended. Not on a job of this owner; the first call waits,
    // later ones return at once.
    void shutdown() EXCLUDES(mutex_);

private:
    // Takes the offer standing out to be retired (counted in retiring_).
    std::unique_ptr<PeerFileOffer> takeOffer() REQUIRES(mutex_);
    // Cancelled now, freed by a job of endings_ once what still runs ends;
    // then no longer counted in retiring_.
    void retire(std::unique_ptr<PeerFileOffer> offer) EXCLUDES(mutex_);

    // Made once and gone at shutdown, the pool after every offer that posts to
    // it. Used only while stopped_ is false or an offer taken out before is
    // still retiring, which shutdown waits for.
    std::unique_ptr<MultiTask::JobPool> pool_;
    std::unique_ptr<MultiTask::JobGroup> endings_;
    mutable base::Mutex mutex_;
    std::condition_variable retired_;
    std::unique_ptr<PeerFileOffer> offer_ GUARDED_BY(mutex_);
    // The folders of the latest offers that ended, the newest last.
    static constexpr size_t kEndedKept = 64;
    std::deque<std::filesystem::path> ended_ GUARDED_BY(mutex_);
    IDataObject *object_ GUARDED_BY(mutex_) = nullptr; // offer_'s, only compared
    // Offers taken out whose ending is not yet handed to endings_.
    size_t retiring_ GUARDED_BY(mutex_) = 0;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::atomic<uint64_t> offers_{0}; // the offers' identities
};

} // namespace platform
