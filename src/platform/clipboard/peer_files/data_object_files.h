#pragma once

// The bridge from a data object that offers files as a descriptor list and
// per-file streams ("FileGroupDescriptorW" + "FileContents" with lindex, as the
// clipboard engine's own object does) to a FUSE mount of them. The object is
// called on its owner's thread, as the host's OLE would call it: GetData for an
// item's stream once there. A stream that is agile (IID_IAgileObject) and
// clones, as the engine's are, is then read on threads of the process, each
// range through a clone of its own (Seek and Read for exactly the range), so
// ranges of several files and readers wait on the peer side by side; any other
// stream is read on the owner's thread, one range at a time. The mount's
// thread waits for a range at most the engine's time-out, so a stalled peer
// gives EIO, never a hang, and holds up no other range of an agile stream.
//
//   // on the engine thread, where the object was put on the clipboard:
//   auto offer = platform::DataObjectFiles::mount(object, platform::postToCurrentThread(),
//                                                std::chrono::milliseconds(engine.peer_timeout_ms()), &reason);
//   offer->topLevelPaths();   // what the desktop's file lists name
//   offer.reset();            // replaced, cancelled, session ended: EIO, then the mount goes
//
// The descriptor list is fetched on the owner's thread too: mount() may run
// there (it then calls the object directly) or on any other thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/ole.h"
#include "platform/clipboard/peer_files/peer_files_mount.h"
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
    // reason) and mounts it in a new folder of this instance. nullptr with the
    // reason when FUSE is missing, the list cannot be read or the mount fails.
    static std::unique_ptr<DataObjectFiles> mount(ComPtr<IDataObject> object, const FileGroupFormats &formats,
                                                  OwnerThreadPost post, std::chrono::milliseconds timeout,
                                                  std::string *reason);
    ~DataObjectFiles();

    const std::filesystem::path &folder() const;
    // The entries directly inside the mount, as local paths.
    std::vector<std::filesystem::path> topLevelPaths() const;
    IDataObject *object() const;
    void revoke();

private:
    DataObjectFiles() = default;
    ComPtr<IDataObject> object_;
    std::unique_ptr<PeerFilesMount> mount_;
    std::function<void()> release_;
};

} // namespace platform
