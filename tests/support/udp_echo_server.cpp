/*
 * Answers UDP datagrams from a single thread that sleeps in poll until a datagram arrives, the
 * oldest queued answer falls due, or the destructor signals an eventfd. A received datagram is
 * altered as the mode asks, given a due time and queued; later passes of the loop send it and
 * record its timing. The queue and flood state belong to that thread alone, while the timing lists
 * are shared with callers under the mutex and the counters are atomic.
 */
#include "support/udp_echo_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::test {

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel choose a free port, so the real one is read back with getsockname into
// bound. Throws when the socket can't be made or bound.
int bindUdp(const std::string &address, uint16_t port, uint16_t &bound) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        throw std::runtime_error("echo server: no socket");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        ::close(s);
        throw std::runtime_error("echo server: cannot bind " + address);
    }
    socklen_t length = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    bound = ntohs(local.sin_port);
    // Asks the kernel to attach a receive time to each datagram as the control message that
    // arrivalOf looks for.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return s;
}

// When a datagram reached the machine, from the kernel's wall-clock stamp;
// now when there is none.
Clock::time_point arrivalOf(msghdr &message) {
    const Clock::time_point now = Clock::now();
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // The stamp is wall-clock time but due times use the steady clock, so only the age
            // carries over: a stamp 3 ms old gives now minus 3 ms.
            const auto age = std::chrono::system_clock::now().time_since_epoch() -
                             (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
            // A step of the wall clock can make the age negative or huge; such a stamp is ignored
            // and the current time is used.
            if (age > Clock::duration::zero() && age < std::chrono::seconds(10)) {
                return now - std::chrono::duration_cast<Clock::duration>(age);
            }
        }
    }
    return now;
}

int64_t microsOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// One answer waiting to go out. recvmsg fills in the sender's address as its destination, and data
// already holds the bytes to send, after any cutting or forging.
struct Pending {
    std::optional<int64_t> probeMicros; // what the datagram carried, as it came
    Clock::time_point arrived;
    Clock::time_point due;
    std::vector<uint8_t> data;
    sockaddr_in to;
};

} // namespace

UdpEchoServer::UdpEchoServer(Options options) : options_(std::move(options)) {
    socket_ = bindUdp(options_.address, 0, port_);
    if (options_.mode == Mode::AnswerFromOtherAddress) {
        uint16_t ignored = 0;
        otherSocket_ = bindUdp(options_.otherAddress, 0, ignored);
    }
    // The thread starts last because run() uses the sockets and the eventfd from its first pass.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

// The eventfd write wakes poll even when it has no timeout. The join comes before the closes so
// that the thread never uses a closed descriptor; answers still queued are not sent.
UdpEchoServer::~UdpEchoServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    if (otherSocket_ >= 0) {
        ::close(otherSocket_);
    }
    ::close(wake_);
}

std::vector<int64_t> UdpEchoServer::heldMicros() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::vector<UdpEchoServer::Trip> UdpEchoServer::trips() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trips_;
}

void UdpEchoServer::run() {
    std::deque<Pending> pending;
    const int answerFrom = otherSocket_ >= 0 ? otherSocket_ : socket_;
    // The lower bound of 1 keeps the modulo below from dividing by zero.
    const int answerOneIn = options_.mode == Mode::DropEveryOther ? 2 : std::max(options_.answerOneIn, 1);
    const int copies = options_.mode == Mode::Duplicate ? 2 : std::max(options_.copies, 1);
    constexpr int kFloodBatch = 4;
    std::optional<Pending> flood;
    int floodLeft = 0;
    auto send = [&](const Pending &item) {
        ::sendto(answerFrom, item.data.data(), item.data.size(), 0, reinterpret_cast<const sockaddr *>(&item.to),
                 sizeof item.to);
    };
    for (;;) {
        // -1 blocks until a descriptor is ready, which is right when nothing is queued.
        int timeout = -1;
        if (!pending.empty()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
            // An overdue answer gives a negative wait, which poll would take as no timeout at all,
            // so it becomes 0. The cast rounds down: 2.7 ms left waits 2 ms, then the loop polls
            // with 0 until the answer is due.
            timeout = static_cast<int>(std::max<int64_t>(wait, 0));
        }
        // Caps the sleep at 1 ms so that flood batches keep going out while no datagram arrives.
        if (floodLeft > 0) {
            timeout = timeout < 0 ? 1 : std::min(timeout, 1);
        }
        pollfd p[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0) {
            continue;
        }
        if (p[1].revents) {
            return;
        }
        if (p[0].revents & POLLIN) {
            Pending item;
            item.data.resize(2048);
            iovec data{item.data.data(), item.data.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_name = &item.to;
            message.msg_namelen = sizeof item.to;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket_, &message, 0);
            if (n >= 0) {
                // The counter is saved before Short or Forge changes the bytes, so trips are still
                // worked out from what the sender wrote. Datagrams under 8 bytes carry none and
                // add no trip.
                if (n >= static_cast<ssize_t>(sizeof(int64_t))) {
                    int64_t carried;
                    std::memcpy(&carried, item.data.data(), sizeof carried);
                    item.probeMicros = carried;
                }
                // Short cuts a 20-byte datagram to 4 bytes and leaves a 3-byte one as it is.
                item.data.resize(options_.mode == Mode::Short ? std::min<size_t>(static_cast<size_t>(n), 4)
                                                              : static_cast<size_t>(n));
                if (options_.mode == Mode::Forge && item.data.size() >= sizeof(int64_t)) {
                    const int64_t forged = INT64_MIN;
                    std::memcpy(item.data.data(), &forged, sizeof forged);
                }
                item.arrived = arrivalOf(message);
                // Counted from arrival, not from now, so a late wake-up of this thread doesn't
                // lengthen the delay.
                item.due = item.arrived + std::chrono::milliseconds(options_.delayMs);
                const int count = ++received_;
                // count starts at 1, so the first datagram is always answered: with answerOneIn 6,
                // numbers 1, 7 and 13 are.
                const bool answered = options_.mode == Mode::Flood ? count == 1 : (count - 1) % answerOneIn == 0;
                if (answered) {
                    pending.push_back(std::move(item));
                }
            }
        }
        // Due times only grow (one delay for all), so the queue stays ordered.
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            Pending &item = pending.front();
            // The first copy is the answer; its arrival is stamped within the send.
            const Clock::time_point sending = Clock::now();
            send(item);
            const Clock::time_point sent = Clock::now();
            if (options_.mode == Mode::Flood) {
                // Copied because the queue entry is popped below. One copy has gone out already,
                // so with 10 copies 9 remain, sent as 4, 4 and 1.
                flood = item;
                floodLeft = copies - 1;
            } else {
                // The extra copies go out after the sent time is taken, so they don't count in the
                // held time.
                for (int i = 1; i < copies; ++i) {
                    send(item);
                }
            }
            // Counts datagrams answered, not copies sent.
            ++answered_;
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(sent - item.arrived).count());
            if (item.probeMicros) {
                // A probe stamped 1000, with its answer sent between 1400 and 1450, gives a trip
                // of 400 to 450 µs.
                trips_.push_back({microsOf(sending) - *item.probeMicros, microsOf(sent) - *item.probeMicros});
            }
            pending.pop_front();
        }
        for (int i = 0; flood && floodLeft > 0 && i < kFloodBatch; ++i, --floodLeft) {
            send(*flood);
        }
    }
}

} // namespace quillon::test
