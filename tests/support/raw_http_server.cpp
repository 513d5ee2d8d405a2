/*
 * Accepts loopback connections on one thread and hands each descriptor to a callback, closing it
 * when the callback returns. The constructor taking a body supplies a callback of its own that
 * records the head and sends a fixed reply. That callback and heads() run on different threads and
 * share heads_ under mutex_. The destructor stops accepting and then joins, so it waits for a
 * callback still running.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::test {

RawHttpServer::RawHttpServer(std::function<void(int fd)> serve) {
    start(std::move(serve));
}

RawHttpServer::RawHttpServer(std::string answerBody) {
    start([this, body = std::move(answerBody)](int fd) {
        std::vector<std::string> head = readHead(fd);
        {
            // The head is stored before the answer goes out, so a client that has its answer finds
            // its request in heads(). The lock ends before the send, which may block.
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(std::move(head));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
}

void RawHttpServer::start(std::function<void(int fd)> serve) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one and getsockname reads it back
    // for baseUrl.
    bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and port_ is set. Clients that connect while another
    // is served wait in the listen queue.
    thread_ = std::thread([this, serve = std::move(serve)] {
        for (;;) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            serve(fd);
            close(fd);
        }
    });
}

RawHttpServer::~RawHttpServer() {
    // The shutdown wakes the thread from a blocking accept, which then fails and ends the loop.
    // The join has to happen here, before the members the callback uses are destroyed.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
}

std::string RawHttpServer::baseUrl(const char *scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::vector<std::string>> RawHttpServer::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::vector<std::string> RawHttpServer::readHead(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = request.find("\r\n", start);
        // An empty line ends the head, and bytes read after it are dropped. If the client closed
        // early, the whole lines so far are returned: "GET / HTTP/1.1\r\nHos" gives just the
        // request line.
        if (end == std::string::npos || end == start) {
            return lines;
        }
        lines.push_back(request.substr(start, end - start));
        start = end + 2;
    }
}

} // namespace quillon::test
