#include "halcydsdk/sound_server/device_claim.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "halcydsdk/sound_server/virtual_modules.h"

namespace halcyd::soundserver {

ClaimOutcome DeviceClaim::take(const std::string &fifo, std::string *reason) {
    if (holds(fifo)) {
        return ClaimOutcome::Held;
    }
    release();
    const std::string folder = fifoFolderOf(fifo);
    if (folder.empty()) {
        *reason = "\"" + fifo + "\" is no microphone FIFO of this library";
        return ClaimOutcome::Refused;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) {
            return ClaimOutcome::Gone;
        }
        *reason = folder + " cannot be opened: " + std::strerror(error);
        return ClaimOutcome::Refused;
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            *reason = folder + " is held by another process";
            return ClaimOutcome::Busy;
        }
        *reason = folder + " cannot be locked: " + std::strerror(error);
        return ClaimOutcome::Refused;
    }
    fd_ = fd;
    fifo_ = fifo;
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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    fifo_.clear();
}

} // namespace halcyd::soundserver
