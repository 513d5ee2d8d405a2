#include "biz_common/network_manager/udpechopinger.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "platform/udp_socket.h"

namespace network {

namespace {
constexpr size_t kProbeSize = 8;
constexpr size_t kReceiveBuffer = 64;
constexpr int kSenderTailMs = 500;
constexpr int kWindowBaseMs = 500;
constexpr int kReadsPerPass = 64;

// Waits up to `ms` or until `stop` is set; the sender's pauses must not keep a
// finished check waiting.
void pauseUnlessStopped(const std::atomic<bool> &stop, int ms) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), due - std::chrono::steady_clock::now()));
    }
}
} // namespace

UdpEchoPinger::UdpEchoPinger() : frequency_(platform::queryPerformanceFrequency()) {}

int32_t UdpEchoPinger::MeanRtt(const std::vector<int32_t> &rtts, bool trim) {
    if (rtts.empty()) {
        return -1;
    }
    int64_t sum = 0;
    size_t count = rtts.size();
    for (int32_t v : rtts) {
        sum += v;
    }
    if (trim && rtts.size() >= 6) {
        const auto lo = std::min_element(rtts.begin(), rtts.end());
        const auto hi = std::max_element(rtts.begin(), rtts.end());
        if (lo == hi) {
            return *lo;
        }
        sum -= *lo + int64_t(*hi);
        count -= 2;
    }
    return static_cast<int32_t>(sum / static_cast<int64_t>(count));
}

void UdpEchoPinger::Statistics(UdpEchoTarget &target, const std::vector<int32_t> &rtts, int32_t sent) {
    if (sent <= 0) {
        return;
    }
    if (rtts.empty()) {
        target.avg = target.min = target.max = target.variance = -1;
        target.loss_percent = 100;
        return;
    }
    const int64_t replies = static_cast<int64_t>(rtts.size());
    target.loss_percent = replies < sent ? static_cast<int32_t>(100 - replies * 100 / sent) : 0;
    std::vector<int32_t> kept = rtts;
    if (kept.size() >= 6) {
        const auto lo = std::min_element(kept.begin(), kept.end()) - kept.begin();
        const auto hi = std::max_element(kept.begin(), kept.end()) - kept.begin();
        kept.erase(kept.begin() + std::max(lo, hi));
        if (lo != hi) {
            kept.erase(kept.begin() + std::min(lo, hi));
        }
    }
    int64_t sum = 0;
    for (int32_t v : kept) {
        sum += v;
    }
    const auto count = static_cast<int64_t>(kept.size());
    target.avg = static_cast<int32_t>(sum / count);
    target.min = *std::min_element(kept.begin(), kept.end());
    target.max = *std::max_element(kept.begin(), kept.end());
    float squares = 0.0f;
    const float mean = static_cast<float>(target.avg);
    for (int32_t v : kept) {
        const float d = static_cast<float>(v) - mean;
        squares += d * d;
    }
    target.variance = static_cast<int32_t>(squares / static_cast<float>(count));
}

void UdpEchoPinger::ping(std::vector<UdpEchoTarget> &targets, int batch, int pauseMs, int rounds, int timeoutMs,
                         int socket) {
    const bool ownSocket = socket < 0;
    if (ownSocket) {
        socket = platform::openUdpSocket();
        if (socket < 0) {
            LOG_ERROR(LogModule::Global) << "udp echo socket fail, error:" << platform::lastSocketError();
        }
    }
    batch = std::max(batch, 1);
    rounds = std::max(rounds, 0);

    table_.clear();
    std::vector<Destination> destinations;
    for (auto &target : targets) {
        if (!(target.flags & kUdpEchoTargetProbe)) {
            continue;
        }
        if (target.ipv4 == 0 && !platform::parseIpv4(target.host, target.ipv4)) {
            continue;
        }
        const uint32_t key = ntohl(target.ipv4);
        if (table_.count(key) || target.port == 0) {
            continue;
        }
        if (destinations.size() >= kMaxDestinations) {
            LOG_WARN(LogModule::Global) << "udp echo destination not probed, too many, host:" << target.host;
            continue;
        }
        destinations.push_back({target.ipv4, target.port});
        // Round robin gives every destination exactly `rounds` probes.
        Entry &entry = table_[key];
        entry.probes.assign(static_cast<size_t>(rounds), 0);
        entry.answered.assign(static_cast<size_t>(rounds), false);
    }

    const int total = static_cast<int>(destinations.size()) * rounds;
    stop_ = false;
    std::thread sender;
    if (socket >= 0 && !destinations.empty()) {
        platform::setSocketNonBlocking(socket);
        try {
            sender = std::thread([&] { sendLoop(socket, destinations, rounds, batch, pauseMs); });
        } catch (const std::system_error &e) {
            LOG_ERROR(LogModule::Global) << "udp echo sender thread fail:" << e.what();
        }
    }

    // Only replies counted once per probe end the wait early: copies of one
    // host's replies must not cut short the wait for another host's.
    const int window = std::min(timeoutMs, pauseMs * (total / batch) + kWindowBaseMs);
    const uint32_t start = platform::getTickCount();
    int64_t elapsed = 0;
    int replies = 0;
    do {
        const int ready = platform::waitReadable(socket, static_cast<int>(std::max<int64_t>(window - elapsed, 0)));
        if (ready == 0) {
            break;
        }
        // A host that floods the socket must not keep the loop from seeing
        // its window end: the time is looked at again after each batch.
        for (int reads = 0; ready > 0 && reads < kReadsPerPass; ++reads) {
            const int result = Receive(socket);
            if (result > 0) {
                break;
            }
            if (result == 0) {
                ++replies;
            }
        }
        elapsed = static_cast<uint32_t>(platform::getTickCount() - start);
    } while (elapsed < window && replies < total);

    stop_ = true;
    if (sender.joinable()) {
        sender.join();
    }
    if (ownSocket) {
        platform::closeSocket(socket);
    }

    for (auto &target : targets) {
        if (!(target.flags & kUdpEchoTargetProbe) || target.ipv4 == 0) {
            continue;
        }
        auto it = table_.find(ntohl(target.ipv4));
        if (it != table_.end()) {
            Statistics(target, it->second.rtts, static_cast<int32_t>(it->second.sent.load()));
        }
    }
    table_.clear();
}

void UdpEchoPinger::sendLoop(int socket, const std::vector<Destination> &destinations, int rounds, int batch,
                             int pauseMs) {
    const int total = static_cast<int>(destinations.size()) * rounds;
    bool reported = false;
    for (int i = 0; i < total;) {
        if (stop_.load()) {
            return;
        }
        const Destination &destination = destinations[static_cast<size_t>(i) % destinations.size()];
        // Published before it leaves, so that no reply can come back before
        // the probe it answers is known.
        const int64_t counter = nextProbeCounter();
        Entry &entry = table_.at(ntohl(destination.ipv4));
        const size_t slot = entry.sent.load(std::memory_order_relaxed);
        if (slot < entry.probes.size()) {
            entry.probes[slot] = counter;
            entry.sent.store(slot + 1, std::memory_order_release);
        }
        const int error = Send(socket, destination, counter);
        // A refused send is a probe lost: retrying the same destination would
        // spin for the whole window and starve every destination after it.
        if (error != 0 && !reported) {
            reported = true;
            LOG_WARN(LogModule::Global) << "udp echo send fail, error:" << error << ", port:" << destination.port;
        }
        ++i;
        if (i % batch == 0) {
            pauseUnlessStopped(stop_, pauseMs);
        }
    }
    pauseUnlessStopped(stop_, kSenderTailMs);
}

int64_t UdpEchoPinger::nextProbeCounter() {
    // Two probes sent within one tick of the counter would carry the same
    // value; one tick later changes no round trip measurably.
    lastProbe_ = std::max(platform::queryPerformanceCounter(), lastProbe_ + 1);
    return lastProbe_;
}

int UdpEchoPinger::Send(int socket, const Destination &destination, int64_t counter) {
    uint8_t probe[kProbeSize];
    std::memcpy(probe, &counter, sizeof counter);
    if (platform::sendDatagram(socket, probe, sizeof probe, destination.ipv4, htons(destination.port)) < 0) {
        return platform::lastSocketError();
    }
    return 0;
}

int32_t UdpEchoPinger::roundTripMs(int64_t now, int64_t echoed) const {
    // A counter from more than a second ago is late anyway; leaving it out
    // keeps a forged one from overflowing the arithmetic below.
    if (frequency_ <= 0 || echoed > now || echoed < now - frequency_) {
        return -1;
    }
    const int64_t ms = (now - echoed) * 1000 / frequency_;
    return ms == 0 ? 1 : static_cast<int32_t>(ms);
}

int UdpEchoPinger::Receive(int socket) {
    const int64_t read = platform::queryPerformanceCounter();
    uint8_t buffer[kReceiveBuffer];
    platform::DatagramSource from;
    const int n = platform::receiveDatagram(socket, buffer, sizeof buffer, from);
    if (n < 0) {
        const int error = platform::lastSocketError();
        return error > 0 ? error : platform::kWsaWouldBlock;
    }
    if (static_cast<size_t>(n) < kProbeSize) {
        return -1;
    }
    int64_t echoed;
    std::memcpy(&echoed, buffer, sizeof echoed);
    // The trip ends when the reply arrived, not when this busy thread got to
    // it; an arrival before the probe left is a clock that cannot be trusted.
    const int64_t now = from.arrival > 0 && from.arrival >= echoed ? from.arrival : read;
    const int32_t rtt = roundTripMs(now, echoed);
    if (static_cast<uint32_t>(rtt) >= static_cast<uint32_t>(kLateMs)) {
        return -1;
    }
    if (!from.isIpv4) {
        return -1;
    }
    auto it = table_.find(ntohl(from.ipv4));
    if (it == table_.end()) {
        return -1;
    }
    // Only the first reply to a probe this host was sent counts.
    Entry &entry = it->second;
    const auto published = entry.probes.begin() + static_cast<long>(entry.sent.load(std::memory_order_acquire));
    const auto probe = std::lower_bound(entry.probes.begin(), published, echoed);
    if (probe == published || *probe != echoed) {
        return -1;
    }
    const size_t index = static_cast<size_t>(probe - entry.probes.begin());
    if (entry.answered[index]) {
        return -1;
    }
    entry.answered[index] = true;
    entry.rtts.push_back(rtt);
    return 0;
}

} // namespace network
