// One port-mapping rule carrying a local client's bytes to a loopback echo
// target through the in-process far side and back, measured beside the same
// client talking to the echo target directly: the difference is the rule's own
// cost (frames, queues, the I/O thread's wake-ups) with a far side that costs
// little. A chain of plain relays with the rule's hand-overs (four per round
// trip against the echo's two) is measured beside them as the floor of that
// construction. The frames leave the rule as the engine's sender encodes them and
// are read back from those bytes, as the device reads them.
// port_mapping_session_bench measures the whole way, through the session, the
// stand-in engine and the stand-in peer.
// StopWhileTheLinkIsFull times a rule's stop while its sends cannot go (an
// engine whose link to the peer is full) and a client keeps sending: the
// stop gives up on the transport after its wait rather than waiting for it.
// StoppedWhileTheLinkIsFull and IdleRules count what rules cost the process
// in threads and resident memory: rules added, given a client and stopped
// while the link stays full, and rules that only listen.

#include "echo_measures.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"
#include "modules/coreapp/control/model/port_mapping/process_counts.h"
#include "modules/coreapp/control/model/port_mapping/scripted_far_side.h"
#include "relay_chain.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace {

using quillon::test::residentBytes;
using quillon::test::ScriptedFarSide;
using quillon::test::TcpEchoServer;
using quillon::test::threadCount;

// The engine's end in process: the bytes the rule's sender encoded, read back
// into a frame for the far side as the session reads the peer's (in place,
// the payload not copied).
struct DecodingEngine {
    port_mapping::FrameSender farSide;
    bool sendPbData(int32_t, std::string_view bytes) {
        const auto frameBytes = port_mapping::onlyFrameOf(bytes);
        port_mapping::FrameView frame;
        if (!frameBytes || !port_mapping::readFrame(*frameBytes, frame, port_mapping::kFrameInMessageDepth)) {
            return false;
        }
        return farSide(frame.rule_id, frame.stream_id, frame.type, frame.payload);
    }
};

// A client connected straight to the echo target, through a rule, or through
// the rule's hand-overs as plain relays: on the way out the rule's thread reads
// the client and writes the target (the far side's sender writes on it), on the
// way back the far side's reader reads the target and writes the client (the
// rule writes on the delivering thread). One relay each way.
class Path {
public:
    explicit Path(port_mapping_bench::Route route) {
        uint16_t port = echo_.port();
        if (route == port_mapping_bench::Route::RelayChain) {
            chain_ = std::make_unique<port_mapping_bench::RelayChain>(echo_.port(), 0, 0);
            port = chain_->port();
        }
        if (route == port_mapping_bench::Route::Tunnel) {
            far_ = std::make_unique<ScriptedFarSide>(ScriptedFarSide::Mode::Relay);
            engine_.farSide = far_->sender();
            tunnel_ =
                std::make_unique<port_mapping::PortMappingTunnel>(port_mapping::makeEngineFrameSender(engine_, 1));
            far_->attach(tunnel_.get());
            Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
            port = probe.address().port();
            probe.close();
            tunnel_->startListen({port_mapping::PortMappingRule{1, "127.0.0.1", echo_.port(), port, 0}});
        }
        client_ = port_mapping_bench::connectedClient(port);
    }
    ~Path() {
        client_.close();
        if (far_) {
            far_->shutdown();
        }
        tunnel_.reset();
        chain_.reset();
    }
    Poco::Net::StreamSocket &client() { return client_; }

private:
    TcpEchoServer echo_;
    DecodingEngine engine_;
    std::unique_ptr<ScriptedFarSide> far_;
    std::unique_ptr<port_mapping::PortMappingTunnel> tunnel_;
    std::unique_ptr<port_mapping_bench::RelayChain> chain_;
    Poco::Net::StreamSocket client_;
};

// An engine whose link is full: every DATA frame (every frame once holdAll is
// set) waits until it is opened.
struct FullEngine {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
    int syns = 0;
    // Every frame waits, not only DATA: the link is full for all of them.
    bool holdAll = false;
    bool sendPbData(int32_t, std::string_view bytes) {
        const auto frameBytes = port_mapping::onlyFrameOf(bytes);
        port_mapping::FrameView frame;
        if (!frameBytes || !port_mapping::readFrame(*frameBytes, frame, port_mapping::kFrameInMessageDepth)) {
            return false;
        }
        if (frame.type == zq_pb::PortMappingFrame::SYN) {
            std::lock_guard<std::mutex> lock(mutex);
            ++syns;
            cv.notify_all();
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (frame.type == zq_pb::PortMappingFrame::DATA || holdAll) {
            ++held;
            cv.notify_all();
            cv.wait(lock, [this] { return open; });
        }
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

void StopWhileTheLinkIsFull(benchmark::State &state) {
    for (auto _ : state) {
        FullEngine engine;
        ScriptedFarSide far(ScriptedFarSide::Mode::Manual);
        auto tunnel = std::make_unique<port_mapping::PortMappingTunnel>(port_mapping::makeEngineFrameSender(engine, 1));
        far.attach(tunnel.get());
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        const uint16_t port = probe.address().port();
        probe.close();
        tunnel->startListen({port_mapping::PortMappingRule{1, "127.0.0.1", 9, port, 0}});
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", port));
        // The far side never sees the SYN: the stream is opened by hand.
        {
            std::unique_lock<std::mutex> lock(engine.mutex);
            engine.cv.wait(lock, [&] { return engine.syns > 0; });
        }
        far.deliver(1, 1, zq_pb::PortMappingFrame::SYN_ACK, R"({"ok":true})");
        std::thread sender([&client] {
            const std::string chunk(1 << 20, 's');
            try {
                for (int i = 0; i < 256; ++i) {
                    client.sendBytes(chunk.data(), static_cast<int>(chunk.size()));
                }
            } catch (const Poco::Exception &) {
            }
        });
        {
            std::unique_lock<std::mutex> lock(engine.mutex);
            engine.cv.wait(lock, [&] { return engine.held > 0; });
        }
        const auto start = std::chrono::steady_clock::now();
        tunnel->stopRule(1);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        engine.release();
        sender.join();
        far.shutdown();
        tunnel.reset();
    }
}
BENCHMARK(StopWhileTheLinkIsFull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

uint16_t freePort() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

// Rounds of adding a rule, connecting a client and stopping the rule while the
// engine takes no frame (the first rule's DATA waits in it): what each round
// leaves in the process until the link moves again.
void StoppedWhileTheLinkIsFull(benchmark::State &state) {
    const int rounds = static_cast<int>(state.range(0));
    port_mapping::RuleTimings timings;
    timings.stopSendWait = std::chrono::milliseconds(20);
    for (auto _ : state) {
        FullEngine engine;
        ScriptedFarSide far(ScriptedFarSide::Mode::Manual);
        auto tunnel =
            std::make_unique<port_mapping::PortMappingTunnel>(port_mapping::makeEngineFrameSender(engine, 1), timings);
        far.attach(tunnel.get());
        const uint16_t port = freePort();
        tunnel->startListen({port_mapping::PortMappingRule{1, "127.0.0.1", 9, port, 0}});
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", port));
        {
            std::unique_lock<std::mutex> lock(engine.mutex);
            engine.cv.wait(lock, [&] { return engine.syns > 0; });
        }
        far.deliver(1, 1, zq_pb::PortMappingFrame::SYN_ACK, R"({"ok":true})");
        client.sendBytes("x", 1);
        {
            std::unique_lock<std::mutex> lock(engine.mutex);
            engine.cv.wait(lock, [&] { return engine.held > 0; });
            engine.holdAll = true;
        }
        const double threadsBefore = static_cast<double>(threadCount());
        const double residentBefore = static_cast<double>(residentBytes());
        for (int round = 0; round < rounds; ++round) {
            const uint64_t rule = 100 + static_cast<uint64_t>(round);
            const uint16_t roundPort = freePort();
            tunnel->startListen({port_mapping::PortMappingRule{rule, "127.0.0.1", 9, roundPort, 0}});
            Poco::Net::StreamSocket roundClient(Poco::Net::SocketAddress("127.0.0.1", roundPort));
            // The rule accepts and posts its SYN within its next turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tunnel->stopRule(rule);
        }
        state.counters["threads_per_round"] = (static_cast<double>(threadCount()) - threadsBefore) / rounds;
        state.counters["bytes_per_round"] = (static_cast<double>(residentBytes()) - residentBefore) / rounds;
        engine.release();
        far.shutdown();
        tunnel.reset();
    }
}
BENCHMARK(StoppedWhileTheLinkIsFull)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// Rules that listen and have had no client yet.
void IdleRules(benchmark::State &state) {
    const int rules = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ScriptedFarSide far(ScriptedFarSide::Mode::Manual);
        auto tunnel = std::make_unique<port_mapping::PortMappingTunnel>(far.sender());
        far.attach(tunnel.get());
        const double threadsBefore = static_cast<double>(threadCount());
        const double residentBefore = static_cast<double>(residentBytes());
        std::vector<port_mapping::PortMappingRule> records;
        for (int i = 0; i < rules; ++i) {
            records.push_back({static_cast<uint64_t>(i + 1), "127.0.0.1", 9, freePort(), 0});
        }
        tunnel->startListen(records);
        state.counters["threads_per_rule"] = (static_cast<double>(threadCount()) - threadsBefore) / rules;
        state.counters["bytes_per_rule"] = (static_cast<double>(residentBytes()) - residentBefore) / rules;
        far.shutdown();
        tunnel.reset();
    }
}
BENCHMARK(IdleRules)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    // The program logs to its rotating file; here the default logger would
    // print every frame's line to the terminal and measure the terminal. The
    // lines are still formatted, only dropped by a null sink.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    port_mapping_bench::registerMeasures([](port_mapping_bench::Route route) { return std::make_unique<Path>(route); },
                                         7);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    port_mapping_bench::printRoundFigures();
    benchmark::Shutdown();
    return 0;
}
