// The round trip a UDP echo check reports against a loopback echo service that
// holds each datagram for a set time, beside the time the service measured
// itself. The check should report within 1 ms of it (a 0 ms trip counts as 1).
#include <numeric>

#include <benchmark/benchmark.h>

#include "biz_common/network_manager/udpechopinger.h"
#include "support/udp_echo_server.h"

namespace {

void BM_EchoRoundTrip(benchmark::State &state) {
    const int delayMs = static_cast<int>(state.range(0));
    quillon::test::UdpEchoServer echo({quillon::test::UdpEchoServer::Mode::Delay, delayMs});
    double reported = 0;
    int checks = 0;
    for (auto _ : state) {
        network::UdpEchoTarget target;
        target.host = "127.0.0.1";
        target.port = echo.port();
        target.flags = network::kUdpEchoTargetProbe;
        std::vector<network::UdpEchoTarget> targets{target};
        network::UdpEchoPinger pinger;
        pinger.ping(targets, 25, 10, 6, 5000, -1);
        if (targets[0].avg < 0) {
            state.SkipWithError("no reply counted");
            return;
        }
        reported += targets[0].avg;
        ++checks;
    }
    const auto held = echo.heldMicros();
    const double heldMs =
        held.empty() ? 0.0 : std::accumulate(held.begin(), held.end(), 0.0) / static_cast<double>(held.size()) / 1000.0;
    const double reportedMs = checks ? reported / checks : 0.0;
    state.counters["reported_rtt_ms"] = reportedMs;
    state.counters["server_held_ms"] = heldMs;
    state.counters["excess_ms"] = reportedMs - std::max(heldMs, 1.0);
}

} // namespace

BENCHMARK(BM_EchoRoundTrip)->Arg(0)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
