#include "platform/named_event.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

// The file's two bytes: the state ('1' signalled, '0' not) and the kind ('m'
// manual reset, 'a' auto reset).
constexpr off_t kStateOffset = 0;
constexpr off_t kKindOffset = 1;
// How often a waiter looks at the state; waits are short handshakes.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::filesystem::path guardPath(std::string_view name) {
    return runObjectPath(name, ".eguard");
}

char readByte(int fd, off_t offset) {
    char c = 0;
    return ::pread(fd, &c, 1, offset) == 1 ? c : 0;
}

} // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name, bool manualReset, bool initialState,
                                               Result &result) {
    result = Result::Failed;
    if (name.empty()) {
        setLastError(error::kInvalidParameter);
        return nullptr;
    }
    FileLock guard(guardPath(name), FileLock::Mode::Exclusive);
    if (!guard.locked()) {
        setLastError(win32ErrorFromErrno(guard.error()));
        return nullptr;
    }
    const int fd = ::open(runObjectPath(name, ".event").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    // Nobody else holds a handle exactly when an exclusive lock is granted.
    const bool first = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    if (first) {
        const char bytes[2] = {initialState ? '1' : '0', manualReset ? 'm' : 'a'};
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes, 2, 0) != 2) {
            setLastError(win32ErrorFromErrno(errno));
            ::close(fd);
            return nullptr;
        }
    }
    if (flockRetry(fd, LOCK_SH) != 0) {
        setLastError(win32ErrorFromErrno(errno));
        ::close(fd);
        return nullptr;
    }
    result = first ? Result::Created : Result::AlreadyExisted;
    setLastError(first ? error::kSuccess : error::kAlreadyExists);
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::string(name), fd, kAllAccess));
}

std::unique_ptr<NamedEvent> NamedEvent::open(std::string_view name, uint32_t access) {
    if (name.empty()) {
        setLastError(error::kInvalidParameter);
        return nullptr;
    }
    FileLock guard(guardPath(name), FileLock::Mode::Exclusive);
    if (!guard.locked()) {
        setLastError(win32ErrorFromErrno(guard.error()));
        return nullptr;
    }
    const int fd = ::open(runObjectPath(name, ".event").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        setLastError(error::kFileNotFound);
        return nullptr;
    }
    // Granted exclusively: no process holds the object, so it does not exist.
    if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
        ::close(fd);
        setLastError(error::kFileNotFound);
        return nullptr;
    }
    if (flockRetry(fd, LOCK_SH) != 0) {
        setLastError(win32ErrorFromErrno(errno));
        ::close(fd);
        return nullptr;
    }
    setLastError(error::kSuccess);
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::string(name), fd, access));
}

NamedEvent::~NamedEvent() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool NamedEvent::writeState(bool signalled) {
    if (!(access_ & kModifyState)) {
        setLastError(error::kAccessDenied);
        return false;
    }
    FileLock guard(guardPath(name_), FileLock::Mode::Exclusive);
    const char state = signalled ? '1' : '0';
    if (::pwrite(fd_, &state, 1, kStateOffset) != 1) {
        setLastError(win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool NamedEvent::set() {
    return writeState(true);
}

bool NamedEvent::reset() {
    return writeState(false);
}

bool NamedEvent::wait(std::chrono::milliseconds timeout) {
    if (!(access_ & kSynchronize)) {
        setLastError(error::kAccessDenied);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            FileLock guard(guardPath(name_), FileLock::Mode::Exclusive);
            if (readByte(fd_, kStateOffset) == '1') {
                if (readByte(fd_, kKindOffset) != 'm') {
                    const char cleared = '0';
                    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, &cleared, 1, kStateOffset);
                }
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
}

} // namespace platform
