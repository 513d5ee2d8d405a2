#pragma once

// A server that accepts connections on 127.0.0.1 and never answers, until
// released: a peer that hangs, for the paths that must not hang with it.
// Connections are held one at a time; the others wait connected in the backlog.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/raw_http_server.h"

namespace quillon::test {

class SilentServer {
public:
    SilentServer()
        : server_([this](int) {
              ++accepted_;
              std::unique_lock<std::mutex> lock(mutex_);
              wake_.wait(lock, [this] { return released_; });
          }) {}
    ~SilentServer() { release(); }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    // Closes the held connection and every later one at once.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }
    int accepted() const { return accepted_.load(); }
    std::string baseUrl(const char *scheme) const { return server_.baseUrl(scheme); }

private:
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    RawHttpServer server_; // last: its thread stops before the members above go
};

} // namespace quillon::test
