#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

// Results of waitForMultipleObjectsEx, numbered as the host's wait call numbers them.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitIoCompletion = 0xC0;
inline constexpr uint32_t kWaitTimeout = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Error numbers of the pipe and wait facilities (Win32 numbering).
namespace pipe_error {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kSemTimeout = 121;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kPipeBusy = 231;
inline constexpr uint32_t kNoData = 232;
inline constexpr uint32_t kPipeNotConnected = 233;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoPending = 997;
inline constexpr uint32_t kInvalidUserBuffer = 1784;
} // namespace pipe_error

// Something a thread can wait on: a readable descriptor that signals it.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual int waitFd() const = 0;
    // Called by the wait when the descriptor was readable and this object was
    // chosen: an auto-reset event resets, a semaphore takes one count.
    // False when another waiter took the signal first.
    virtual bool consumeSignal() = 0;
};

// An event or a counting semaphore (an eventfd underneath). Every operation is
// safe from any thread.
class WaitEvent : public Waitable {
public:
    enum class Kind { AutoReset, ManualReset, Semaphore };

    explicit WaitEvent(Kind kind, uint32_t maxCount = 1);
    ~WaitEvent() override;
    WaitEvent(const WaitEvent &) = delete;
    WaitEvent &operator=(const WaitEvent &) = delete;

    bool valid() const { return fd_ >= 0; }
    // Events: signal. Semaphores: add one count (see release).
    void set();
    void reset();
    // Semaphores only: adds counts; false (nothing added) when the maximum would be exceeded.
    bool release(uint32_t count = 1);
    bool isSignalled() const;
    uint32_t count() const { return count_.load(); }

    int waitFd() const override { return fd_; }
    bool consumeSignal() override;

    // Waits for this object alone (not alertable). True when it was signalled.
    bool wait(uint32_t timeoutMs);

private:
    Kind kind_;
    uint32_t max_;
    int fd_ = -1;
    std::atomic<uint32_t> count_{0};
};

class PipeHandle;

// Overlapped I/O with completion routines on the issuing thread, the way the
// worker of a pipe socket uses it: the routine runs only inside an alertable
// wait of the thread that started the operation. The structure is the first
// member of the caller's per-direction record, so the routine gets it back.
struct Overlapped;
using CompletionRoutine = void (*)(uint32_t errorCode, uint32_t bytesTransferred, Overlapped *overlapped);

struct Overlapped {
    // Private to the wait machinery; zeroing the structure before an operation
    // is allowed while no operation is outstanding.
    uint64_t internal[2] = {0, 0};
};

// Starts a read of up to size bytes. It completes with the bytes that arrived
// (a stream read may hold any part of what the peer wrote), or with
// kBrokenPipe when the peer closed. False with *error when it could not start.
bool readFileEx(const std::shared_ptr<PipeHandle> &pipe, void *buffer, uint32_t size, Overlapped *overlapped,
                CompletionRoutine routine, uint32_t *error);
// Starts a write of size bytes; it completes once all of them are written, or
// with an error and the count written so far.
bool writeFileEx(const std::shared_ptr<PipeHandle> &pipe, const void *buffer, uint32_t size, Overlapped *overlapped,
                 CompletionRoutine routine, uint32_t *error);

// Waits for any of the objects. Returns kWaitObject0 + index of the first
// signalled one, kWaitIoCompletion when alertable and at least one completion
// routine of this thread ran, kWaitTimeout, or kWaitFailed with *error.
uint32_t waitForMultipleObjectsEx(Waitable *const *objects, uint32_t count, uint32_t timeoutMs, bool alertable,
                                  uint32_t *error = nullptr);

// Forgets every outstanding operation of the calling thread without running
// its routine (the thread is about to end and its buffers go away).
void cancelThreadIo();
// Outstanding operations of the calling thread.
size_t pendingThreadIo();

} // namespace platform
