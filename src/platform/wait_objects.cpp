/*
 * Lets a thread wait on eventfd-backed events and semaphores together with its own outstanding
 * pipe reads and writes, using poll. Starting a read or write only queues a record in the calling
 * thread's list; no byte moves until that same thread makes an alertable wait, which polls the
 * descriptors, moves the data and runs the completion routines. An event's atomic count and the
 * content of its eventfd change together under one process-wide mutex. A wait claims a signal
 * through consumeSignal, so of several threads woken by one auto-reset signal, one gets it and the
 * others keep waiting.
 */
#include "platform/wait_objects.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/pipe_endpoint.h"

namespace platform {

namespace {

// One mutex per process for the signal state of all events keeps the
// descriptor's readability and the flag in step without a lock per object.
std::mutex &eventMutex() {
    static std::mutex m;
    return m;
}

// The eventfd is non-blocking, so reading an empty one fails with EAGAIN and ends the loop; only
// an interrupted read is repeated.
void drainEventFd(int fd) {
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void addToEventFd(int fd, uint64_t value) {
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// An overlapped operation of the calling thread, waiting for its descriptor.
struct PendingOp {
    // Shared ownership keeps the pipe object alive while the operation is outstanding. The buffer
    // and the Overlapped stay the caller's and must outlive the operation.
    PipeHandlePtr pipe;
    char *buffer = nullptr;
    uint32_t size = 0;
    uint32_t done = 0;
    bool isWrite = false;
    Overlapped *overlapped = nullptr;
    CompletionRoutine routine = nullptr;
};

struct CompletedOp {
    CompletionRoutine routine;
    uint32_t error;
    uint32_t bytes;
    Overlapped *overlapped;
};

// Per thread, hence without a lock: no other thread can complete, count or cancel these
// operations.
thread_local std::vector<PendingOp> t_pending;

bool startOp(const PipeHandlePtr &pipe, char *buffer, uint32_t size, bool isWrite, Overlapped *overlapped,
             CompletionRoutine routine, uint32_t *error) {
    auto fail = [error](uint32_t code) {
        if (error) {
            *error = code;
        }
        return false;
    };
    if (!pipe || pipe->fd() < 0) {
        return fail(pipe_error::kInvalidHandle);
    }
    if (!buffer || !overlapped || !routine) {
        return fail(pipe_error::kInvalidUserBuffer);
    }
    // The address of the Overlapped identifies an operation, so this thread cannot queue the same
    // one again until the first has completed or been cancelled.
    for (const PendingOp &op : t_pending) {
        if (op.overlapped == overlapped) {
            return fail(pipe_error::kInvalidParameter);
        }
    }
    t_pending.push_back(PendingOp{pipe, buffer, size, 0, isWrite, overlapped, routine});
    if (error) {
        *error = pipe_error::kSuccess;
    }
    return true;
}

// Moves a ready operation forward. True when it finished (successfully or not).
bool progress(PendingOp &op, uint32_t *error) {
    const int fd = op.pipe->fd();
    if (!op.isWrite) {
        // MSG_DONTWAIT turns a readiness that has passed into EAGAIN, which leaves the operation
        // queued for the next poll instead of blocking the thread.
        ssize_t n = ::recv(fd, op.buffer, op.size, MSG_DONTWAIT);
        if (n > 0) {
            op.done = static_cast<uint32_t>(n);
            *error = pipe_error::kSuccess;
            return true;
        }
        if (n == 0) {
            *error = pipe_error::kBrokenPipe;
            return true;
        }
        if (errno == EAGAIN || errno == EINTR) {
            return false;
        }
        *error = pipeIoErrorFromErrno(errno);
        return true;
    }
    // The count in done survives between calls, so a partial write resumes where it stopped: if
    // send takes 6 of 10 bytes and then reports EAGAIN, the next call sends the 4 bytes from
    // buffer + 6. MSG_NOSIGNAL makes a closed peer an error code rather than a SIGPIPE.
    while (op.done < op.size) {
        ssize_t n = ::send(fd, op.buffer + op.done, op.size - op.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            op.done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return false;
        }
        *error = n == 0 ? pipe_error::kNoData : pipeIoErrorFromErrno(errno);
        return true;
    }
    *error = pipe_error::kSuccess;
    return true;
}

} // namespace

WaitEvent::WaitEvent(Kind kind, uint32_t maxCount) : kind_(kind), max_(kind == Kind::Semaphore ? maxCount : 1) {
    // With EFD_SEMAPHORE a read takes one count off the descriptor; without it a read takes the
    // whole content. consumeSignal relies on this difference.
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | (kind == Kind::Semaphore ? EFD_SEMAPHORE : 0));
}

WaitEvent::~WaitEvent() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WaitEvent::set() {
    if (kind_ == Kind::Semaphore) {
        release(1);
        return;
    }
    std::lock_guard<std::mutex> lock(eventMutex());
    // Setting an event that is already signalled writes nothing, so its descriptor holds at most 1
    // and one read makes it unreadable again.
    if (count_.load() == 0) {
        count_.store(1);
        addToEventFd(fd_, 1);
    }
}

void WaitEvent::reset() {
    std::lock_guard<std::mutex> lock(eventMutex());
    if (kind_ == Kind::Semaphore) {
        return;
    }
    if (count_.load() != 0) {
        count_.store(0);
        drainEventFd(fd_);
    }
}

bool WaitEvent::release(uint32_t count) {
    std::lock_guard<std::mutex> lock(eventMutex());
    // The sum is taken in 64 bits because a 32-bit one could wrap and pass the check. With a
    // maximum of 3 and a count of 2, release(2) gives 4 and is refused whole.
    if (kind_ != Kind::Semaphore || count == 0 || count_.load() + uint64_t(count) > max_) {
        return false;
    }
    count_.fetch_add(count);
    addToEventFd(fd_, count);
    return true;
}

bool WaitEvent::isSignalled() const {
    return count_.load() != 0;
}

bool WaitEvent::consumeSignal() {
    std::lock_guard<std::mutex> lock(eventMutex());
    if (count_.load() == 0) {
        return false;
    }
    // A manual-reset event keeps its count and its readable descriptor, so every waiter gets
    // through until reset().
    if (kind_ == Kind::ManualReset) {
        return true;
    }
    count_.fetch_sub(kind_ == Kind::Semaphore ? 1 : count_.load());
    // A semaphore descriptor gives back one count per read; an event's read
    // empties it.
    drainEventFd(fd_);
    return true;
}

bool WaitEvent::wait(uint32_t timeoutMs) {
    Waitable *self = this;
    return waitForMultipleObjectsEx(&self, 1, timeoutMs, false) == kWaitObject0;
}

bool readFileEx(const PipeHandlePtr &pipe, void *buffer, uint32_t size, Overlapped *overlapped,
                CompletionRoutine routine, uint32_t *error) {
    return startOp(pipe, static_cast<char *>(buffer), size, false, overlapped, routine, error);
}

bool writeFileEx(const PipeHandlePtr &pipe, const void *buffer, uint32_t size, Overlapped *overlapped,
                 CompletionRoutine routine, uint32_t *error) {
    return startOp(pipe, const_cast<char *>(static_cast<const char *>(buffer)), size, true, overlapped, routine, error);
}

uint32_t waitForMultipleObjectsEx(Waitable *const *objects, uint32_t count, uint32_t timeoutMs, bool alertable,
                                  uint32_t *error) {
    using Clock = std::chrono::steady_clock;
    const bool waitsForever = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitsForever ? 0 : timeoutMs);
    // Kept per thread: a worker waits once per event and should not allocate
    // each time. Nothing reads it after the completion routines have run, so a
    // routine that waits itself does no harm.
    thread_local std::vector<pollfd> t_fds;
    std::vector<pollfd> &fds = t_fds;
    for (;;) {
        fds.clear();
        for (uint32_t i = 0; i < count; ++i) {
            fds.push_back(pollfd{objects[i]->waitFd(), POLLIN, 0});
        }
        // Without alertable the thread's operations are not even polled; they stay queued for a
        // later alertable wait.
        const size_t opCount = alertable ? t_pending.size() : 0;
        for (size_t i = 0; i < opCount; ++i) {
            fds.push_back(pollfd{t_pending[i].pipe->fd(), short(t_pending[i].isWrite ? POLLOUT : POLLIN), 0});
        }
        int waitMs = -1;
        if (!waitsForever) {
            // Worked out anew on each turn, so interruptions and lost signals do not stretch the
            // wait: 30 ms into a 100 ms timeout, poll gets at most 70. It is held at 0 or above
            // because poll takes a negative value as forever.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::max<long long>(0, left));
        }
        int rc = ::poll(fds.data(), fds.size(), waitMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error) {
                *error = pipeIoErrorFromErrno(errno);
            }
            return kWaitFailed;
        }
        if (opCount > 0) {
            std::vector<CompletedOp> completed;
            // Going from the back keeps the lower indices in step with fds while entries are
            // erased. If operations 0 and 2 of three finish, 2 is erased first, then 0, and
            // completed holds 2, 0 until it is reversed.
            for (size_t i = opCount; i-- > 0;) {
                if (fds[count + i].revents == 0) {
                    continue;
                }
                uint32_t opError = 0;
                if (progress(t_pending[i], &opError)) {
                    PendingOp &op = t_pending[i];
                    completed.push_back(CompletedOp{op.routine, opError, op.done, op.overlapped});
                    t_pending.erase(t_pending.begin() + static_cast<long>(i));
                }
            }
            if (!completed.empty()) {
                // Oldest first, the order the operations were issued in.
                std::reverse(completed.begin(), completed.end());
                // The routines run from the copied records, after the loop over t_pending has
                // ended, so a routine may start its next operation, which changes that list.
                // Objects signalled in the same poll are not consumed here and remain for the next
                // wait.
                for (const CompletedOp &c : completed) {
                    c.routine(c.error, c.bytes, c.overlapped);
                }
                return kWaitIoCompletion;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Readable is only a hint: another thread may have taken the signal since poll
            // returned. consumeSignal then gives false, and the scan goes on to the next object.
            // The lowest index wins when several are signalled.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->consumeSignal()) {
                return kWaitObject0 + i;
            }
        }
        // Checked after the scan, so a timeout of 0 still polls once and can return a signalled
        // object.
        if (!waitsForever && Clock::now() >= deadline) {
            return kWaitTimeout;
        }
    }
}

void cancelThreadIo() {
    t_pending.clear();
}

size_t pendingThreadIo() {
    return t_pending.size();
}

} // namespace platform
