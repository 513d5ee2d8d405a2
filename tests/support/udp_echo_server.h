#pragma once

// A loopback UDP echo service for the ping checks: returns each datagram to
// its sender, optionally dropping, delaying, duplicating or cutting it (to 4
// bytes), or answering from another loopback address. Runs on a thread of its own from construction to
// destruction.
//
//   quillon::test::UdpEchoServer echo({quillon::test::UdpEchoServer::Mode::DropEveryOther});
//   task.groups.push_back({0, echo.port(), {"127.0.0.1"}});
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

class UdpEchoServer {
public:
    enum class Mode { Echo, DropEveryOther, Delay, Duplicate, AnswerFromOtherAddress, Short };
    struct Options {
        Mode mode = Mode::Echo;
        int delayMs = 0;                        // Mode::Delay
        std::string address = "127.0.0.1";      // where it listens
        std::string otherAddress = "127.0.0.2"; // Mode::AnswerFromOtherAddress
    };

    UdpEchoServer() : UdpEchoServer(Options{}) {}
    explicit UdpEchoServer(Options options);
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer &) = delete;
    UdpEchoServer &operator=(const UdpEchoServer &) = delete;

    uint16_t port() const { return port_; }
    const std::string &address() const { return options_.address; }
    int received() const { return received_.load(); }
    int answered() const { return answered_.load(); }
    // How long each answered datagram was held before its answer went out, in µs.
    std::vector<int64_t> heldMicros() const;

private:
    void run();

    Options options_;
    int socket_ = -1;
    int otherSocket_ = -1;
    int wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> received_{0};
    std::atomic<int> answered_{0};
    mutable std::mutex mutex_;
    std::vector<int64_t> held_;
    std::thread thread_;
};

} // namespace quillon::test
