// The port-mapping tunnel as a person's program carries it: a local client's
// bytes go through the session's rule, the engine wrapper, the stand-in engine
// and its socket to the stand-in peer process, which opens the rule's target (a
// loopback echo server) and sends the answer back the same way, through the
// engine's callback and worker thread 1. Measured in the same run beside the
// same client talking to the same echo server directly, and through a chain of
// plain relays with the same seven thread hand-overs per round trip: the floor
// of this construction, whatever the tunnel's own code costs.
//
// The program's rotating log is on, as in the program: each DATA frame from the
// peer writes its line. The routes take turns, round by round, so that the
// tunnel and its anchors see the same load; pin the run with taskset (the
// stand-in peer process inherits the cores).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <QApplication>

#include "base/log/rotating_log.h"
#include "echo_measures.h"
#include "platform/shared_library.h"
#include "port_mapping/scripted_far_side.h"
#include "relay_chain.h"
#include "session_media_fixture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
using quillon::test::TcpEchoServer;

class TunnelSession : public quillon::test::SessionMediaFixture {
public:
    void TestBody() override {}

    // A connected session with one rule whose target is the echo server; the
    // rule's local port, or 0 when the session did not come up.
    uint16_t open(uint16_t target) {
        SetUp();
        if (!::testing::Test::HasFatalFailure()) {
            connectPb();
        }
        if (::testing::Test::HasFatalFailure() || !session->hasPortMappingTunnel() || !peer.setPortMapping("connect")) {
            return 0;
        }
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        const uint16_t port = probe.address().port();
        probe.close();
        session->startPortMappingListen({{1, "127.0.0.1", target, port, 0}});
        return pumpFor([&] { return !media.rules.empty(); }) && media.rules.back().status == 0 ? port : 0;
    }
    void close() { TearDown(); }
};

// A client of the echo server, directly, through the session's rule, or
// through the rule's hand-overs as plain relays. On the way out: the rule's
// thread, the stand-in engine's socket to the peer process, the peer's reader
// writing the target. On the way back: the peer's stream thread, the engine's
// socket, the engine's reader, worker thread 1 writing the client. Two relays
// out and three back; the relays' links are Unix socket pairs.
class Client {
public:
    Client(port_mapping_bench::Route route, uint16_t echoPort, uint16_t rulePort) {
        uint16_t port = echoPort;
        if (route == port_mapping_bench::Route::RelayChain) {
            chain_ = std::make_unique<port_mapping_bench::RelayChain>(echoPort, 1, 2);
            port = chain_->port();
        } else if (route == port_mapping_bench::Route::Tunnel) {
            port = rulePort;
        }
        client_ = port_mapping_bench::connectedClient(port);
    }
    ~Client() { client_.close(); }
    Poco::Net::StreamSocket &client() { return client_; }

private:
    std::unique_ptr<port_mapping_bench::RelayChain> chain_;
    Poco::Net::StreamSocket client_;
};

} // namespace

int main(int argc, char **argv) {
    quillon::test::useStandInsBesideBench();
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    int status = 0;
    {
        quillon::test::TempSysroot sysroot;
        const fs::path logs = quillon::test::makeTempDir("tunnel-bench-log");
        TcpEchoServer echo;
        TunnelSession session;
        const uint16_t port = session.open(echo.port());
        if (port != 0) {
            const std::string folder = logs.string();
            initLog(std::u16string(folder.begin(), folder.end())); // scratch paths are ASCII
            port_mapping_bench::registerMeasures([&echo, port](port_mapping_bench::Route route) {
                return std::make_unique<Client>(route, echo.port(), port);
            }, 7);
            benchmark::RunSpecifiedBenchmarks();
            port_mapping_bench::printRoundFigures();
        } else {
            std::fprintf(stderr, "port_mapping_session_bench: the session's rule did not come up\n");
            status = 1;
        }
        session.close();
        fs::remove_all(logs);
    }
    benchmark::Shutdown();
    return status;
}
