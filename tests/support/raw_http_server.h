#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

// A plain TCP listener on 127.0.0.1 that sees the bytes an HTTP client sends,
// where an HTTP server library would hand over decoded paths and a header map
// without order. Connections are served one at a time on its own thread and
// closed afterwards.
class RawHttpServer {
public:
    // `serve` gets each accepted connection.
    explicit RawHttpServer(std::function<void(int fd)> serve);
    // Records every request head and answers "200 OK" with `answerBody` as JSON.
    explicit RawHttpServer(std::string answerBody);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer &) = delete;
    RawHttpServer &operator=(const RawHttpServer &) = delete;

    std::string baseUrl(const char *scheme = "http") const;
    // Request line and header lines of each recorded request, in arrival order.
    std::vector<std::vector<std::string>> heads() const;

    // Reads up to the blank line that ends a request head; the lines without
    // their line ends.
    static std::vector<std::string> readHead(int fd);

private:
    void start(std::function<void(int fd)> serve);

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
};

} // namespace quillon::test
