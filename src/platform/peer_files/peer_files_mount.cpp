// Serves a file tree as a read-only FUSE filesystem from one thread that the mount object owns.
// State joins the two sides: the callbacks reach it through the private data given to fuse_new,
// while revoke and the destructor set an atomic flag and then write to an eventfd that the serving
// loop polls beside the FUSE descriptor. Requests are handled one after another on that thread, so
// a read waiting in the range reader holds up all others until it returns or is cancelled. Names
// and attributes are answered from the tree alone.
#define FUSE_USE_VERSION 35

#include "platform/peer_files/peer_files_mount.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log/log.h"
#include "platform/peer_files/mount_folders.h"

namespace platform {

namespace fs = std::filesystem;

// Has to stay at one address, because the FUSE library and the serving thread both keep a raw
// pointer to it.
struct PeerFilesMount::State {
    fs::path path;
    std::shared_ptr<const PeerFileTree> tree;
    std::shared_ptr<PeerFileRangeReader> reader;
    struct fuse *fuse = nullptr;
    // An eventfd adds its writes up, so several wakes before the loop looks collapse into one
    // read.
    int wake = -1;
    std::thread thread;
    std::atomic<bool> revoked{false};
    std::atomic<bool> stopping{false};
    // The destructor looks at it as well, but only after joining the thread, so it needs no
    // atomic.
    bool detached = false; // serving thread only
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    void serve();
    void detach();
};

namespace {

// Usable only inside a FUSE callback, where the library's context belongs to the request being
// served.
PeerFilesMount::State &state() {
    return *static_cast<PeerFilesMount::State *>(fuse_get_context()->private_data);
}

void *onInit(struct fuse_conn_info *, struct fuse_config *config) {
    // Every read reaches the filesystem with the range the program asked for.
    config->direct_io = 1;
    config->kernel_cache = 0;
    // Zero timeouts make the kernel ask again for names and attributes, so a revoke shows at once
    // instead of when cached answers run out.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // The library takes the returned value as the new private_data; returning the same pointer
    // keeps state() working.
    return fuse_get_context()->private_data;
}

int onGetattr(const char *path, struct stat *st, struct fuse_file_info *) {
    auto &s = state();
    if (s.revoked) {
        return -EIO;
    }
    const auto index = s.tree->find(path);
    if (!index) {
        return -ENOENT;
    }
    const auto &node = s.tree->node(*index);
    std::memset(st, 0, sizeof *st);
    st->st_mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = node.folder ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    st->st_blksize = 1 << 18; // programs read in ranges of the engine's largest
    // Units of 512 bytes, rounded up: 1 byte gives (1 + 511) / 512 = 1, and 1024 bytes give 2.
    st->st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
    st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec = static_cast<time_t>(node.writeTime);
    st->st_uid = s.uid;
    st->st_gid = s.gid;
    return 0;
}

int onReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags) {
    auto &s = state();
    if (s.revoked) {
        return -EIO;
    }
    const auto index = s.tree->find(path);
    if (!index) {
        return -ENOENT;
    }
    if (!s.tree->node(*index).folder) {
        return -ENOTDIR;
    }
    // Offset 0 in each fill call tells the library that the whole listing comes in one go, which
    // is why this callback can ignore its own offset parameter.
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[name, child] : s.tree->node(*index).children) {
        (void)child;
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int onOpen(const char *path, struct fuse_file_info *info) {
    auto &s = state();
    if (s.revoked) {
        return -EIO;
    }
    const auto index = s.tree->find(path);
    if (!index) {
        return -ENOENT;
    }
    if (s.tree->node(*index).folder) {
        return -EISDIR;
    }
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    // Lets onRead reach the node without another path lookup. The tree is held as const, so the
    // index stays good for as long as the file is open.
    info->fh = *index;
    info->direct_io = 1;
    info->keep_cache = 0;
    return 0;
}

int onRead(const char *, char *buffer, size_t size, off_t offset, struct fuse_file_info *info) {
    auto &s = state();
    if (s.revoked) {
        return -EIO;
    }
    const auto &node = s.tree->node(static_cast<size_t>(info->fh));
    // At or past the end the answer is 0 bytes, which programs take as end of file. The check also
    // keeps the subtraction below from wrapping.
    if (offset < 0 || static_cast<uint64_t>(offset) >= node.size) {
        return 0;
    }
    // With a 1000-byte file, 4096 bytes asked at offset 900 become min(4096, 100) = 100.
    const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(size, node.size - static_cast<uint64_t>(offset)));
    std::string bytes;
    const int rc = s.reader->readRange(node.listIndex, static_cast<uint64_t>(offset), wanted, bytes);
    // Asked again because a revoke may have come while the reader waited; whatever it returned is
    // then dropped in favour of EIO.
    if (s.revoked) {
        return -EIO;
    }
    if (rc < 0) {
        return rc;
    }
    // Fewer bytes than the descriptor promised would read as a shorter file:
    // the copy would look complete and be cut.
    if (bytes.size() != wanted) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << bytes.size() << " bytes instead of " << wanted << " at "
                                        << offset << " of entry " << node.listIndex;
        return -EIO;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

// Operations left null, such as write and unlink, are answered by the library as not implemented.
const struct fuse_operations kOperations = [] {
    struct fuse_operations ops {};
    ops.init = onInit;
    ops.getattr = onGetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.read = onRead;
    return ops;
}();

} // namespace

void PeerFilesMount::State::detach() {
    if (detached) {
        return;
    }
    // Set before the attempt, so a failed unmount is logged once and not tried again by the
    // destructor.
    detached = true;
    std::string reason;
    if (detachMount(path, &reason)) {
        std::error_code ec;
        fs::remove(path, ec);
        LOG_INFO(LogModule::Clipboard) << "peer files: unmounted " << path.string()
                                       << (ec ? ", its folder stays: " + ec.message() : std::string());
    } else {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << path.string() << " cannot be unmounted: " << reason;
    }
}

// Runs until told to stop, the kernel ends the connection or a receive fails. It goes on after a
// revoke, since files that are still open need their EIO answers.
void PeerFilesMount::State::serve() {
    struct fuse_session *session = fuse_get_session(fuse);
    struct fuse_buf buffer {};
    while (!stopping) {
        // The wait has no time limit, so a flag set elsewhere goes unnoticed until a request or a
        // write to wake arrives.
        struct pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter; left alone, it would make each following poll return at
            // once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
        }
        // Handled before the FUSE descriptor, so the mount is detached before another request is
        // taken.
        if (revoked) {
            detach();
        }
        if (stopping) {
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break; // the kernel ended the connection: the last open file was closed
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        if (received <= 0) {
            break;
        }
        fuse_session_process_buf(session, &buffer);
    }
    // The library allocates this memory at the first receive and reuses it for later ones;
    // releasing it is up to the caller.
    free(buffer.mem);
}

std::unique_ptr<PeerFilesMount> PeerFilesMount::mount(const fs::path &mountPoint,
                                                      std::shared_ptr<const PeerFileTree> tree,
                                                      std::shared_ptr<PeerFileRangeReader> reader,
                                                      std::string *reason) {
    auto s = std::make_unique<State>();
    s->path = mountPoint;
    s->tree = std::move(tree);
    s->reader = std::move(reader);
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    // The first entry stands in the place of a program name, which the option parser skips.
    for (const char *arg : {"quillon-peer-files", "-o", "ro,fsname=quillon-peer-files,subtype=quillon,noatime"}) {
        fuse_opt_add_arg(&args, arg);
    }
    // The pointer stays valid when s is later moved into the object, because the move hands over
    // ownership and leaves the State where it is.
    s->fuse = fuse_new(&args, &kOperations, sizeof kOperations, s.get());
    fuse_opt_free_args(&args);
    if (!s->fuse) {
        *reason = "the FUSE library refused the filesystem";
        return nullptr;
    }
    if (fuse_mount(s->fuse, mountPoint.c_str()) != 0) {
        fuse_destroy(s->fuse);
        *reason = "mounting at " + mountPoint.string() + " failed";
        return nullptr;
    }
    // Non-blocking, so neither the thread that wakes the loop nor the loop's own read can get
    // stuck on it.
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) {
        fuse_unmount(s->fuse);
        fuse_destroy(s->fuse);
        *reason = "no event descriptor";
        return nullptr;
    }
    State *raw = s.get();
    // Started last, when fuse and wake are both set and no failure path is left that would have to
    // stop it.
    s->thread = std::thread([raw] {
        // An exception that leaves a thread function ends the whole process.
        try {
            raw->serve();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: serving ended: " << e.what();
        }
    });
    LOG_INFO(LogModule::Clipboard) << "peer files: mounted " << mountPoint.string() << " with "
                                   << raw->tree->fileCount() << " files";
    return std::unique_ptr<PeerFilesMount>(new PeerFilesMount(std::move(s)));
}

PeerFilesMount::PeerFilesMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: revoke cancels a read that the join would otherwise wait for, stopping is set
// before the wake so the loop finds it, and the FUSE handle and the eventfd go only after the
// thread that uses them has ended.
PeerFilesMount::~PeerFilesMount() {
    revoke();
    state_->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    // The loop may have ended before it saw the revoke; with the thread joined, detaching from
    // here is free of races.
    if (!state_->detached) {
        state_->detach();
    }
    // Closes the connection: files still open answer ENOTCONN from here on.
    fuse_unmount(state_->fuse);
    fuse_destroy(state_->fuse);
    ::close(state_->wake);
}

const fs::path &PeerFilesMount::path() const {
    return state_->path;
}

const PeerFileTree &PeerFilesMount::tree() const {
    return *state_->tree;
}

void PeerFilesMount::revoke() {
    // The exchange lets only the first caller through, so the destructor can call this again
    // without effect.
    if (state_->revoked.exchange(true)) {
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "peer files: offer at " << state_->path.string() << " revoked";
    // The serving thread may be in the reader or in poll: cancel releases it from the first, the
    // write below from the second. The flag is already set, so both ways lead to EIO.
    state_->reader->cancel();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(state_->wake, &one, sizeof one);
}

} // namespace platform
