#pragma once

// The two measures of a path to a loopback echo target, shared by the tunnel's
// benchmarks so that the tunnel and the direct connection beside it are timed
// by the same code: a round trip of a small message, and 64 MiB written by one
// thread while the test thread reads the echo. The routes take turns round by
// round; printRoundFigures prints each beside the direct echo. Pin a run to
// the cores it may use (taskset -c 2,3 ...): every thread and child of the
// run shares them, the anchor's as well as the tunnel's.

#include <Poco/Net/StreamSocket.h>
#include <benchmark/benchmark.h>

#include "common/paired_rounds.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace port_mapping_bench {

constexpr size_t kRoundTripBytes = 100;
constexpr size_t kThroughputBytes = 64u << 20;

inline void readFully(Poco::Net::StreamSocket &s, char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const int r = s.receiveBytes(out + got, int(n - got));
        if (r <= 0) {
            throw std::runtime_error("connection ended early");
        }
        got += size_t(r);
    }
}

// A client connected to `port` on 127.0.0.1, its first byte echoed (which, on a
// tunnel, also completes the stream's handshake).
inline Poco::Net::StreamSocket connectedClient(uint16_t port) {
    Poco::Net::StreamSocket client;
    client.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    client.setNoDelay(true);
    char byte = 'x';
    client.sendBytes(&byte, 1);
    readFully(client, &byte, 1);
    return client;
}

// Round trips of kRoundTripBytes per run of the round-trip measure.
constexpr int kRoundTrips = 2000;

// Microseconds per round trip.
inline double measureRoundTrip(Poco::Net::StreamSocket &client) {
    std::string out(kRoundTripBytes, 'r');
    std::string in(kRoundTripBytes, '\0');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        client.sendBytes(out.data(), int(out.size()));
        readFully(client, in.data(), in.size());
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRoundTrips;
}

// MiB per second of kThroughputBytes written by one thread while this one
// reads the echo; 0 when the echo came back short.
inline double measureThroughput(Poco::Net::StreamSocket &client) {
    std::string chunk(64 * 1024, 't');
    std::vector<char> in(256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (size_t sent = 0; sent < kThroughputBytes; sent += chunk.size()) {
            client.sendBytes(chunk.data(), int(chunk.size()));
        }
    });
    size_t received = 0;
    while (received < kThroughputBytes) {
        const int r = client.receiveBytes(in.data(), int(std::min(in.size(), kThroughputBytes - received)));
        if (r <= 0) {
            break;
        }
        received += size_t(r);
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return received == kThroughputBytes ? double(kThroughputBytes >> 20) / seconds : 0;
}

// The ways a client reaches the echo target: directly, through a chain of plain
// relays with the tunnel's hand-overs (relay_chain.h), and through the tunnel.
enum class Route { BareEcho, RelayChain, Tunnel };

inline bench_support::PairedRounds &roundFigures() {
    static bench_support::PairedRounds rounds;
    return rounds;
}

// A measure: the benchmark's name before the route's, the series its figures
// are kept in, the figure of one run (0 when the run failed), and the time a
// figure stands for.
struct Measure {
    const char *name;
    const char *series;
    double (*run)(Poco::Net::StreamSocket &client);
    double (*seconds)(double figure);
};

// Registers both measures on every route, `rounds` times over: in each round
// the three routes run in turn, so that each sees the machine as its anchor
// does. `open(route)` gives what one run measures: an object whose client()
// is connected and whose life holds whatever the route needs.
template <class Open> void registerMeasures(Open open, int rounds) {
    roundFigures(); // the load at the start is read now
    const std::pair<Route, const char *> routes[] = {
        {Route::BareEcho, "BareEcho"}, {Route::RelayChain, "RelayChain"}, {Route::Tunnel, "Tunnel"}};
    const Measure measures[] = {
        {"BM_RoundTrip100_", "RoundTrip/", measureRoundTrip,
         [](double us) { return us * 1e-6 * kRoundTrips; }},
        {"BM_Throughput64MiB_", "Throughput/", measureThroughput,
         [](double rate) { return double(kThroughputBytes >> 20) / rate; }},
    };
    for (int round = 0; round < rounds; ++round) {
        for (const Measure &measure : measures) {
            for (const auto &[route, name] : routes) {
                const std::string series = std::string(measure.series) + name;
                benchmark::RegisterBenchmark(
                    (measure.name + std::string(name) + "/round:" + std::to_string(round)).c_str(),
                    [open, route = route, measure, series](benchmark::State &state) {
                        auto opened = open(route);
                        for (auto _ : state) {
                            const double figure = measure.run(opened->client());
                            if (figure <= 0) {
                                state.SkipWithError("echo came back short");
                                break;
                            }
                            state.SetIterationTime(measure.seconds(figure));
                            roundFigures().add(series, figure);
                        }
                    })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// Each route's figures beside the direct echo's, and the tunnel's beside the
// relay chain's, from the rounds that ran.
inline void printRoundFigures() {
    const bench_support::PairedRounds &r = roundFigures();
    r.printBeside("100-byte round trip (us)", "RoundTrip/Tunnel", "RoundTrip/BareEcho", "");
    r.printBeside("100-byte round trip (us)", "RoundTrip/RelayChain", "RoundTrip/BareEcho", "");
    r.printBeside("64 MiB through the echo (MiB/s)", "Throughput/Tunnel", "Throughput/BareEcho",
                  "goal: at least 0.8");
    r.printBeside("64 MiB through the echo (MiB/s)", "Throughput/RelayChain", "Throughput/BareEcho",
                  "the hand-overs alone, no project code");
    r.printBeside("64 MiB through the echo (MiB/s)", "Throughput/Tunnel", "Throughput/RelayChain", "");
    r.printConditions();
}

} // namespace port_mapping_bench
