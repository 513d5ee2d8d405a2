/*
 * Blocking-socket helpers for the proxy's end of a connection. readHead cuts one head off a buffer
 * the caller keeps between calls, headerValue searches the lines it gave, and carryTo opens the
 * loopback connection and leaves the copying to relay. The functions share no state, and the
 * client's descriptor stays the caller's to close.
 */
#include "support/proxy_wire.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quillon::test::proxy_wire {

namespace {

void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // A hang-up or an error sets revents too, though POLLIN alone was asked for. Letting
            // recv meet it ends the relay, where a test for POLLIN would spin.
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// MSG_NOSIGNAL turns a write to a closed peer into a failed send; SIGPIPE would end the whole test
// process.
bool sendAll(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::string> readHead(int fd, std::string &bytes) {
    char buffer[4096];
    std::string::size_type end;
    // The search comes before the first recv, so a head already left in the buffer is returned
    // without waiting for the socket.
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) {
            return {};
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    // For "GET / HTTP/1.1", "Host: a" and the blank line, end is 23: the lines start at 0 and 16,
    // the next start is 25, and 27 bytes are erased.
    for (std::string::size_type start = 0; start < end;) {
        const std::string::size_type stop = bytes.find("\r\n", start);
        lines.push_back(bytes.substr(start, stop - start));
        start = stop + 2;
    }
    bytes.erase(0, end + 4);
    return lines;
}

std::string headerValue(const std::vector<std::string> &head, const std::string &name) {
    for (size_t i = 1; i < head.size(); ++i) {
        const std::string::size_type colon = head[i].find(':');
        if (colon != std::string::npos && lower(head[i].substr(0, colon)) == name) {
            const std::string::size_type value = head[i].find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : head[i].substr(value);
        }
    }
    return {};
}

void carryTo(int client, int port, const std::string &forward) {
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // An empty forward counts as sent, so a tunnel goes straight to copying.
    if (connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && sendAll(upstream, forward)) {
        relay(client, upstream);
    }
    close(upstream);
}

} // namespace quillon::test::proxy_wire
