#pragma once

// The two measures of a path to a loopback echo target, shared by the tunnel's
// benchmarks so that the tunnel and the direct connection beside it are timed
// by the same code: a round trip of a small message, and 64 MiB written by one
// thread while the test thread reads the echo.

#include <Poco/Net/StreamSocket.h>
#include <benchmark/benchmark.h>

#include <algorithm>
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

inline void measureRoundTrip(benchmark::State &state, Poco::Net::StreamSocket &client) {
    std::string out(kRoundTripBytes, 'r');
    std::string in(kRoundTripBytes, '\0');
    for (auto _ : state) {
        client.sendBytes(out.data(), int(out.size()));
        readFully(client, in.data(), in.size());
    }
    benchmark::DoNotOptimize(in);
}

inline void measureThroughput(benchmark::State &state, Poco::Net::StreamSocket &client) {
    std::string chunk(64 * 1024, 't');
    std::vector<char> in(256 * 1024);
    for (auto _ : state) {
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
        if (received != kThroughputBytes) {
            state.SkipWithError("echo came back short");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kThroughputBytes));
}

// The ways a client reaches the echo target: directly, through a chain of plain
// relays with the tunnel's hand-overs (relay_chain.h), and through the tunnel.
enum class Route { BareEcho, RelayChain, Tunnel };

// Registers both measures on every route, five runs each. `open(route)` gives
// what one run measures: an object whose client() is connected and whose life
// holds whatever the route needs.
template <class Open> void registerMeasures(Open open) {
    const std::pair<Route, const char *> routes[] = {
        {Route::BareEcho, "BareEcho"}, {Route::RelayChain, "RelayChain"}, {Route::Tunnel, "Tunnel"}};
    for (const auto &[route, name] : routes) {
        const std::string path = name;
        benchmark::RegisterBenchmark(("BM_RoundTrip100_" + path).c_str(),
                                     [open, route = route](benchmark::State &state) {
                                         auto opened = open(route);
                                         measureRoundTrip(state, opened->client());
                                     })
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Throughput64MiB_" + path).c_str(),
                                     [open, route = route](benchmark::State &state) {
                                         auto opened = open(route);
                                         measureThroughput(state, opened->client());
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    }
}

} // namespace port_mapping_bench
