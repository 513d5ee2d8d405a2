#pragma once

// The peer's files as the desktop's clipboard offers them: the entry point of
// a desktop whose clipboard receives the engine's file data object (the OLE
// slot holding "FileGroupDescriptorW" + "FileContents"). The desktop offers
// targets() for the object and asks serve() (or render()) when a program
// pastes one; the first ask mounts the offer (the descriptor list is fetched
// on the object's owner thread), and every later ask names the same mount.
// Destroying the offer (the clipboard replaced or emptied, the session ended)
// revokes the mount: open files answer EIO, the object is let go, the mount
// goes.
//
//   MultiTask::JobPool pool("peer files", 32);   // the owner's, declared before its offers
//   // on the engine thread, in the desktop's OLE slot:
//   auto offer = std::make_unique<platform::PeerFileOffer>(object, formats, platform::postToCurrentThread(),
//                                                          std::chrono::milliseconds(30000), pool);
//   for (const auto &target : offer->targets()) ... take the selection with it ...
//   // on the desktop's thread, when a program asks:
//   offer->serve("text/uri-list", [](std::optional<std::string> bytes) { ... });
//
//   platform::startPeerFiles();   // once at program start
//
// Threading rule: serve, targets and folder are safe from any thread. serve's
// request is a job of this offer's own (serial) group on the pool; its answer
// comes once, from that job, or with nothing from whoever ends the offer
// first. render waits, at most the time-out, on the calling thread: never call
// it on the owner's thread (it would wait on itself). The destructor cancels
// the offer's requests and reads and waits for them (end() first cancels
// without waiting); it runs on no job of this offer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"
#include "platform/clipboard/peer_files/data_object_files.h"

namespace platform {

// At program start: the mounts of crashed instances are cleaned, and why files
// cannot be offered, when they cannot, is said once.
void startPeerFiles();

class PeerFileOffer {
public:
    using Answer = std::function<void(std::optional<std::string> bytes)>;

    // id: the offer's identity in logs (its owner counts them).
    PeerFileOffer(ComPtr<IDataObject> object, const FileGroupFormats &formats, OwnerThreadPost owner,
                  std::chrono::milliseconds timeout, MultiTask::JobPool &pool, uint64_t id = 0);
    ~PeerFileOffer();
    PeerFileOffer(const PeerFileOffer &) = delete;
    PeerFileOffer &operator=(const PeerFileOffer &) = delete;

    uint64_t id() const { return id_; }
    // "text/uri-list" and "x-special/gnome-copied-files", or none without FUSE
    // (the reason logged).
    std::vector<std::string> targets() const;
    // A file-list target: rendered by a job of this offer and answered with
    // this offer's mount, or with nothing (the reason logged) when it cannot
    // be mounted or the offer ends first. False, answer untouched, for any
    // other target or without FUSE.
    bool serve(const std::string &target, Answer answer);
    // The target's bytes naming the mount's top-level entries, on this
    // thread; std::nullopt (the reason logged) when the offer cannot be mounted.
    std::optional<std::string> render(const std::string &target);
    // The mount's folder once mounted (empty before). Never waits for a
    // mount in progress: its owner asks it under a lock of its own.
    std::filesystem::path folder() const EXCLUDES(folderMutex_);
    // The paths its file lists name (the peer's copy: its top-level entries
    // in the mount) once mounted, empty before; as folder(), never waits.
    std::vector<std::filesystem::path> listed() const EXCLUDES(folderMutex_);
    // Ends the offer without waiting: requests answer nothing, reads EIO, the
    // mount is detached and the object let go. The destructor then waits for
    // what still runs.
    void end() EXCLUDES(mutex_);

private:
    std::optional<std::string> render(const std::string &target, const MultiTask::CancelToken *cancel) EXCLUDES(mutex_);

    const uint64_t id_;
    ComPtr<IDataObject> object_ GUARDED_BY(mutex_);
    const FileGroupFormats formats_;
    const OwnerThreadPost owner_;
    const std::chrono::milliseconds timeout_;
    MultiTask::JobPool &pool_;
    bool available_ = false;
    mutable base::Mutex mutex_;
    bool ended_ GUARDED_BY(mutex_) = false;
    std::unique_ptr<DataObjectFiles> files_ GUARDED_BY(mutex_);
    bool failed_ GUARDED_BY(mutex_) = false;
    // files_'s folder and the paths its lists name, kept apart: mutex_ is
    // held while the offer mounts.
    mutable base::Mutex folderMutex_;
    std::filesystem::path folder_ GUARDED_BY(folderMutex_);
    std::vector<std::filesystem::path> listed_ GUARDED_BY(folderMutex_);
    // Last: its jobs end before the rest goes.
    MultiTask::JobGroup requests_;
};

} // namespace platform
