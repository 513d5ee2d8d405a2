/*
 * Wraps POSIX IPv4 datagram calls so that callers get -1 and a Winsock number instead of errno. A
 * failing socket call goes through fail(), which stores the translated number per thread, so
 * lastSocketError() has to be asked on the thread that failed. openUdpSocket() turns on kernel
 * arrival stamps; receiveDatagram() picks the stamp out of the control data and arrivalCounter()
 * converts it to the scale of queryPerformanceCounter(), so the two can be subtracted.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_errors.h"

namespace platform {

namespace {
// Success does not reset this, so it means something only right after a call reported failure.
thread_local int g_lastSocketError = 0;

// Has to run before any other call can overwrite errno; the -1 lets callers return its result
// directly.
int fail() {
    g_lastSocketError = toWinsockError(errno);
    return -1;
}

// The kernel stamps arrivals on the wall clock; the counter runs on the steady
// clock. The datagram's age on the first moves the second back by as much.
// The two clocks are read as one moment: the counter between two wall-clock
// reads close together, so that a thread put aside between reads does not
// show up as age.
int64_t arrivalCounter(const timespec &arrived) {
    auto micros = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; };
    constexpr int64_t kCloseMicros = 200;
    int64_t counter = 0;
    int64_t wallMicros = 0;
    int64_t spread = INT64_MAX;
    // Keeps the tightest of up to four readings and stops early once one is within 200
    // microseconds.
    for (int attempt = 0; attempt < 4 && spread > kCloseMicros; ++attempt) {
        timespec first{}, second{};
        if (::clock_gettime(CLOCK_REALTIME, &first) != 0) {
            return 0;
        }
        const int64_t now = queryPerformanceCounter();
        if (::clock_gettime(CLOCK_REALTIME, &second) != 0) {
            return 0;
        }
        const int64_t apart = micros(second) - micros(first);
        // A negative gap means the wall clock was set back between the reads, so that attempt is
        // dropped.
        if (apart >= 0 && apart < spread) {
            spread = apart;
            counter = now;
            // Wall reads of 1000 and 1100 pair the counter with 1050, at most 50 off.
            wallMicros = micros(first) + apart / 2;
        }
    }
    if (spread == INT64_MAX) {
        return 0; // the wall clock went back each time
    }
    const int64_t ageMicros = wallMicros - micros(arrived);
    // A wall clock set meanwhile gives an age that cannot be.
    constexpr int64_t kMaxAgeMicros = 60 * int64_t(1000000);
    if (ageMicros < 0 || ageMicros > kMaxAgeMicros) {
        return 0;
    }
    // With the counter at 5000000 and an age of 30000, the arrival is 4970000.
    return counter - ageMicros;
}
} // namespace

int openUdpSocket() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail();
        return kInvalidSocket;
    }
    // Without arrival times a datagram's age is taken when it is read.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return s;
}

void closeSocket(int socket) {
    // Lets a caller pass on kInvalidSocket from a failed open.
    if (socket >= 0) {
        ::close(socket);
    }
}

bool setSocketNonBlocking(int socket) {
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail();
        return false;
    }
    return true;
}

int sendDatagram(int socket, const void *data, size_t size, uint32_t ipv4, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4;
    to.sin_port = port;
    const ssize_t n = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n < 0 ? fail() : static_cast<int>(n);
}

int receiveDatagram(int socket, void *buffer, size_t capacity, DatagramSource &from) {
    sockaddr_storage address{};
    iovec data{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    if (n < 0) {
        return fail();
    }
    // Clears what a reused object held from an earlier datagram; after a failed receive it is left
    // as it was.
    from = DatagramSource{};
    if (address.ss_family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
        from.isIpv4 = true;
        from.ipv4 = in->sin_addr.s_addr;
        from.port = in->sin_port;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec arrived;
            // Copied out because CMSG_DATA need not be aligned for a timespec.
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            from.arrival = arrivalCounter(arrived);
        }
    }
    return static_cast<int>(n);
}

int waitReadable(int socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    // poll takes a negative time-out as forever; here it becomes an immediate check.
    const int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        return fail();
    }
    // A pending socket error also counts as 1, and the next receive then reports it.
    return r == 0 ? 0 : 1;
}

int lastSocketError() {
    return g_lastSocketError;
}

bool parseIpv4(const std::string &text, uint32_t &ipv4) {
    in_addr a{};
    // On failure neither ipv4 nor the last socket error changes.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    ipv4 = a.s_addr;
    return true;
}

int64_t queryPerformanceCounter() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t queryPerformanceFrequency() {
    // Must match the microseconds queryPerformanceCounter() counts in.
    return 1000000;
}

uint32_t getTickCount() {
    // The cast keeps the low 32 bits; unsigned subtraction still works across the wrap, as 5 -
    // 4294967290 gives 11.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace platform
