/*
 * Carries named pipes over Unix stream sockets and turns errno values into pipe_error codes. A
 * pipe name maps to a socket file; a listener binds it and hands out accepted ends, a client
 * connects to it, and either end becomes a shared PipeHandle that closes its descriptor with the
 * last owner. Reads, writes and accepts return at once, with 0 bytes or kIoPending when there is
 * nothing to do, so waiting is left to the caller. Identity queries use the credentials the kernel
 * keeps for the connected socket, not anything the peer sends.
 */
#include "platform/pipe_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/processes.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

bool makeAddress(const std::filesystem::path &path, sockaddr_un *addr) {
    const std::string text = path.string();
    // The >= keeps one byte for the ending zero, which the memset supplies: with the 108 bytes of
    // Linux, the longest path is 107.
    if (text.empty() || text.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, text.data(), text.size());
    return true;
}

// ECONNREFUSED means a socket file with nobody listening, which to a client is the same as no
// pipe. EAGAIN is what a non-blocking Unix connect gives when the server's queue is full, hence
// busy.
uint32_t connectErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
        return pipe_error::kFileNotFound;
    case EAGAIN:
        return pipe_error::kPipeBusy;
    case EACCES:
    case EPERM:
        return pipe_error::kAccessDenied;
    case ENOMEM:
    case ENOBUFS:
        return pipe_error::kNotEnoughMemory;
    default:
        return pipe_error::kInvalidParameter;
    }
}

// Gives a connected end the room of a pipe instance; a refusal only leaves the
// kernel's default, which works, just with smaller reads.
void setPipeBuffer(int fd) {
    const int size = kPipeSendBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Connects a new non-blocking stream socket to path; errno on failure.
int connectSocket(const std::filesystem::path &path, int *err) {
    sockaddr_un addr;
    if (!makeAddress(path, &addr)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int rc;
    do {
        // A Unix socket connects at once or fails, so there is no connection in progress to wait
        // for although the socket is non-blocking.
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // errno is saved before close(), which may overwrite it.
    if (rc < 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    *err = 0;
    return fd;
}

} // namespace

// For links that are already up. EPIPE comes from writing after the link was closed, ECONNRESET
// from a peer that closed with data still unread.
uint32_t pipeIoErrorFromErrno(int err) {
    switch (err) {
    case EPIPE:
        return pipe_error::kNoData;
    case ECONNRESET:
        return pipe_error::kBrokenPipe;
    case ENOTCONN:
        return pipe_error::kPipeNotConnected;
    case EBADF:
        return pipe_error::kInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
        return pipe_error::kNotEnoughMemory;
    case EFAULT:
        return pipe_error::kInvalidUserBuffer;
    case EACCES:
    case EPERM:
        return pipe_error::kAccessDenied;
    default:
        return pipe_error::kInvalidParameter;
    }
}

std::filesystem::path pipeSocketPath(std::string_view pipePath) {
    std::string_view name = pipePath;
    // The prefix is optional: "\\.\pipe\demo" loses its first nine characters and ends up at the
    // same "pipe-demo" socket as plain "demo". The comparison is exact, including case.
    if (name.size() >= kPipePrefix.size() && std::equal(kPipePrefix.begin(), kPipePrefix.end(), name.begin())) {
        name.remove_prefix(kPipePrefix.size());
    }
    return runObjectPath("pipe-" + std::string(name), ".sock");
}

PipeHandle::PipeHandle(int fd) : fd_(fd) {}

PipeHandle::~PipeHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void PipeHandle::disconnect() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

uint32_t openPipe(std::string_view pipePath, PipeHandlePtr *out) {
    // Cleared first, so a failed open leaves the caller with no handle instead of an old one.
    out->reset();
    int err = 0;
    int fd = connectSocket(pipeSocketPath(pipePath), &err);
    if (fd < 0) {
        return connectErrorFromErrno(err);
    }
    setPipeBuffer(fd);
    *out = std::make_shared<PipeHandle>(fd);
    return pipe_error::kSuccess;
}

uint32_t writePipeNow(const PipeHandle &pipe, const void *first, uint32_t firstSize, const void *second,
                      uint32_t secondSize, uint32_t *written) {
    *written = 0;
    if (pipe.fd() < 0) {
        return pipe_error::kInvalidHandle;
    }
    iovec parts[2] = {{const_cast<void *>(first), firstSize}, {const_cast<void *>(second), secondSize}};
    msghdr message{};
    // An empty first part is left out by starting at the second entry: sizes 0 and 10 give parts +
    // 1 with length 1, sizes 10 and 0 give parts with length 1, and two empty parts end below
    // without a system call.
    message.msg_iov = firstSize > 0 ? parts : parts + 1;
    message.msg_iovlen = firstSize > 0 ? (secondSize > 0 ? 2 : 1) : (secondSize > 0 ? 1 : 0);
    if (message.msg_iovlen == 0) {
        return pipe_error::kSuccess;
    }
    for (;;) {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed link, which would end the process by default,
        // into a plain EPIPE. The count may be smaller than both parts together, and the caller
        // has to send the rest.
        const ssize_t n = ::sendmsg(pipe.fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<uint32_t>(n);
            return pipe_error::kSuccess;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full socket buffer is no error: *written stays 0 and the caller tries again when there
        // is room.
        if (errno == EAGAIN) {
            return pipe_error::kSuccess;
        }
        return pipeIoErrorFromErrno(errno);
    }
}

uint32_t readPipeNow(const PipeHandle &pipe, void *buffer, uint32_t size, uint32_t *got) {
    *got = 0;
    if (pipe.fd() < 0) {
        return pipe_error::kInvalidHandle;
    }
    for (;;) {
        // PipeHandle takes any descriptor, so the flag keeps this call from waiting even on a
        // blocking one.
        const ssize_t n = ::recv(pipe.fd(), buffer, size, MSG_DONTWAIT);
        if (n >= 0) {
            *got = static_cast<uint32_t>(n);
            return pipe_error::kSuccess;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return pipe_error::kSuccess;
        }
        return pipeIoErrorFromErrno(errno);
    }
}

bool waitNamedPipe(std::string_view pipePath, uint32_t timeoutMs, WaitEvent *cancel) {
    // The socket keeps no list of free instances to wait on; a short pause lets
    // the server accept its waiting clients, and the server still existing is
    // the answer, as a wait that saw an instance free up.
    constexpr uint32_t kPauseMs = 20;
    // At most 20 ms whatever the caller allows: a timeout of 5 pauses 5 ms, one of 5000 pauses 20
    // ms, so a caller that still finds the pipe busy has to loop. Without a cancel event the
    // descriptor is -1, which poll ignores, and the call is a plain sleep.
    const uint32_t pause = std::min(timeoutMs, kPauseMs);
    // The cancel event is only looked at, not consumed: its owner still has to see it.
    pollfd fd{cancel ? cancel->waitFd() : -1, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(pause));
    // A signalled cancel wins, even when the pipe is there.
    if (cancel && cancel->isSignalled()) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(pipeSocketPath(pipePath), ec);
}

PipeListener::~PipeListener() {
    close();
}

uint32_t PipeListener::listen(std::string_view pipePath, int maxPending) {
    // Lets go of an earlier pipe of this object first; under the same name, the probe below would
    // take it for another live server.
    close();
    const std::filesystem::path path = pipeSocketPath(pipePath);
    sockaddr_un addr;
    if (!makeAddress(path, &addr)) {
        return pipe_error::kInvalidParameter;
    }
    std::error_code ec;
    // bind() fails on an existing file, so a leftover has to go first. Connecting tells the cases
    // apart: success, or EAGAIN from a full queue, means that somebody listens. The probe reaches
    // that server as a client that hangs up at once.
    if (std::filesystem::exists(path, ec)) {
        int err = 0;
        int probe = connectSocket(path, &err);
        if (probe >= 0 || err == EAGAIN) {
            if (probe >= 0) {
                ::close(probe);
            }
            return pipe_error::kAccessDenied; // another server owns the pipe
        }
        std::filesystem::remove(path, ec); // left by a server that died
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return connectErrorFromErrno(errno);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // The address was free a moment ago, so EADDRINUSE means that another server took it in
        // between. The code is worked out before close() can change errno.
        uint32_t code = errno == EADDRINUSE ? pipe_error::kAccessDenied : connectErrorFromErrno(errno);
        ::close(fd);
        return code;
    }
    // Every local user may open the pipe; the server checks who connected.
    ::chmod(path.c_str(), 0666);
    // Clients are refused until this call, so the file mode is in place before the first one gets
    // in. A maxPending of zero or less is raised to 1.
    if (::listen(fd, std::max(1, maxPending)) < 0) {
        uint32_t code = connectErrorFromErrno(errno);
        ::close(fd);
        // The file came from the bind above, so it is removed along with the socket.
        std::filesystem::remove(path, ec);
        return code;
    }
    // Stored only after full success: a failed listen leaves the object closed, and close() then
    // has no path to delete.
    fd_ = fd;
    path_ = path;
    return pipe_error::kSuccess;
}

uint32_t PipeListener::accept(PipeHandlePtr *out) {
    out->reset();
    if (fd_ < 0) {
        return pipe_error::kInvalidHandle;
    }
    for (;;) {
        // Accepted sockets do not inherit the non-blocking mode from the listener on Linux, so it
        // is asked for again here.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            setPipeBuffer(fd);
            *out = std::make_shared<PipeHandle>(fd);
            return pipe_error::kSuccess;
        }
        // ECONNABORTED concerns one client that gave up while queued; the next one may be fine.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EAGAIN) {
            return pipe_error::kIoPending;
        }
        return connectErrorFromErrno(errno);
    }
}

void PipeListener::close() {
    // Guarded by the descriptor, so a second call does nothing and cannot delete a socket file
    // that another server has bound since.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        path_.clear();
    }
}

namespace {

// The peer's credentials as the kernel recorded them when the link was made.
uint32_t peerCredentials(const PipeHandle &pipe, ucred *cred) {
    // On a client end these are the credentials from the server's listen() call, so they name that
    // process even if another one accepts on the descriptor.
    socklen_t len = sizeof *cred;
    if (::getsockopt(pipe.fd(), SOL_SOCKET, SO_PEERCRED, cred, &len) < 0) {
        return errno == EBADF ? pipe_error::kInvalidHandle : pipe_error::kPipeNotConnected;
    }
    // No process behind it: not a link to anyone.
    return cred->pid > 0 ? pipe_error::kSuccess : pipe_error::kPipeNotConnected;
}

// True while the other end still holds the link open.
bool peerStillConnected(const PipeHandle &pipe) {
    // The zero timeout makes this a look without waiting. POLLRDHUP also fires when the peer has
    // shut down only its writing half, and that counts as gone too.
    pollfd fd{pipe.fd(), POLLRDHUP, 0};
    int rc;
    do {
        rc = ::poll(&fd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // No event at all means that the link is up; a poll that fails counts as disconnected.
    return rc == 0 || (rc > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0);
}

} // namespace

uint32_t getNamedPipeClientProcessId(const PipeHandle &pipe, uint32_t *pid) {
    ucred cred{};
    // *pid is written only on success, so on an error the caller's value stays as it was.
    const uint32_t error = peerCredentials(pipe, &cred);
    if (error == pipe_error::kSuccess) {
        *pid = static_cast<uint32_t>(cred.pid);
    }
    return error;
}

uint32_t getNamedPipeClientUserId(const PipeHandle &pipe, uint32_t *uid) {
    ucred cred{};
    const uint32_t error = peerCredentials(pipe, &cred);
    if (error == pipe_error::kSuccess) {
        *uid = static_cast<uint32_t>(cred.uid);
    }
    return error;
}

uint32_t getNamedPipePeerIdentity(const PipeHandle &pipe, PipePeerIdentity *identity) {
    ucred cred{};
    const uint32_t error = peerCredentials(pipe, &cred);
    if (error != pipe_error::kSuccess) {
        return error;
    }
    // Collected in a local first, so *identity stays untouched when the last check fails.
    PipePeerIdentity out;
    out.pid = static_cast<uint32_t>(cred.pid);
    out.uid = static_cast<uint32_t>(cred.uid);
    out.sameUser = cred.uid == ::geteuid();
    if (auto exe = processApi().executablePath(out.pid)) {
        out.executable = *exe;
    }
    // The image was looked up by pid: it belongs to the peer only if the peer
    // still holds the link, so its pid cannot have gone to another process.
    if (!peerStillConnected(pipe)) {
        return pipe_error::kPipeNotConnected;
    }
    // A null identity is allowed and leaves just the check that the peer is known and still
    // connected.
    if (identity) {
        *identity = std::move(out);
    }
    return pipe_error::kSuccess;
}

} // namespace platform
