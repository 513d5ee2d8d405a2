#pragma once

// The bridge from a data object that offers files as a descriptor list and
// per-file streams ("FileGroupDescriptorW" + "FileContents" with lindex, as the
// clipboard engine's own object does) to a FUSE mount of them. The object is
// called on its owner's thread, as the host's OLE would call it: GetData for an
// item's stream once there. A stream that is agile (IID_IAgileObject) and
// clones, as the engine's are, is then read by the offer's read jobs on the
// pool given, each range through a clone of its own (Seek and Read for exactly
// the range), so ranges of several files and readers wait on the peer side by
// side; any other stream is read on the owner's thread, one range at a time,
// the job waiting for it. A range unanswered at the engine's time-out gives
// EIO, never a hang, and holds up no other range of an agile stream.
//
//   MultiTask::JobPool pool("peer files", 32);   // the owner's, outlives every offer
//   // on the engine thread, where the object was put on the clipboard:
//   auto offer = platform::DataObjectFiles::mount(object, formats, platform::postToCurrentThread(),
//                                                std::chrono::milliseconds(engine.peer_timeout_ms()), pool,
//                                                nullptr, &reason);
//   offer->topLevelPaths();   // what the desktop's file lists name
//   offer->revoke();          // replaced, cancelled, session ended: EIO at once, the object let go
//   offer.reset();            // waits for the reads still running; the mount goes
//
// Threading rule: mount() may run on the owner's thread (it then calls the
// object directly) or on any other, where it waits for the descriptor list at
// most the time-out, or until cancel says the offer ended. revoke and the
// destructor run on one thread at a time, never on a read job.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/multitask/job_pool.h"
#include "platform/clipboard/peer_files/peer_files_mount.h"
#include "platform/com_object.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

namespace platform {

// A data object owner's thread: post queues a task there (false when it
// cannot), isCurrent tells whether the caller already runs there.
struct OwnerThreadPost {
    std::function<bool(std::function<void()>)> post;
    std::function<bool()> isCurrent;
};
// The calling thread (which runs Qt events: its loop or the engine's pumping
// waits), reached through a message window of its own.
OwnerThreadPost postToCurrentThread();

// The format ids the object's descriptor list and contents go by on this desktop.
struct FileGroupFormats {
    uint32_t descriptors = 0; // "FileGroupDescriptorW"
    uint32_t contents = 0;    // "FileContents"
};

// GetData(descriptors, TYMED_HGLOBAL) decoded; std::nullopt with the reason.
std::optional<std::vector<FILEDESCRIPTORW>> readFileGroup(IDataObject *object, const FileGroupFormats &formats,
                                                          std::string *reason);

class DataObjectFiles {
public:
    // Fetches the list, builds the tree (refused names logged with their
    // reason) and mounts it in a new folder of this instance, its reads jobs
    // on pool. nullptr with the reason when FUSE is missing, the list cannot
    // be read (or cancel ends the wait for it) or the mount fails.
    static std::unique_ptr<DataObjectFiles> mount(ComPtr<IDataObject> object, const FileGroupFormats &formats,
                                                  OwnerThreadPost post, std::chrono::milliseconds timeout,
                                                  MultiTask::JobPool &pool, const MultiTask::CancelToken *cancel,
                                                  std::string *reason);
    ~DataObjectFiles();

    const std::filesystem::path &folder() const;
    // The entries directly inside the mount, as local paths.
    std::vector<std::filesystem::path> topLevelPaths() const;
    // Every waiting and later read answers EIO, the mount is detached and the
    // object and its streams are let go (on the owner's thread).
    void revoke();

private:
    DataObjectFiles() = default;
    std::unique_ptr<PeerFilesMount> mount_;
    std::function<void()> release_;
};

} // namespace platform
