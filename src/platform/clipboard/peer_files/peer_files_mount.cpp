#define FUSE_USE_VERSION 35

#include "platform/clipboard/peer_files/peer_files_mount.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log/log.h"
#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/clipboard/peer_files/peer_file_reads.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Ranges fetched beyond a read that follows the one before.
constexpr size_t kAheadRanges = 4;
constexpr const char *kName = "quillon-peer-files";
// The receiver's name, as the thread list shows it (15 characters at most).
constexpr const char *kThreadName = "peer-files-fuse";

void logFuse(enum fuse_log_level level, const char *format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (level <= FUSE_LOG_ERR) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: FUSE: " << text;
    } else if (level <= FUSE_LOG_NOTICE) {
        LOG_WARN(LogModule::Clipboard) << "peer files: FUSE: " << text;
    } else {
        LOG_DEBUG(LogModule::Clipboard) << "peer files: FUSE: " << text;
    }
}

} // namespace

struct PeerFilesMount::State {
    fs::path path;
    std::shared_ptr<const PeerFileTree> tree;
    std::shared_ptr<PeerFileRangeReader> reader;
    Options options;
    struct fuse_session *session = nullptr;
    int wake = -1;
    std::thread receiver;
    std::atomic<bool> revoked{false};
    // Read by the receiver: the mount is going, its thread ends.
    std::atomic<bool> stopping{false};
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    // This offer's reads on the owner's pool; made once the rest is set.
    std::unique_ptr<RangeFetches> fetches;

    base::Mutex detachMutex;
    bool detached GUARDED_BY(detachMutex) = false;

    // The open files, by the handle the kernel holds; those the kernel never
    // released (the connection ended first) go with the state.
    base::Mutex filesMutex;
    std::unordered_map<uint64_t, std::shared_ptr<OpenPeerFile>> files GUARDED_BY(filesMutex);
    uint64_t lastHandle GUARDED_BY(filesMutex) = 0;

    ~State() {
        if (session) {
            fuse_session_destroy(session); // closes the kernel's descriptor
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    void signal() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wake, &one, sizeof one);
    }
    void serve();
    void detach() EXCLUDES(detachMutex);
    void fillAttributes(size_t index, struct stat *st) const;
};

namespace {

using State = PeerFilesMount::State;

State &stateOf(fuse_req_t req) {
    return *static_cast<State *>(fuse_req_userdata(req));
}

// The node of an inode: the tree's index plus one (the root is inode 1).
const PeerFileTree::Node *nodeOf(const State &s, fuse_ino_t ino) {
    if (ino < FUSE_ROOT_ID) {
        return nullptr;
    }
    const size_t index = ino - FUSE_ROOT_ID;
    // The tree has no count of its nodes: every inode handed out came from it.
    return &s.tree->node(index);
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    auto &s = stateOf(req);
    if (s.revoked) {
        fuse_reply_err(req, EIO);
        return;
    }
    const auto *node = nodeOf(s, parent);
    if (!node || !node->folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const auto child = node->children.find(name);
    if (child == node->children.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param entry {};
    entry.ino = child->second + FUSE_ROOT_ID;
    s.fillAttributes(child->second, &entry.attr);
    fuse_reply_entry(req, &entry);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *) {
    auto &s = stateOf(req);
    if (s.revoked) {
        fuse_reply_err(req, EIO);
        return;
    }
    struct stat st {};
    s.fillAttributes(ino - FUSE_ROOT_ID, &st);
    fuse_reply_attr(req, &st, 0);
}

void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *) {
    auto &s = stateOf(req);
    if (s.revoked) {
        fuse_reply_err(req, EIO);
        return;
    }
    const auto *node = nodeOf(s, ino);
    if (!node || !node->folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, size_t>> entries{{".", ino - FUSE_ROOT_ID}, {"..", 0}};
    for (const auto &[name, child] : node->children) {
        entries.emplace_back(name, child);
    }
    std::string buffer(size, '\0');
    size_t used = 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        struct stat st {};
        st.st_ino = entries[i].second + FUSE_ROOT_ID;
        st.st_mode = s.tree->node(entries[i].second).folder ? S_IFDIR : S_IFREG;
        const size_t needs = fuse_add_direntry(req, &buffer[used], size - used, entries[i].first.c_str(), &st,
                                               static_cast<off_t>(i + 1));
        if (needs > size - used) {
            break;
        }
        used += needs;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *info) {
    auto &s = stateOf(req);
    if (s.revoked) {
        fuse_reply_err(req, EIO);
        return;
    }
    const auto *node = nodeOf(s, ino);
    if (node->folder) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Every read reaches the mount with the range the program asked for.
    info->direct_io = 1;
    info->keep_cache = 0;
    {
        base::MutexLock lock(s.filesMutex);
        info->fh = ++s.lastHandle;
        s.files[info->fh] =
            std::make_shared<OpenPeerFile>(node->listIndex, node->size, PeerFilesMount::kRangeSize, kAheadRanges);
    }
    if (fuse_reply_open(req, info) != 0) {
        base::MutexLock lock(s.filesMutex);
        s.files.erase(info->fh); // the program went away before it got the file
    }
}

void onRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *info) {
    auto &s = stateOf(req);
    {
        base::MutexLock lock(s.filesMutex);
        s.files.erase(info->fh);
    }
    fuse_reply_err(req, 0);
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *info) {
    auto &s = stateOf(req);
    if (s.revoked) {
        fuse_reply_err(req, EIO);
        return;
    }
    const auto *node = nodeOf(s, ino);
    if (offset < 0 || static_cast<uint64_t>(offset) >= node->size || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(size, node->size - static_cast<uint64_t>(offset)));
    std::shared_ptr<OpenPeerFile> file;
    {
        base::MutexLock lock(s.filesMutex);
        const auto found = s.files.find(info->fh);
        if (found != s.files.end()) {
            file = found->second;
        }
    }
    if (!file) {
        fuse_reply_err(req, EBADF);
        return;
    }
    State *state = &s;
    // Once revoked, a fetch answers EIO at once, without the reader.
    auto fetch = [state, listIndex = file->listIndex()](std::shared_ptr<FileRange> range) {
        state->fetches->fetch(listIndex, std::move(range));
    };
    file->read(static_cast<uint64_t>(offset), wanted, fetch, [req, state](int rc, const std::vector<iovec> &parts) {
        if (rc < 0 || state->revoked) {
            fuse_reply_err(req, rc < 0 ? -rc : EIO);
            return;
        }
        // Straight from the ranges' own buffers.
        fuse_reply_iov(req, parts.data(), static_cast<int>(parts.size()));
    });
}

const struct fuse_lowlevel_ops kOperations = [] {
    struct fuse_lowlevel_ops ops {};
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.release = onRelease;
    ops.read = onRead;
    return ops;
}();

} // namespace

void PeerFilesMount::State::fillAttributes(size_t index, struct stat *st) const {
    const auto &node = tree->node(index);
    std::memset(st, 0, sizeof *st);
    st->st_ino = index + FUSE_ROOT_ID;
    st->st_mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = node.folder ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    // Programs that size their buffers by it (cp does) read in large steps,
    // each several of the mount's ranges fetched side by side.
    st->st_blksize = 1 << 20;
    st->st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
    st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec = static_cast<time_t>(node.writeTime);
    st->st_uid = uid;
    st->st_gid = gid;
}

void PeerFilesMount::State::detach() {
    base::MutexLock lock(detachMutex);
    if (detached) {
        return;
    }
    detached = true;
    std::string reason;
    if (!(options.unmount ? options.unmount(path, &reason) : detachMount(path, &reason))) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << path.string() << " cannot be unmounted: " << reason;
        return;
    }
    const bool removed = removeOfferFolder(path, &reason);
    LOG_INFO(LogModule::Clipboard) << "peer files: unmounted " << path.string()
                                   << (removed ? std::string() : ", its folder stays: " + reason);
}

void PeerFilesMount::State::serve() {
    struct fuse_buf buffer {};
    while (!stopping) {
        // The reads unanswered at their deadline answer EIO here: this thread
        // is the offer's clock.
        const auto now = RangeFetches::Clock::now();
        int waitMs = -1;
        if (const auto due = fetches->expire(now)) {
            waitMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*due - now + std::chrono::microseconds(999))
                    .count());
        }
        struct pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG_ERROR(LogModule::Clipboard)
                << "peer files: serving " << path.string() << " ended: " << std::strerror(errno);
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
        }
        if (stopping) {
            break;
        }
        if (revoked) {
            detach();
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break; // the kernel ended the connection: unmounted, the last open file closed
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        if (received <= 0) {
            if (received != -ENODEV && received != 0) {
                LOG_ERROR(LogModule::Clipboard)
                    << "peer files: serving " << path.string() << " ended: " << std::strerror(-received);
            }
            break;
        }
        fuse_session_process_buf(session, &buffer);
    }
    free(buffer.mem);
}

std::unique_ptr<PeerFilesMount> PeerFilesMount::mount(const fs::path &mountPoint,
                                                      std::shared_ptr<const PeerFileTree> tree,
                                                      std::shared_ptr<PeerFileRangeReader> reader,
                                                      MultiTask::JobPool &pool, Options options, std::string *reason) {
    static std::once_flag logging;
    std::call_once(logging, [] { fuse_set_log_func(logFuse); });
    auto s = std::make_unique<State>();
    s->path = mountPoint;
    s->tree = std::move(tree);
    s->reader = std::move(reader);
    s->options = std::move(options);
    // Half the pool at most: another offer always finds threads, whatever
    // this one's peer keeps waiting.
    const size_t parallel = std::max<size_t>(1, std::min(kReadsPerOffer, pool.maxThreads() / 2));
    s->fetches =
        std::make_unique<RangeFetches>(pool, parallel, s->options.timeout,
                                       [reader = s->reader](int64_t listIndex, uint64_t offset, uint32_t size,
                                                            std::string &out, const MultiTask::CancelToken &cancel) {
                                           return reader->readRange(listIndex, offset, size, out, cancel);
                                       });
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) {
        *reason = std::string("no event descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, kName);
    s->session = fuse_session_new(&args, &kOperations, sizeof kOperations, s.get());
    fuse_opt_free_args(&args);
    if (!s->session) {
        *reason = "the FUSE library refused the filesystem";
        return nullptr;
    }
    std::string why;
    const int fd = mountFuse(mountPoint, kName, &why);
    if (fd < 0) {
        *reason = "mounting at " + mountPoint.string() + " failed: " + why;
        return nullptr;
    }
    // Mounted already: the library serves the descriptor it is handed.
    const std::string handed = "/dev/fd/" + std::to_string(fd);
    if (fuse_session_mount(s->session, handed.c_str()) != 0) {
        ::close(fd);
        s->detach();
        *reason = "the FUSE library took no descriptor";
        return nullptr;
    }
    State *state = s.get();
    s->receiver = std::thread([state] {
        try {
            state->serve();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: serving ended: " << e.what();
        }
    });
    pthread_setname_np(s->receiver.native_handle(), kThreadName);
    LOG_INFO(LogModule::Clipboard) << "peer files: mounted " << mountPoint.string() << " with " << s->tree->fileCount()
                                   << " files";
    return std::unique_ptr<PeerFilesMount>(new PeerFilesMount(std::move(s)));
}

PeerFilesMount::PeerFilesMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

PeerFilesMount::~PeerFilesMount() {
    revoke();
    // The reads still running end (they were told); none answers after this.
    state_->fetches->cancelAndWait();
    state_->stopping = true;
    fuse_session_exit(state_->session);
    state_->signal();
    state_->receiver.join();
    // Whether or not the mount could be detached, the session goes with the
    // state: a file still open, or a mount left behind, fails from then on
    // instead of holding a thread of this process.
    state_->detach();
    state_.reset();
}

const fs::path &PeerFilesMount::path() const {
    return state_->path;
}

const PeerFileTree &PeerFilesMount::tree() const {
    return *state_->tree;
}

void PeerFilesMount::revoke() {
    if (state_->revoked.exchange(true)) {
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "peer files: offer at " << state_->path.string() << " revoked";
    state_->fetches->cancel();
    // Detached here, not by the mount's thread: the folder is gone when this
    // returns, also should the process end right after.
    state_->detach();
    state_->signal();
}

} // namespace platform
