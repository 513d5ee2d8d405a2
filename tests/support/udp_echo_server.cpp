#include "support/udp_echo_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::test {

namespace {

using Clock = std::chrono::steady_clock;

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
    return s;
}

struct Pending {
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
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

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

void UdpEchoServer::run() {
    std::deque<Pending> pending;
    const int answerFrom = otherSocket_ >= 0 ? otherSocket_ : socket_;
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
            timeout = static_cast<int>(std::max<int64_t>(wait, 0));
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
            socklen_t length = sizeof item.to;
            const ssize_t n = ::recvfrom(socket_, item.data.data(), item.data.size(), 0,
                                         reinterpret_cast<sockaddr *>(&item.to), &length);
            if (n >= 0) {
                item.data.resize(options_.mode == Mode::Short ? std::min<size_t>(static_cast<size_t>(n), 4)
                                                              : static_cast<size_t>(n));
                item.arrived = Clock::now();
                item.due = item.arrived + std::chrono::milliseconds(options_.delayMs);
                const int count = ++received_;
                if (!(options_.mode == Mode::DropEveryOther && count % 2 == 0)) {
                    pending.push_back(std::move(item));
                }
            }
        }
        // Due times only grow (one delay for all), so the queue stays ordered.
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            Pending &item = pending.front();
            const int copies = options_.mode == Mode::Duplicate ? 2 : 1;
            for (int i = 0; i < copies; ++i) {
                ::sendto(answerFrom, item.data.data(), item.data.size(), 0, reinterpret_cast<sockaddr *>(&item.to),
                         sizeof item.to);
            }
            ++answered_;
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - item.arrived).count());
            pending.pop_front();
        }
    }
}

} // namespace quillon::test
