#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wait_objects.h"

namespace platform {

// A byte-mode named pipe of the simulated host. Its name ("\\.\pipe\" + name)
// is a stream socket in the sysroot's run/ folder; a name too long for a
// socket path is replaced by its hash.
std::filesystem::path pipeSocketPath(std::string_view pipePath);

// One end of a connected pipe. The descriptor is non-blocking and stays open
// until the last owner lets go, so an operation still outstanding on a worker
// never sees a reused descriptor; disconnect() ends the link at once for both
// sides and wakes any waiter.
class PipeHandle {
public:
    explicit PipeHandle(int fd);
    ~PipeHandle();
    PipeHandle(const PipeHandle &) = delete;
    PipeHandle &operator=(const PipeHandle &) = delete;

    int fd() const { return fd_; }
    void disconnect();

private:
    int fd_;
};

using PipeHandlePtr = std::shared_ptr<PipeHandle>;

// What one end may have in flight towards the other: room for at least one
// whole frame of the largest size (512 KiB) with the kernel's bookkeeping, so
// a large frame crosses in one or two reads instead of many small ones.
inline constexpr int kPipeSendBufferSize = 4 * 1024 * 1024;

// The host's error number for a failed read or write on a connected pipe.
uint32_t pipeIoErrorFromErrno(int err);

// Writes what fits now, without waiting: the bytes of first then of second
// (either may be empty), gathered into one write. kSuccess with *written set
// (fewer than asked, even 0, when the pipe is full); an error when the link is
// gone. Used by a sender that owns the write direction at that moment.
uint32_t writePipeNow(const PipeHandle &pipe, const void *first, uint32_t firstSize, const void *second,
                      uint32_t secondSize, uint32_t *written);

// Reads what has arrived, without waiting: kSuccess with *got set (0 when
// nothing is waiting or the peer has closed its end); an error when the link
// is broken. Used by a reader that owns the read direction at that moment.
uint32_t readPipeNow(const PipeHandle &pipe, void *buffer, uint32_t size, uint32_t *got);

// Opens the client end (CreateFileW on a pipe path). kSuccess with *out set;
// kFileNotFound when no server listens, kPipeBusy when every instance is taken,
// kAccessDenied when the pipe may not be opened.
uint32_t openPipe(std::string_view pipePath, PipeHandlePtr *out);

// Waits until the pipe may be opened again after kPipeBusy: true when the
// server still exists once an instance may have freed up (within timeoutMs);
// false when it vanished, the time ran out or cancel was signalled.
bool waitNamedPipe(std::string_view pipePath, uint32_t timeoutMs, WaitEvent *cancel = nullptr);

// The server end: a listening socket on the pipe path. It is Waitable: it is
// signalled while a client waits to be accepted.
class PipeListener : public Waitable {
public:
    PipeListener() = default;
    ~PipeListener() override;
    PipeListener(const PipeListener &) = delete;
    PipeListener &operator=(const PipeListener &) = delete;

    // Creates the pipe with room for maxPending clients waiting to be accepted.
    // A stale pipe left by a dead server is replaced; a live one gives kAccessDenied.
    uint32_t listen(std::string_view pipePath, int maxPending);
    // kSuccess with *out, kIoPending when nobody waits, another error when the listener broke.
    uint32_t accept(PipeHandlePtr *out);
    void close();
    bool isListening() const { return fd_ >= 0; }

    int waitFd() const override { return fd_; }
    bool consumeSignal() override { return true; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Identity of the process at the other end of a connected pipe.
uint32_t getNamedPipeClientProcessId(const PipeHandle &pipe, uint32_t *pid);
uint32_t getNamedPipeClientUserId(const PipeHandle &pipe, uint32_t *uid);

// Who is at the other end of this very connection: on a client end, the
// server that listened (GetNamedPipeServerProcessId with its account and
// image); on a server end, the client. Read from the connected descriptor,
// never from another connection to the same name, so a server swapped in
// after the connect cannot stand in for the one the client talks to.
struct PipePeerIdentity {
    uint32_t pid = 0;
    uint32_t uid = 0;
    bool sameUser = false;            // runs under this process's account
    std::filesystem::path executable; // empty when it cannot be read
};

// kSuccess with *identity filled; kPipeNotConnected when the peer is unknown
// or already gone (its pid could then belong to another process).
uint32_t getNamedPipePeerIdentity(const PipeHandle &pipe, PipePeerIdentity *identity);

} // namespace platform
