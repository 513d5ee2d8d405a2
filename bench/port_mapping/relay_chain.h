#pragma once

// A chain of plain relay threads between a loopback client and an echo target,
// with as many thread hand-overs and socket copies as a path under test: the
// anchor that tells what a path's construction costs apart from its own code.
// Each relay reads up to 512 KiB from one socket and writes it all to the next,
// with no framing, queue or readiness wait.
//
//   RelayChain chain(echo.port(), 1, 2); // out: 2 relays, back: 3 relays
//   client.connect(127.0.0.1:chain.port())
//
// The client's connection is a loopback TCP connection to the chain, and the
// last relay of the way out connects to the target over TCP. `outLegs` and
// `backLegs` count the legs between consecutive relays of each direction (a
// Unix socket pair each, as wide as the stand-in engine's link), so a
// direction with n legs has n + 1 relays and n + 2 hand-overs counting the
// client's and the target's own.

#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace port_mapping_bench {

class RelayChain {
public:
    RelayChain(uint16_t target, size_t outLegs, size_t backLegs) : listener_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        // The client connects once; the chain is laid out when it does.
        starter_ = std::thread([this, target, outLegs, backLegs] {
            try {
                client_ = listener_.acceptConnection();
                client_.setNoDelay(true);
                target_.connect(Poco::Net::SocketAddress("127.0.0.1", target));
                target_.setNoDelay(true);
            } catch (...) {
                return;
            }
            lay(client_.impl()->sockfd(), target_.impl()->sockfd(), outLegs);
            lay(target_.impl()->sockfd(), client_.impl()->sockfd(), backLegs);
        });
    }
    ~RelayChain() {
        // Ends an accept still waiting for a client that never came.
        ::shutdown(listener_.impl()->sockfd(), SHUT_RDWR);
        starter_.join();
        for (int fd : {client_.impl()->sockfd(), target_.impl()->sockfd()}) {
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (int fd : pairs_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &relay : relays_) {
            relay.join();
        }
        for (int fd : pairs_) {
            ::close(fd);
        }
    }
    RelayChain(const RelayChain &) = delete;
    RelayChain &operator=(const RelayChain &) = delete;

    uint16_t port() const { return listener_.address().port(); }

private:
    // Relays from `from` through `legs` socket pairs to `to`.
    void lay(int from, int to, size_t legs) {
        int in = from;
        for (size_t i = 0; i < legs; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                return;
            }
            widen(pair[0]);
            widen(pair[1]);
            pairs_.push_back(pair[0]);
            pairs_.push_back(pair[1]);
            relays_.emplace_back([in, out = pair[0]] { relay(in, out); });
            in = pair[1];
        }
        relays_.emplace_back([in, to] { relay(in, to); });
    }

    // As the stand-in engine and peer widen their link.
    static void widen(int fd) {
        const int size = 8 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }

    static void relay(int in, int out) {
        std::vector<char> buffer(512 * 1024);
        for (;;) {
            const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::send(out, buffer.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    ::shutdown(out, SHUT_WR);
                    return;
                }
                sent += w;
            }
        }
        ::shutdown(out, SHUT_WR);
    }

    Poco::Net::ServerSocket listener_;
    Poco::Net::StreamSocket client_;
    Poco::Net::StreamSocket target_;
    std::thread starter_;
    std::vector<std::thread> relays_;
    std::vector<int> pairs_;
};

} // namespace port_mapping_bench
