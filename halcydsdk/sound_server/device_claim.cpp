#include "halcydsdk/sound_server/device_claim.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halcydsdk/sound_server/virtual_modules.h"

namespace halcyd::soundserver {

namespace {

// The claims of this copy of the code that have a lock file open, so that a
// child forked without exec closes its copies of their descriptors at once:
// an open file description's lock lasts while any descriptor of it is open,
// and the host's hold must not outlive the host in its children. Neither
// has a destructor or owns memory, so both outlast what exit() destroys
// before the library's unload hook lets its claim go.
std::mutex g_registryMutex;
DeviceClaim *g_openClaims = nullptr;
std::once_flag g_forkHandlers;

ClaimOutcome failure(int error, const std::string &what, std::string *reason) {
    if (error == ENOENT) {
        return ClaimOutcome::Gone;
    }
    *reason = what + ": " + std::strerror(error);
    return ClaimOutcome::Refused;
}

} // namespace

// Registered per copy of the code: a copy that is unloaded takes its handlers along.
void DeviceClaim::beforeFork() {
    g_registryMutex.lock();
}

void DeviceClaim::afterForkInParent() {
    g_registryMutex.unlock();
}

void DeviceClaim::afterForkInChild() {
    // The child's only thread, before the child's own code runs: close() and
    // plain stores only.
    for (DeviceClaim *claim = g_openClaims, *next = nullptr; claim; claim = next) {
        next = claim->next_;
        ::close(claim->fd_);
        claim->fd_ = -1;
        claim->owner_ = -1;
        claim->next_ = nullptr;
        claim->fifo_.clear();
    }
    g_openClaims = nullptr;
    g_registryMutex.unlock();
}

bool DeviceClaim::mine() const {
    return fd_ >= 0 && owner_ == ::getpid();
}

std::string DeviceClaim::fifo() const {
    return mine() ? fifo_ : std::string();
}

ClaimOutcome DeviceClaim::take(const std::string &fifo, std::string *reason) {
    return open(fifo, false, reason);
}

ClaimOutcome DeviceClaim::takeNew(const std::string &fifo, std::string *reason) {
    return open(fifo, true, reason);
}

ClaimOutcome DeviceClaim::open(const std::string &fifo, bool create, std::string *reason) {
    if (holds(fifo)) {
        return ClaimOutcome::Held;
    }
    release();
    std::call_once(g_forkHandlers, [] {
        ::pthread_atfork(&DeviceClaim::beforeFork, &DeviceClaim::afterForkInParent, &DeviceClaim::afterForkInChild);
    });
    const std::string folder = fifoFolderOf(fifo);
    if (folder.empty()) {
        *reason = "\"" + fifo + "\" is no microphone FIFO of this library";
        return ClaimOutcome::Refused;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return failure(errno, folder + " cannot be opened", reason);
    }
    // Held from the open on: a fork meanwhile must find the descriptor listed.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    const int fd = create ? ::openat(dir, kClaimFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                          : ::openat(dir, kClaimFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    ::close(dir);
    if (fd < 0) {
        return failure(error, folder + "'s lock file cannot be opened", reason);
    }
    // A lock of this open file description: it conflicts with every other
    // description's, another copy of the library in this process included,
    // and no other descriptor's close lets it go.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc = 0;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &whole);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        ::close(fd);
        if (error == EACCES || error == EAGAIN) {
            *reason = folder + " is held by another process or another claim of this one";
            return ClaimOutcome::Busy;
        }
        *reason = folder + " cannot be locked: " + std::strerror(error);
        return ClaimOutcome::Refused;
    }
    // A holder that removed the folder meanwhile unlinked the lock file
    // before it let go: a lock on the file that is no longer there holds
    // a device that is going.
    struct stat held {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) {
        ::close(fd);
        return ClaimOutcome::Gone;
    }
    fd_ = fd;
    owner_ = ::getpid();
    fifo_ = fifo;
    next_ = g_openClaims;
    g_openClaims = this;
    return ClaimOutcome::Held;
}

ClaimOutcome DeviceClaim::takeWithin(const std::string &fifo, std::chrono::milliseconds limit, std::string *reason) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ClaimOutcome outcome = take(fifo, reason);
        if (outcome != ClaimOutcome::Busy || std::chrono::steady_clock::now() >= end) {
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void DeviceClaim::release() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (fd_ < 0) {
        fifo_.clear();
        return;
    }
    for (DeviceClaim **link = &g_openClaims; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
    next_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    owner_ = -1;
    fifo_.clear();
}

} // namespace halcyd::soundserver
