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
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log/log.h"
#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/clipboard/peer_files/peer_file_reads.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Workers per mount: reads that wait on the reader at once.
constexpr size_t kWorkers = 8;
// Ranges fetched beyond a read that follows the one before.
constexpr size_t kAheadRanges = 4;
constexpr const char *kName = "quillon-peer-files";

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
    struct fuse_session *session = nullptr;
    int wake = -1;
    std::thread receiver;
    std::atomic<bool> revoked{false};
    std::atomic<bool> stopping{false};
    ReadWorkers workers{kWorkers};
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    std::mutex readerMutex;
    std::shared_ptr<PeerFileRangeReader> reader; // readerMutex; let go once the object is destroyed

    std::mutex detachMutex;
    bool detached = false; // detachMutex

    // The open files, by the handle the kernel holds; those the kernel never
    // released (the connection ended first) go with the state.
    std::mutex filesMutex;
    std::unordered_map<uint64_t, std::shared_ptr<OpenPeerFile>> files; // filesMutex
    uint64_t lastHandle = 0;                                           // filesMutex

    ~State() {
        if (session) {
            fuse_session_destroy(session); // closes the kernel's descriptor
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    std::shared_ptr<PeerFileRangeReader> currentReader() {
        std::lock_guard<std::mutex> lock(readerMutex);
        return reader;
    }
    void signal() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wake, &one, sizeof one);
    }
    void serve();
    void detach();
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
        std::lock_guard<std::mutex> lock(s.filesMutex);
        info->fh = ++s.lastHandle;
        s.files[info->fh] =
            std::make_shared<OpenPeerFile>(node->listIndex, node->size, PeerFilesMount::kRangeSize, kAheadRanges);
    }
    if (fuse_reply_open(req, info) != 0) {
        std::lock_guard<std::mutex> lock(s.filesMutex);
        s.files.erase(info->fh); // the program went away before it got the file
    }
}

void onRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *info) {
    auto &s = stateOf(req);
    {
        std::lock_guard<std::mutex> lock(s.filesMutex);
        s.files.erase(info->fh);
    }
    fuse_reply_err(req, 0);
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *info) {
    auto &s = stateOf(req);
    const auto reader = s.currentReader();
    if (s.revoked || !reader) {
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
        std::lock_guard<std::mutex> lock(s.filesMutex);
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
    auto fetch = [state, reader, listIndex = file->listIndex()](std::shared_ptr<FileRange> range) {
        state->workers.post([state, reader, listIndex, range] {
            if (state->revoked) {
                range->finish(-EIO, {});
                return;
            }
            std::string bytes;
            const int rc = reader->readRange(listIndex, range->offset, range->size, bytes);
            range->finish(state->revoked ? -EIO : rc, std::move(bytes));
        });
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
    std::lock_guard<std::mutex> lock(detachMutex);
    if (detached) {
        return;
    }
    detached = true;
    std::string reason;
    if (!detachMount(path, &reason)) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << path.string() << " cannot be unmounted: " << reason;
        return;
    }
    const bool removed = removeOfferFolder(path, &reason);
    LOG_INFO(LogModule::Clipboard) << "peer files: unmounted " << path.string()
                                   << (removed ? std::string() : ", its folder stays: " + reason);
}

void PeerFilesMount::State::serve() {
    struct fuse_buf buffer {};
    for (;;) {
        struct pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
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
                                                      std::string *reason) {
    static std::once_flag logging;
    std::call_once(logging, [] { fuse_set_log_func(logFuse); });
    auto s = std::make_shared<State>();
    s->path = mountPoint;
    s->tree = std::move(tree);
    s->reader = std::move(reader);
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
    s->receiver = std::thread([s] {
        try {
            s->serve();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: serving ended: " << e.what();
        }
    });
    LOG_INFO(LogModule::Clipboard) << "peer files: mounted " << mountPoint.string() << " with " << s->tree->fileCount()
                                   << " files";
    return std::unique_ptr<PeerFilesMount>(new PeerFilesMount(std::move(s)));
}

PeerFilesMount::PeerFilesMount(std::shared_ptr<State> state) : state_(std::move(state)) {}

PeerFilesMount::~PeerFilesMount() {
    revoke();
    state_->detach();
    // Reads waiting on the reader end (it was cancelled); later ones answer
    // EIO without it, so the data object behind it can go.
    state_->workers.stop();
    {
        std::lock_guard<std::mutex> lock(state_->readerMutex);
        state_->reader.reset();
    }
    // The receiver answers EIO to files still open until the last is closed
    // and the kernel ends the connection; it then lets the state go itself.
    // Closing the connection here would fail them with ENOTCONN instead.
    state_->stopping = true;
    state_->signal();
    state_->receiver.detach();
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
    if (auto reader = state_->currentReader()) {
        reader->cancel();
    }
    state_->signal();
}

} // namespace platform
