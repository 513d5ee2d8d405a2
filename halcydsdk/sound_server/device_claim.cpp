#include "halcydsdk/sound_server/device_claim.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halcydsdk/sound_server/virtual_modules.h"

namespace halcyd::soundserver {

namespace {

// The claims that have a lock file open in this process, with those that a
// forked child inherited from its parent, linked through the claims
// themselves: the one place that knows whether a second descriptor of a lock
// file would be opened here (and its close would drop the first one's lock).
// Neither has a destructor or owns memory, so both outlast what exit()
// destroys before the library's unload hook lets its claim go, and go with
// the library when it is unloaded.
std::mutex g_registryMutex;
DeviceClaim *g_openClaims = nullptr;

ClaimOutcome failure(int error, const std::string &what, std::string *reason) {
    if (error == ENOENT) {
        return ClaimOutcome::Gone;
    }
    *reason = what + ": " + std::strerror(error);
    return ClaimOutcome::Refused;
}

} // namespace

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
    const std::string folder = fifoFolderOf(fifo);
    if (folder.empty()) {
        *reason = "\"" + fifo + "\" is no microphone FIFO of this library";
        return ClaimOutcome::Refused;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return failure(errno, folder + " cannot be opened", reason);
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    int fd = -1;
    if (create) {
        fd = ::openat(dir, kClaimFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        struct stat file {};
        if (::fstatat(dir, kClaimFileName, &file, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            ::close(dir);
            return failure(error, folder + " has no readable lock file", reason);
        }
        for (DeviceClaim *other = g_openClaims, *next = nullptr; other; other = next) {
            next = other->next_;
            if (other->device_ != file.st_dev || other->inode_ != file.st_ino) {
                continue;
            }
            if (other->mine()) {
                ::close(dir);
                *reason = folder + " is held by another claim of this process";
                return ClaimOutcome::Busy;
            }
            other->forget(); // the parent's descriptor: its close would drop the lock taken below
        }
        fd = ::openat(dir, kClaimFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    int error = errno;
    ::close(dir);
    if (fd < 0) {
        return failure(error, folder + "'s lock file cannot be opened", reason);
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc = 0;
    do {
        rc = ::fcntl(fd, F_SETLK, &whole);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        ::close(fd); // no lock of this process on the file: its close drops nothing
        if (error == EACCES || error == EAGAIN) {
            *reason = folder + " is held by another process";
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
    device_ = held.st_dev;
    inode_ = held.st_ino;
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

void DeviceClaim::forget() {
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

void DeviceClaim::release() {
    if (fd_ < 0) {
        fifo_.clear();
        return;
    }
    // In the process that took it, the close lets the device go; in a child
    // that inherited the descriptor, it drops nothing of the parent's.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    forget();
}

} // namespace halcyd::soundserver
