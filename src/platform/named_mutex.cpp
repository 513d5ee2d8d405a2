#include "platform/named_mutex.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/sysroot.h"

namespace platform {

std::unique_ptr<NamedMutex> NamedMutex::create(std::string_view name, Result &result) {
    result = Result::Failed;
    if (name.empty()) {
        setLastError(error::kInvalidParameter);
        return nullptr;
    }
    FileLock guard(runObjectPath(name, ".mguard"), FileLock::Mode::Exclusive);
    if (!guard.locked()) {
        setLastError(win32ErrorFromErrno(guard.error()));
        return nullptr;
    }
    const int fd = ::open(runObjectPath(name, ".mutex").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    // Nobody else holds a handle exactly when an exclusive lock is granted.
    const bool first = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    // Every handle then holds a shared lock; only creators under the guard ever
    // hold the exclusive one, so this cannot block for long.
    if (flockRetry(fd, LOCK_SH) != 0) {
        setLastError(win32ErrorFromErrno(errno));
        ::close(fd);
        return nullptr;
    }
    result = first ? Result::Created : Result::AlreadyExisted;
    setLastError(first ? error::kSuccess : error::kAlreadyExists);
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd));
}

bool NamedMutex::exists(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    FileLock guard(runObjectPath(name, ".mguard"), FileLock::Mode::Exclusive);
    const int fd = ::open(runObjectPath(name, ".mutex").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace platform
