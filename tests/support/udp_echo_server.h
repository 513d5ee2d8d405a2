#pragma once

// A loopback UDP echo service for the ping checks: returns each datagram to
// its sender, optionally dropping, delaying, repeating or cutting it (to 4
// bytes), answering from another loopback address, flooding copies of one
// answer, or forging the counter an answer carries. Runs on a thread of its
// own from construction to destruction. Arrival times are the kernel's, so
// the held times count what the answers really waited here even when this
// thread runs late.
//
//   quillon::test::UdpEchoServer echo({quillon::test::UdpEchoServer::Mode::DropEveryOther});
//   task.groups.push_back({0, echo.port(), {"127.0.0.1"}});
//   UdpEchoServer stutter({UdpEchoServer::Mode::Echo, 0, "127.0.0.2", "", 6, 6});   // 1 in 6 answered, 6 times
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

class UdpEchoServer {
public:
    // Flood: answers the first datagram only, with `copies` copies of the
    // answer sent a few at a time, one batch a millisecond. Forge: answers
    // carry the lowest 64-bit value instead of the sender's counter.
    enum class Mode { Echo, DropEveryOther, Delay, Duplicate, AnswerFromOtherAddress, Short, Flood, Forge };
    struct Options {
        Mode mode = Mode::Echo;
        int delayMs = 0;                        // every answer waits this long
        std::string address = "127.0.0.1";      // where it listens
        std::string otherAddress = "127.0.0.2"; // Mode::AnswerFromOtherAddress
        int answerOneIn = 1;                    // answers the first datagram of every this many
        int copies = 1;                         // each answer goes out this many times (Duplicate: 2)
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
    // How long each answered datagram was held, from its arrival until just
    // after its answer went out, in µs.
    std::vector<int64_t> heldMicros() const;
    // For each answer to a probe of this machine's echo checks (whose first 8
    // bytes are the steady clock in µs when it was sent): its true round trip,
    // between the times just before and just after the answer went out. A
    // busy machine may stop this thread, or the prober's, anywhere; these
    // bounds still hold.
    struct Trip {
        int64_t leastMicros;
        int64_t mostMicros;
    };
    std::vector<Trip> trips() const;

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
    std::vector<Trip> trips_;
    std::thread thread_;
};

} // namespace quillon::test
