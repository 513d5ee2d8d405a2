#pragma once

// Round-trip time and loss to IPv4 hosts, measured with small UDP datagrams
// that an echo service on each host returns unchanged. Each probe carries the
// sender's counter value, unique within a call; the reply's age is the round
// trip. A reply counts once, for the probe whose counter it carries and only
// from the host that probe went to, so a host that repeats or floods replies
// neither hides its own loss nor ends the wait for the others.
//
//   std::vector<network::UdpEchoTarget> targets = ...;   // flags 2 marks a target for probing
//   network::UdpEchoPinger pinger;
//   pinger.ping(targets, 25, 10, 6, 5000, -1);            // fills avg, loss_percent ...
//
// Threading rule: one pinger serves one call of ping at a time. Inside a call a
// sender thread records each probe in its table entry and publishes it before
// it leaves, and the receive loop only reads what was published and marks it
// answered; no lock stands between a probe's counter and its sending. Every
// table entry, with room for all its probes, exists before the sender starts,
// and the counts are read after it has ended.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace network {

inline constexpr uint8_t kUdpEchoTargetProbe = 2;

struct UdpEchoTarget {
    std::string host;
    uint16_t port = 0;
    uint8_t flags = 0;
    uint32_t ipv4 = 0; // network byte order, 0 until parsed
    int32_t avg = -1;
    int32_t min = -1;
    int32_t max = -1;
    int32_t variance = -1;
    int32_t loss_percent = 100;
};

class UdpEchoPinger {
public:
    // Replies this late or later are not counted.
    static constexpr int kLateMs = 500;
    // Unique destinations probed by one call; the rest are reported unmeasured.
    static constexpr size_t kMaxDestinations = 1024;

    UdpEchoPinger();

    // `socket` -1: the call opens and closes a socket of its own.
    void ping(std::vector<UdpEchoTarget> &targets, int batch, int pauseMs, int rounds, int timeoutMs, int socket);

    // -1 for no values; with `trim` and six or more values the first minimum and
    // the first maximum are left out; the integer mean of the rest.
    static int32_t MeanRtt(const std::vector<int32_t> &rtts, bool trim);

    // The statistics of one target from its round trips and probes sent.
    static void Statistics(UdpEchoTarget &target, const std::vector<int32_t> &rtts, int32_t sent);

    int64_t frequency() const { return frequency_; }

private:
    struct Entry {
        // Counter values of the probes sent to the address, ascending: one
        // slot per round, written by the sender; `sent` of them are published.
        std::vector<int64_t> probes;
        std::atomic<size_t> sent{0};
        // The receive loop's: whether a reply to each probe was counted.
        std::vector<bool> answered;
        std::vector<int32_t> rtts;
    };
    struct Destination {
        uint32_t ipv4; // network byte order
        uint16_t port; // host byte order
    };

    void sendLoop(int socket, const std::vector<Destination> &destinations, int rounds, int batch, int pauseMs);
    int Send(int socket, const Destination &destination, int64_t counter);
    // The counter value of the next probe: the counter, made unique.
    int64_t nextProbeCounter();
    // 0 a counted reply, -1 an ignored datagram, otherwise the socket error.
    int Receive(int socket);
    int32_t roundTripMs(int64_t now, int64_t echoed) const;

    int64_t frequency_ = 0;
    std::map<uint32_t, Entry> table_; // by address in host byte order
    int64_t lastProbe_ = 0;           // the sender's
    std::atomic<bool> stop_{false};
};

} // namespace network
