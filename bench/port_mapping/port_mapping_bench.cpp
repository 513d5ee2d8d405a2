// One port-mapping rule carrying a local client's bytes to a loopback echo
// target through the in-process far side and back, measured beside the same
// client talking to the echo target directly: the difference is the tunnel's
// cost (frames, queues, the I/O thread's wake-ups).

#include "modules/coreapp/control/model/port_mapping/scripted_far_side.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <thread>

namespace {

using quillon::test::ScriptedFarSide;
using quillon::test::TcpEchoServer;

constexpr size_t kRoundTripBytes = 100;
constexpr size_t kThroughputBytes = 64u << 20;

void readFully(Poco::Net::StreamSocket &s, char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const int r = s.receiveBytes(out + got, int(n - got));
        if (r <= 0) {
            throw std::runtime_error("connection ended early");
        }
        got += size_t(r);
    }
}

// A client connected either straight to the echo target or through a rule.
class Path {
public:
    explicit Path(bool throughTunnel) {
        uint16_t port = echo_.port();
        if (throughTunnel) {
            far_ = std::make_unique<ScriptedFarSide>(ScriptedFarSide::Mode::Relay);
            tunnel_ = std::make_unique<port_mapping::PortMappingTunnel>(far_->sender());
            far_->attach(tunnel_.get());
            Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
            port = probe.address().port();
            probe.close();
            tunnel_->startListen({port_mapping::PortMappingRule{1, "127.0.0.1", echo_.port(), port, 0}});
        }
        client_.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        client_.setNoDelay(true);
        // The first exchange also completes the tunnel's handshake.
        char byte = 'x';
        client_.sendBytes(&byte, 1);
        readFully(client_, &byte, 1);
    }
    ~Path() {
        client_.close();
        if (far_) {
            far_->shutdown();
        }
        tunnel_.reset();
    }
    Poco::Net::StreamSocket &client() { return client_; }

private:
    TcpEchoServer echo_;
    std::unique_ptr<ScriptedFarSide> far_;
    std::unique_ptr<port_mapping::PortMappingTunnel> tunnel_;
    Poco::Net::StreamSocket client_;
};

void roundTrip(benchmark::State &state, bool throughTunnel) {
    Path path(throughTunnel);
    std::string out(kRoundTripBytes, 'r');
    std::string in(kRoundTripBytes, '\0');
    for (auto _ : state) {
        path.client().sendBytes(out.data(), int(out.size()));
        readFully(path.client(), in.data(), in.size());
    }
    benchmark::DoNotOptimize(in);
}

void throughput(benchmark::State &state, bool throughTunnel) {
    Path path(throughTunnel);
    std::string chunk(64 * 1024, 't');
    std::vector<char> in(256 * 1024);
    for (auto _ : state) {
        std::thread writer([&] {
            for (size_t sent = 0; sent < kThroughputBytes; sent += chunk.size()) {
                path.client().sendBytes(chunk.data(), int(chunk.size()));
            }
        });
        size_t received = 0;
        while (received < kThroughputBytes) {
            const int r = path.client().receiveBytes(in.data(), int(std::min(in.size(), kThroughputBytes - received)));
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

void BM_RoundTrip100_BareEcho(benchmark::State &state) {
    roundTrip(state, false);
}
void BM_RoundTrip100_Tunnel(benchmark::State &state) {
    roundTrip(state, true);
}
void BM_Throughput64MiB_BareEcho(benchmark::State &state) {
    throughput(state, false);
}
void BM_Throughput64MiB_Tunnel(benchmark::State &state) {
    throughput(state, true);
}

BENCHMARK(BM_RoundTrip100_BareEcho)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RoundTrip100_Tunnel)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Throughput64MiB_BareEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Throughput64MiB_Tunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // The program logs to its rotating file; here the default logger would
    // print every frame's line to the terminal and measure the terminal. The
    // lines are still formatted, only dropped by a null sink.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
