#pragma once

// A read-only FUSE filesystem of one offer of the peer's files. The tree,
// names, sizes and times come from the offer's descriptor list; the contents
// are fetched only when a program reads, one range reader call per read, for
// exactly the range read (no page cache, no read-ahead), so nothing moves until
// a program reads and only what it reads.
//
//   auto mount = platform::PeerFilesMount::mount(folder, tree, reader, &reason);
//   ... programs read folder/<name> ...
//   mount->revoke();   // offer replaced, cancelled, session ended
//
// Revoking makes every open file and every later call answer EIO, wakes a read
// that waits on the reader, and detaches the mount, so its folder goes at once;
// the filesystem keeps answering EIO to files that stay open until they are
// closed or the object is destroyed. The serving thread is the object's own;
// revoke and the destructor may run on any other thread.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/peer_files/peer_file_tree.h"

namespace platform {

// Fetches file contents for the mount (on whatever thread the data lives).
class PeerFileRangeReader {
public:
    virtual ~PeerFileRangeReader() = default;
    // Up to size bytes of the file at listIndex from offset into out (fewer
    // only at the end of the file): 0, or a negative errno (-EIO).
    virtual int readRange(int64_t listIndex, uint64_t offset, uint32_t size, std::string &out) = 0;
    // Every waiting and later read fails at once.
    virtual void cancel() = 0;
};

class PeerFilesMount {
public:
    // Mounts at mountPoint (an empty folder that exists); nullptr with the reason.
    static std::unique_ptr<PeerFilesMount> mount(const std::filesystem::path &mountPoint,
                                                 std::shared_ptr<const PeerFileTree> tree,
                                                 std::shared_ptr<PeerFileRangeReader> reader, std::string *reason);
    ~PeerFilesMount();
    PeerFilesMount(const PeerFilesMount &) = delete;
    PeerFilesMount &operator=(const PeerFilesMount &) = delete;

    const std::filesystem::path &path() const;
    const PeerFileTree &tree() const;
    void revoke();

    struct State;

private:
    explicit PeerFilesMount(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace platform
