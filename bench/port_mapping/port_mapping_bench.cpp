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

#include "echo_measures.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/port_mapping/port_mapping_engine_sender.h"
#include "modules/coreapp/control/model/port_mapping/scripted_far_side.h"
#include "relay_chain.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace {

using quillon::test::ScriptedFarSide;
using quillon::test::TcpEchoServer;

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
