/*
 * Takes a flock on a separate lock file in the constructor and gives it up in the destructor;
 * failure is not thrown but kept as an errno, so callers learn of it through locked().
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

int flockRetry(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

FileLock::FileLock(const std::filesystem::path &lockFile, Mode mode) {
    std::error_code ec;
    std::filesystem::create_directories(lockFile.parent_path(), ec);
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    if (flockRetry(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
        error_ = errno;
        ::close(fd);
        return;
    }
    // Stored only once the lock is granted, so a valid descriptor here means a held lock.
    fd_ = fd;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

} // namespace platform
