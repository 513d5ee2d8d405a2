#pragma once

// A read-only FUSE filesystem of one offer of the peer's files. The tree,
// names, sizes and times come from the offer's descriptor list; the contents
// are fetched only when a program reads (no page cache): a read fetches the
// range read, and a program that reads a file on, read after read, gets the
// next ranges fetched ahead of it, several at once, so that its copy does not
// wait one round trip per range.
//
//   auto mount = platform::PeerFilesMount::mount(folder, tree, reader, &reason);
//   ... programs read folder/<name> ...
//   mount->revoke();   // offer replaced, cancelled, session ended
//
// Requests are received on the object's own thread, which answers everything
// but reads itself; reads go to a few workers of the mount's own, so a read
// that waits on the reader holds up neither listings nor reads of other files.
// Revoking makes every open file and every later call answer EIO, wakes a read
// that waits on the reader, and detaches the mount, so its folder goes at once.
// Files that stay open keep answering EIO, also after the object is destroyed,
// until the last one is closed. revoke and the destructor may run on any
// thread; the destructor waits for no open file.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clipboard/peer_files/peer_file_tree.h"

namespace platform {

// Fetches file contents for the mount. Called from the mount's workers,
// several calls at once (for one file too): an implementation that cannot
// serve them side by side serialises them itself.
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
    // The most one fetch asks of the reader: what one answer of the peer carries.
    static constexpr uint32_t kRangeSize = 256u << 10;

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
    explicit PeerFilesMount(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace platform
