#pragma once

// A read-only FUSE filesystem of one offer of the peer's files. The tree,
// names, sizes and times come from the offer's descriptor list; the contents
// are fetched only when a program reads (no page cache): a read fetches the
// range read, and a program that reads a file on, read after read, gets the
// next ranges fetched ahead of it, several at once, so that its copy does not
// wait one round trip per range.
//
//   MultiTask::JobPool pool("peer files", 32);   // the owner's, declared before the mounts
//   auto mount = platform::PeerFilesMount::mount(folder, tree, reader, pool, {timeout}, &reason);
//   ... programs read folder/<name> ...
//   mount->revoke();   // offer replaced, cancelled, session ended
//   mount.reset();     // its thread ends, its session goes
//
// Threading rule: requests are received on the mount's own thread (it waits
// on the session's descriptor), which answers everything but reads itself;
// reads are jobs of this offer's own group on the owner's pool, a few at a
// time, so a read that waits on the reader holds up neither listings nor
// reads of other files, nor another offer's reads. A read unanswered at the
// time-out answers EIO and, if it has not started, is never asked of the
// reader. Revoking makes every waiting read and every later call answer EIO at
// once, tells the reads running through their cancel token, and detaches the
// mount, so its folder goes at once. Destroying the mount waits for the reads
// still running, ends its thread and frees the session whether or not the
// mount could be detached: a file a program still holds fails from then on.
// revoke and the destructor may run on any thread but the mount's own and the
// reads'.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/multitask/job_pool.h"

#include "platform/clipboard/peer_files/peer_file_tree.h"

namespace platform {

// Fetches file contents for the mount. Called from the offer's read jobs,
// several calls at once (for one file too): an implementation that cannot
// serve them side by side serialises them itself.
class PeerFileRangeReader {
public:
    virtual ~PeerFileRangeReader() = default;
    // Up to size bytes of the file at listIndex from offset into out (fewer
    // only at the end of the file): 0, or a negative errno (-EIO). cancel is
    // the offer's: a read that waits wakes through cancel.onCancel once the
    // offer is revoked, and fails.
    virtual int readRange(int64_t listIndex, uint64_t offset, uint32_t size, std::string &out,
                          const MultiTask::CancelToken &cancel) = 0;
};

class PeerFilesMount {
public:
    // The most one fetch asks of the reader: what one answer of the peer carries.
    static constexpr uint32_t kRangeSize = 256u << 10;

    // The most reads of one offer running at once (fewer on a small pool).
    static constexpr size_t kReadsPerOffer = 8;

    struct Options {
        // A range the reader has not answered by then answers EIO.
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
        // Detaches the mount (detachMount); false with the reason.
        std::function<bool(const std::filesystem::path &, std::string *)> unmount;
    };

    // Mounts at mountPoint (an empty folder that exists), its reads run on
    // pool (which outlives the mount); nullptr with the reason.
    static std::unique_ptr<PeerFilesMount> mount(const std::filesystem::path &mountPoint,
                                                 std::shared_ptr<const PeerFileTree> tree,
                                                 std::shared_ptr<PeerFileRangeReader> reader, MultiTask::JobPool &pool,
                                                 Options options, std::string *reason);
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
