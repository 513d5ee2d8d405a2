#include "halcydsdk/sound_server/microphone_fifo.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sound_server/speaker_monitor.h"

namespace halcyd::soundserver {

namespace {

// A write into a FIFO whose reader is gone raises SIGPIPE, which would end
// the host: it is held back on this thread and taken away unseen.
ssize_t writeWithoutSignal(int fd, const void *data, std::size_t bytes) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t n = ::write(fd, data, bytes);
    int error = errno;
    if (n < 0 && error == EPIPE) {
        timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

} // namespace

bool MicrophoneFifo::open(const std::string &path, const std::atomic<bool> &recording) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        HLOG(Error, "sound server: the microphone FIFO {} cannot be opened: {}", path, std::strerror(errno));
        return false;
    }
    // The path comes from the server's module list: audio goes into a FIFO only.
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        HLOG(Error, "sound server: {} is no FIFO; the microphone is not written there", path);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        fullLogged_ = false;
    }
    ticker_ = std::thread([this, &recording] { tick(recording); });
    HLOG(Info, "sound server: writing the microphone into {}", path);
    return true;
}

void MicrophoneFifo::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void MicrophoneFifo::tick(const std::atomic<bool> &recording) {
    // One data event is owed per 10 ms of recording, counted against the
    // writes the pump made: an event that found the pump still busy merges
    // with the next, so the debt is paid with quicker events, and the stream
    // keeps the real-time rate. More than 100 ms owed (a stalled host) is forgiven.
    using Clock = std::chrono::steady_clock;
    constexpr auto kPiece = std::chrono::milliseconds(10);
    constexpr auto kCatchUp = std::chrono::milliseconds(2);
    constexpr std::int64_t kMostOwed = 10;
    auto next = Clock::now() + kPiece;
    std::int64_t due = 0;
    std::uint64_t base = writes_.load();
    bool wasRecording = false;
    std::int64_t owed = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto wake = owed > 1 ? std::min(next, Clock::now() + kCatchUp) : next;
        if (stop_.wait_until(lock, wake, [this] { return stopping_; })) {
            break;
        }
        auto now = Clock::now();
        bool on = recording.load();
        if (!on || !wasRecording) {
            due = 0;
            base = writes_.load();
            next = now + kPiece;
            owed = 0;
            wasRecording = on;
            if (!on) {
                continue;
            }
        }
        while (now >= next) {
            ++due;
            next += kPiece;
        }
        owed = due - static_cast<std::int64_t>(writes_.load() - base);
        if (owed > kMostOwed) {
            due -= owed - kMostOwed;
            owed = kMostOwed;
        }
        if (owed > 0) {
            lock.unlock();
            sim::signalDriverEvent(1, sim::DriverEvent::Data);
            lock.lock();
        }
    }
}

bool MicrophoneFifo::status(std::uint32_t &room, std::uint32_t &held) {
    room = 0;
    held = 0;
    if (fd_ < 0) {
        return false;
    }
    int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity < 0 || ::ioctl(fd_, FIONREAD, &queued) < 0) {
        return false;
    }
    held = static_cast<std::uint32_t>(std::max(queued, 0));
    room = static_cast<std::uint32_t>(std::max(capacity - queued, 0));
    return true;
}

bool MicrophoneFifo::write(const std::uint8_t *data, std::int64_t length, std::int64_t &moved, std::uint32_t &room) {
    moved = 0;
    std::uint32_t held = 0;
    if (!status(room, held)) {
        HLOG(Error, "sound server: the microphone FIFO is not open");
        return false;
    }
    std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), room);
    bytes -= bytes % 4; // whole frames only
    if (bytes > 0) {
        ssize_t n = writeWithoutSignal(fd_, data, bytes);
        if (n < 0 && errno != EAGAIN) {
            HLOG(Error, "sound server: the microphone FIFO has no reader: {}", std::strerror(errno));
            return false;
        }
        moved = std::max<ssize_t>(n, 0);
    }
    writes_.fetch_add(1);
    if (moved < length) {
        if (!fullLogged_) {
            HLOG(Warning, "sound server: the microphone FIFO is full; {} of {} bytes taken", moved, length);
            fullLogged_ = true;
        }
    } else {
        fullLogged_ = false;
    }
    status(room, held);
    return true;
}

} // namespace halcyd::soundserver
