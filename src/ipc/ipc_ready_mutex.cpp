#include "ipc/ipc_ready_mutex.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/sysroot.h"

// Every holder of the name keeps a shared lock on its lock file; the name
// exists while any holder lives (the kernel drops the lock of a dead one).
struct IpcReadyMutex::Impl {
    int fd = -1;
    bool existed = false;
    uint32_t error = 0;
};

IpcReadyMutex::IpcReadyMutex(const std::string &name) : impl_(std::make_unique<Impl>()) {
    int fd = ::open(platform::runObjectPath(name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        impl_->error = static_cast<uint32_t>(errno);
        return;
    }
    impl_->existed = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (::flock(fd, LOCK_SH) != 0) {
        impl_->error = static_cast<uint32_t>(errno);
        ::close(fd);
        return;
    }
    impl_->fd = fd;
}

IpcReadyMutex::~IpcReadyMutex() {
    if (impl_->fd >= 0) {
        ::close(impl_->fd);
    }
}

bool IpcReadyMutex::held() const {
    return impl_->fd >= 0;
}

bool IpcReadyMutex::alreadyExisted() const {
    return impl_->existed;
}

uint32_t IpcReadyMutex::error() const {
    return impl_->error;
}

bool IpcReadyMutex::exists(const std::string &name) {
    int fd = ::open(platform::runObjectPath(name, ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}
