// The session's port-mapping tunnel: created with the control channel, fed by
// the file channel, rule status raised on the GUI thread, released when the
// channel closes or the session goes. The test plays the remote device's side
// of the frames through the stand-in peer; local programs are loopback clients.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "biz_common/port_mapping/port_mapping_rule_state.h"
#include "modules/coreapp/control/model/port_mapping/process_counts.h"
#include "session_media_fixture.h"

namespace quillon::test {
namespace {

using Frame = zq_pb::PortMappingFrame;

uint16_t freePort() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

class SessionTunnelTest : public SessionMediaFixture {
public:
    void onRule(const void *, port_mapping::RuleStatusNotify &) {
        offGui = offGui || std::this_thread::get_id() != gui;
    }

protected:
    void SetUp() override {
        SessionMediaFixture::SetUp();
        session->eventPortMappingRuleStatus += Poco::delegate(this, &SessionTunnelTest::onRule);
    }
    void TearDown() override {
        if (session) {
            session->eventPortMappingRuleStatus -= Poco::delegate(this, &SessionTunnelTest::onRule);
        }
        SessionMediaFixture::TearDown();
    }
    std::vector<Frame> framesSent() {
        std::vector<Frame> out;
        for (const auto &m : sent(13, zq_pb::Message::kPortMappingFrame)) {
            out.push_back(m.port_mapping_frame());
        }
        return out;
    }
    bool hasFrame(Frame::FrameType type, uint64_t stream, const std::string &payload = std::string()) {
        for (const Frame &f : framesSent()) {
            if (f.type() == type && f.stream_id() == stream && (payload.empty() || f.payload() == payload)) {
                return true;
            }
        }
        return false;
    }
    bool waitFrame(Frame::FrameType type, uint64_t stream, const std::string &payload = std::string()) {
        return pumpFor([&] { return hasFrame(type, stream, payload); });
    }
    void peerFrame(uint64_t rule, uint64_t stream, Frame::FrameType type, const std::string &payload) {
        zq_pb::Message m;
        Frame *frame = m.mutable_port_mapping_frame();
        frame->set_rule_id(rule);
        frame->set_stream_id(stream);
        frame->set_type(type);
        frame->set_payload(payload);
        deliver({pbLine("data3", m)});
    }
    bool waitRule(uint64_t rule, int status, int code) {
        return pumpFor([&] {
            for (const auto &r : media.rules) {
                if (r.rule_id == rule && r.status == status && r.code == code) {
                    return true;
                }
            }
            return false;
        });
    }
    // Rule 7 listening on a free local port, its far end played by the stand-in
    // peer, which opens `target` itself. Returns the local port.
    uint16_t listenThroughTheStandInPeer(const Poco::Net::ServerSocket &target) {
        connectPb();
        EXPECT_TRUE(peer.setPortMapping("connect"));
        const uint16_t port = freePort();
        session->startPortMappingListen({{7, "127.0.0.1", target.address().port(), port, 0}});
        EXPECT_TRUE(waitRule(7, 0, 0));
        return port;
    }
    static Poco::Net::StreamSocket client(uint16_t port) {
        Poco::Net::StreamSocket s;
        s.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        s.setReceiveTimeout(Poco::Timespan(5, 0));
        return s;
    }
    // A local program with a small receive window, so that the rule's socket
    // refuses part of most frames and what it does not take waits in the rule.
    static Poco::Net::StreamSocket slowClient(uint16_t port, int timeoutSeconds) {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress::IPv4);
        s.setReceiveBufferSize(16384);
        s.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        s.setReceiveTimeout(Poco::Timespan(timeoutSeconds, 0));
        return s;
    }
    static std::string readSome(Poco::Net::StreamSocket &s) {
        char buffer[256];
        const int n = s.receiveBytes(buffer, sizeof(buffer));
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Reads until n bytes came or the other end stopped sending.
    static std::string readExactly(Poco::Net::StreamSocket &s, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        try {
            while (got < n) {
                const int r = s.receiveBytes(out.data() + got, static_cast<int>(n - got));
                if (r <= 0) {
                    break;
                }
                got += static_cast<size_t>(r);
            }
        } catch (const Poco::TimeoutException &) {
            // What came so far is the answer.
        }
        out.resize(got);
        return out;
    }
    // The next connection the stand-in peer opened to the rule's target.
    static Poco::Net::StreamSocket accepted(Poco::Net::ServerSocket &target) {
        if (!target.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ)) {
            ADD_FAILURE() << "the peer opened no connection to the target";
            return {};
        }
        Poco::Net::StreamSocket s = target.acceptConnection();
        s.setReceiveTimeout(Poco::Timespan(5, 0));
        return s;
    }
    // The port-mapping frames the stand-in peer received, as it recorded them.
    std::vector<QJsonObject> tunnelFrames() const {
        std::vector<QJsonObject> out;
        for (const QJsonObject &o : peer.recorded("send", 13)) {
            if (o.contains("port_mapping")) {
                out.push_back(o.value("port_mapping").toObject());
            }
        }
        return out;
    }
    // What the stand-in peer noted about the port-mapping frames it received.
    std::vector<std::string> peerNotes() const {
        std::vector<std::string> out;
        for (const QJsonObject &o : peer.recorded("port_mapping")) {
            out.push_back((o.value("note").toString() + ": " + o.value("reason").toString()).toStdString());
        }
        return out;
    }

    void fillTheLinkToAStoppedPeer(Poco::Net::ServerSocket &target, Poco::Net::StreamSocket &local,
                                   Poco::Net::StreamSocket &atTarget);

    std::thread::id gui = std::this_thread::get_id();
    bool offGui = false;
};

TEST_F(SessionTunnelTest, NoTunnelWithoutARoom) {
    session->addConnectType(kChannelPortMapping);
    EXPECT_FALSE(session->hasPortMappingTunnel()) << "no engine handle yet";
    session->startPortMappingListen({{7, "127.0.0.1", 3389, freePort(), 0}});
    session->stopPortMappingRule(7);
    EXPECT_TRUE(log.has("warning", "[PM] startPortMappingListen: tunnel not initialized"));
    EXPECT_TRUE(log.has("warning", "[PM] stopPortMappingRule: tunnel not initialized"));
}

TEST_F(SessionTunnelTest, ClientBytesReachThePeerAndComeBack) {
    connectPb();
    ASSERT_TRUE(session->hasPortMappingTunnel()) << "the control channel brings the tunnel";
    EXPECT_TRUE(log.has("info", "initPortMappingTunnel handle=" + std::to_string(session->getHandle())));

    const uint16_t port = freePort();
    session->startPortMappingListen({{7, "127.0.0.1", 3389, port, 0}});
    ASSERT_TRUE(waitRule(7, 0, 0));

    Poco::Net::StreamSocket first = client(port);
    ASSERT_TRUE(waitFrame(Frame::SYN, 1));
    const std::vector<Frame> syn = framesSent();
    EXPECT_EQ(syn[0].rule_id(), 7u);
    EXPECT_EQ(syn[0].payload(), R"({"target_host":"127.0.0.1","target_port":3389,"version":1})");
    first.sendBytes("hello", 5);
    pumpAWhile(50);
    EXPECT_FALSE(hasFrame(Frame::DATA, 1)) << "held until the peer accepts the stream";

    peerFrame(7, 1, Frame::SYN_ACK, R"({"ok":true,"version":1})");
    ASSERT_TRUE(waitFrame(Frame::DATA, 1, "hello"));
    peerFrame(7, 1, Frame::DATA, "world");
    EXPECT_EQ(readSome(first), "world");

    // A refused stream, frames for unknown rules and streams.
    Poco::Net::StreamSocket second = client(port);
    ASSERT_TRUE(waitFrame(Frame::SYN, 2));
    peerFrame(7, 2, Frame::SYN_ACK, R"({"ok":false})");
    ASSERT_TRUE(waitRule(7, 1, 10));
    EXPECT_EQ(readSome(second), "") << "the refused connection is closed";
    peerFrame(99, 1, Frame::DATA, "x");
    peerFrame(7, 42, Frame::DATA, "x");
    EXPECT_TRUE(log.has("warning", "[PM] frame for unknown rule_id=99"));
    EXPECT_TRUE(log.has("warning", "[PM] DATA for unknown stream rule=7 stream=42"));

    // The peer ends the first stream.
    peerFrame(7, 1, Frame::FIN, "");
    EXPECT_EQ(readSome(first), "");
    EXPECT_FALSE(offGui) << "rule status reaches subscribers on the GUI thread";

    // Closing the channel stops the rules on a clean-up thread.
    session->addConnectType(kChannelPortMapping);
    session->closePortMappingConnect();
    EXPECT_FALSE(session->hasPortMappingTunnel());
    ASSERT_TRUE(pumpFor([&] { return log.has("info", "destroyPortMappingTunnel async cleanup done"); }));
    EXPECT_TRUE(session->isPbConnected()) << "the control channel stays";
    Poco::Net::ServerSocket again(Poco::Net::SocketAddress("127.0.0.1", port));
    peerFrame(7, 1, Frame::DATA, "late");
    EXPECT_TRUE(log.has("warning", "[PM] frame without a tunnel dropped, rule_id=7"));
}

// The device's end played by the stand-in peer: it opens the target itself.
TEST_F(SessionTunnelTest, ThroughTheStandInPeerBytesReachTheTargetAndEndsTravelBothWays) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());

    // Both directions, then the target ends the stream.
    Poco::Net::StreamSocket first = client(port);
    Poco::Net::StreamSocket firstAtTarget = accepted(target);
    first.sendBytes("ping", 4);
    EXPECT_EQ(readExactly(firstAtTarget, 4), "ping");
    firstAtTarget.sendBytes("pong!", 5);
    EXPECT_EQ(readExactly(first, 5), "pong!");
    firstAtTarget.close();
    EXPECT_EQ(readSome(first), "") << "the target's end reaches the local program";
    EXPECT_TRUE(pumpFor([&] { return log.has("info", "[PM] FIN received rule=7 stream=1"); }));

    // More than one frame's worth from the local program, which then ends the stream.
    Poco::Net::StreamSocket second = client(port);
    Poco::Net::StreamSocket secondAtTarget = accepted(target);
    std::string bulk(port_mapping::kReadChunkBytes * 2 + 3, '\0');
    for (size_t i = 0; i < bulk.size(); ++i) {
        bulk[i] = static_cast<char>(i * 7 + i / 251);
    }
    // Written beside the reading: the buffers between them hold less.
    std::thread writer([&] { second.sendBytes(bulk.data(), static_cast<int>(bulk.size())); });
    const std::string arrived = readExactly(secondAtTarget, bulk.size());
    writer.join();
    EXPECT_TRUE(arrived == bulk) << "every byte, in order; " << arrived.size() << " of " << bulk.size() << " came";
    second.close();
    EXPECT_EQ(readSome(secondAtTarget), "") << "the local program's end reaches the target";
    EXPECT_TRUE(waitFrame(Frame::FIN, 2));
    EXPECT_TRUE(peerNotes().empty()) << ::testing::PrintToString(peerNotes());

    std::vector<QJsonObject> syns;
    for (const QJsonObject &f : tunnelFrames()) {
        if (f.value("type").toInt(-1) == Frame::SYN) {
            syns.push_back(f);
        }
    }
    ASSERT_EQ(syns.size(), 2u);
    EXPECT_EQ(syns[0].value("syn").toString().toStdString(), R"({"target_host":"127.0.0.1","target_port":)" +
                                                                 std::to_string(target.address().port()) +
                                                                 R"(,"version":1})");
}

// Several full frames from the target to a local program that reads slowly:
// the frames come through the file channel one after another, the local
// socket fills and what it does not take waits in the stream's queue.
TEST_F(SessionTunnelTest, BulkFromTheTargetReachesASlowLocalReaderWholeAndInOrder) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());
    Poco::Net::StreamSocket local = slowClient(port, 5);
    Poco::Net::StreamSocket atTarget = accepted(target);

    // More than the kernel buffers on loopback hold, less than the queue's limit.
    std::string bulk(port_mapping::kReadChunkBytes * 12 + 11, '\0');
    for (size_t i = 0; i < bulk.size(); ++i) {
        bulk[i] = static_cast<char>(i * 13 + i / 509);
    }
    std::thread writer([&] { atTarget.sendBytes(bulk.data(), static_cast<int>(bulk.size())); });
    std::string arrived;
    std::vector<char> slice(32 * 1024);
    try {
        while (arrived.size() < bulk.size()) {
            const int r = local.receiveBytes(slice.data(), static_cast<int>(slice.size()));
            if (r <= 0) {
                break;
            }
            arrived.append(slice.data(), static_cast<size_t>(r));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const Poco::TimeoutException &) {
        // What came so far is compared below.
    }
    writer.join();
    EXPECT_TRUE(arrived == bulk) << "every byte, in order; " << arrived.size() << " of " << bulk.size() << " came";
    EXPECT_TRUE(peerNotes().empty()) << ::testing::PrintToString(peerNotes());
}

TEST_F(SessionTunnelTest, TheStandInPeersRefusalsGiveTheRuleTheRefusedStatus) {
    connectPb();
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t nobody = freePort();
    struct Case {
        const char *synAck;
        uint16_t targetPort;
        std::string programSays;
        std::string peerSays;
    };
    const std::vector<Case> cases = {
        {"refuse", target.address().port(), "[PM] SYN_ACK rejected rule=1 stream=1", ""},
        {"not_json", target.address().port(), "[PM] SYN_ACK parse error rule=2 stream=1", ""},
        {"connect", nobody, "[PM] SYN_ACK rejected rule=3 stream=1",
         "refused: connect to 127.0.0.1:" + std::to_string(nobody) + " failed"},
    };
    uint64_t rule = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.synAck);
        ++rule;
        ASSERT_TRUE(peer.setPortMapping(c.synAck));
        const uint16_t port = freePort();
        session->startPortMappingListen({{rule, "127.0.0.1", c.targetPort, port, 0}});
        ASSERT_TRUE(waitRule(rule, 0, 0));
        Poco::Net::StreamSocket local = client(port);
        EXPECT_TRUE(waitRule(rule, 1, 10));
        EXPECT_EQ(readSome(local), "") << "the refused connection is closed";
        EXPECT_TRUE(log.has("warning", c.programSays));
    }
    EXPECT_FALSE(target.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) << "refused before connecting";
    const std::vector<std::string> notes = peerNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind(cases[2].peerSays, 0), 0u) << notes[0];
}

class SessionTunnelSilentPeerTest : public SessionTunnelTest {
protected:
    SessionTunnelSilentPeerTest() { portMappingSynAckTimeout = std::chrono::milliseconds(100); }
};

TEST_F(SessionTunnelSilentPeerTest, AStreamThePeerNeverAnswersTimesOut) {
    connectPb();
    ASSERT_TRUE(peer.setPortMapping("silent"));
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = freePort();
    session->startPortMappingListen({{4, "127.0.0.1", target.address().port(), port, 0}});
    ASSERT_TRUE(waitRule(4, 0, 0));
    Poco::Net::StreamSocket local = client(port);
    EXPECT_TRUE(waitRule(4, 1, 11));
    EXPECT_EQ(readSome(local), "");
    EXPECT_TRUE(pumpFor([&] { return tunnelFrames().size() == 1; })) << "the SYN reached the peer";
    EXPECT_FALSE(target.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));
}

TEST_F(SessionTunnelTest, HeldPortFailsAndTheSessionStopsItsRulesWhenItGoes) {
    connectPb();
    const uint16_t held = freePort();
    Poco::Net::ServerSocket holder(Poco::Net::SocketAddress("127.0.0.1", held));
    const uint16_t port = freePort();
    session->startPortMappingListen({{1, "10.0.0.5", 22, held, 0}, {2, "10.0.0.5", 80, port, 0}});
    ASSERT_TRUE(waitRule(1, 1, 1)) << "address in use";
    ASSERT_TRUE(waitRule(2, 0, 0));

    // A control channel that opens again replaces the tunnel; its rules go.
    ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
    ASSERT_TRUE(pumpFor([&] { return log.count("initPortMappingTunnel handle=") == 2; }));
    ASSERT_TRUE(pumpFor([&] { return log.has("info", "destroyPortMappingTunnel async cleanup done"); }));
    ASSERT_TRUE(pumpFor([&] { return session->isPbConnected(); }));
    session->startPortMappingListen({{2, "10.0.0.5", 80, port, 0}});
    ASSERT_TRUE(pumpFor([&] { return media.rules.size() == 3 && media.rules.back().status == 0; }))
        << "the old rule released its port";

    Poco::Net::StreamSocket local = client(port);
    ASSERT_TRUE(waitFrame(Frame::SYN, 1));
    SessionTunnelTest *self = this;
    session->eventPortMappingRuleStatus -= Poco::delegate(self, &SessionTunnelTest::onRule);
    media.each(*session, [](auto &event, auto delegate) { event -= delegate; });
    events.detach(*session);
    session.reset();
    // Gone with the session: the rule's thread was joined and its streams closed.
    EXPECT_EQ(readSome(local), "");
    Poco::Net::ServerSocket released(Poco::Net::SocketAddress("127.0.0.1", port));
}

// Holds for a moment each thread that logs a line holding `needle`, as a
// slow stop would hold it there; the test's capture gets every line as before.
class HoldLines {
public:
    explicit HoldLines(std::string needle) : previous_(spdlog::default_logger()) {
        std::vector<spdlog::sink_ptr> sinks = previous_->sinks();
        sinks.push_back(std::make_shared<HoldingSink>(std::move(needle)));
        auto logger = std::make_shared<spdlog::logger>("holding", sinks.begin(), sinks.end());
        logger->set_level(previous_->level());
        spdlog::set_default_logger(logger);
    }
    ~HoldLines() { spdlog::set_default_logger(previous_); }

private:
    class HoldingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    public:
        explicit HoldingSink(std::string needle) : needle_(std::move(needle)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) != std::string_view::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        void flush_() override {}

    private:
        const std::string needle_;
    };
    std::shared_ptr<spdlog::logger> previous_;
};

// Tunnels closed one after another, each stopping slowly off the GUI thread
// while the next one listens, and the session going while the last ones
// still stop: the session's end waits for every clean-up it started, and
// none is left to send through the engine after it.
TEST_F(SessionTunnelTest, TheSessionsEndWaitsForItsTunnelCleanups) {
    connectPb();
    // A tunnel the connection replaced may still be stopping.
    const std::string started = "destroyPortMappingTunnel async cleanup start";
    const std::string done = "destroyPortMappingTunnel async cleanup done";
    ASSERT_TRUE(pumpFor([&] { return log.count(started) == log.count(done); }));
    HoldLines slowStop(started);
    auto stopped = [this](uint64_t rule) {
        return log.count("[PM] cleanupAllStreams rule=" + std::to_string(rule) + " count=") == 1;
    };
    constexpr int kRounds = 20;
    std::vector<Poco::Net::StreamSocket> locals;
    std::vector<uint16_t> ports;
    for (int round = 0; round < kRounds; ++round) {
        session->addConnectType(kChannelPortMapping);
        ASSERT_TRUE(session->hasPortMappingTunnel()) << "round " << round;
        const uint16_t port = freePort();
        const uint64_t rule = 100 + static_cast<uint64_t>(round);
        session->startPortMappingListen({{rule, "127.0.0.1", 3389, port, 0}});
        ASSERT_TRUE(waitRule(rule, 0, 0)) << "round " << round;
        locals.push_back(client(port));
        ports.push_back(port);
        ASSERT_TRUE(pumpFor([&] {
            for (const Frame &f : framesSent()) {
                if (f.type() == Frame::SYN && f.rule_id() == rule) {
                    return true;
                }
            }
            return false;
        })) << "round "
            << round;
        session->closePortMappingConnect();
        EXPECT_FALSE(session->hasPortMappingTunnel());
        EXPECT_FALSE(stopped(rule)) << "the GUI thread waited for the tunnel to stop, round " << round;
    }
    SessionTunnelTest *self = this;
    session->eventPortMappingRuleStatus -= Poco::delegate(self, &SessionTunnelTest::onRule);
    media.each(*session, [](auto &event, auto delegate) { event -= delegate; });
    events.detach(*session);
    session.reset();
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(stopped(100 + static_cast<uint64_t>(round))) << "round " << round;
    }
    EXPECT_EQ(log.count(started), log.count(done));
    for (size_t i = 0; i < locals.size(); ++i) {
        EXPECT_EQ(readSome(locals[i]), "") << "stream " << i << " was closed";
        Poco::Net::ServerSocket released(Poco::Net::SocketAddress("127.0.0.1", ports[i]));
    }
}

// A pattern that shows a lost or reordered stretch.
std::string patterned(size_t size, unsigned salt) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i * salt + i / 4093);
    }
    return out;
}

// True when the connection ends (end of file or reset) before its receive
// time-out; what arrives before the end is read and dropped.
bool endsBeforeTimeout(Poco::Net::StreamSocket &s) {
    std::vector<char> buffer(1 << 16);
    try {
        while (s.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
        return true;
    } catch (const Poco::TimeoutException &) {
        return false;
    } catch (const Poco::Exception &) {
        return true;
    }
}

// Sends until the socket takes nothing for its send time-out (everything
// between it and the far end is full) or `limit` bytes went; the bytes sent.
size_t pushUntilFull(Poco::Net::StreamSocket &s, size_t limit) {
    s.setSendTimeout(Poco::Timespan(2, 0));
    const std::string chunk(1 << 20, 'f');
    size_t pushed = 0;
    try {
        while (pushed < limit) {
            const int n = s.sendBytes(chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) {
                break;
            }
            pushed += static_cast<size_t>(n);
        }
    } catch (const Poco::Exception &) {
        // Full (time-out), or the stream was ended.
    }
    return pushed;
}

// A stream of rule 7 to `target` whose client then filled everything between
// it and the peer, which was stopped and takes nothing more.
void SessionTunnelTest::fillTheLinkToAStoppedPeer(Poco::Net::ServerSocket &target, Poco::Net::StreamSocket &local,
                                                  Poco::Net::StreamSocket &atTarget) {
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());
    local = client(port);
    atTarget = accepted(target);
    local.sendBytes("x", 1);
    ASSERT_EQ(readExactly(atTarget, 1), "x");
    peer.suspend(true);
    pushUntilFull(local, 256u << 20);
}

// The target sends its last bytes and closes while the local program has
// not read them yet: the program still gets every byte, then its end.
TEST_F(SessionTunnelTest, TheTargetsLastBytesReachTheClientBeforeItsEnd) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());
    Poco::Net::StreamSocket local = slowClient(port, 30);
    Poco::Net::StreamSocket atTarget = accepted(target);
    const std::string bulk = patterned(6000000, 11);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        atTarget.sendBytes(bulk.data(), static_cast<int>(bulk.size()));
        atTarget.close();
        written = true;
    });
    // Read only once the end has reached the program behind all the bytes.
    const bool finished =
        pumpFor([&] { return written && log.has("info", "[PM] FIN received rule=7 stream=1"); }, 60000);
    writer.join();
    ASSERT_TRUE(finished);
    const std::string arrived = readExactly(local, bulk.size());
    EXPECT_TRUE(arrived == bulk) << "every byte, in order; " << arrived.size() << " of " << bulk.size() << " came";
    EXPECT_EQ(readSome(local), "") << "then the end of file";
    EXPECT_TRUE(pumpFor([&] { return log.has("info", "[PM] removeStream rule=7 stream=1"); }));
}

// The other way: the local program's last bytes still wait at the peer for a
// target that has not read them when the program's end arrives there.
TEST_F(SessionTunnelTest, TheClientsLastBytesReachTheTargetBeforeItsEnd) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());
    Poco::Net::StreamSocket local = client(port);
    Poco::Net::StreamSocket atTarget(Poco::Net::SocketAddress::IPv4);
    atTarget = accepted(target);
    atTarget.setReceiveBufferSize(16384);
    const std::string bulk = patterned(6000000, 3);
    std::thread writer([&] {
        local.sendBytes(bulk.data(), static_cast<int>(bulk.size()));
        local.shutdownSend();
    });
    const bool finished = pumpFor(
        [&] {
            for (const QJsonObject &f : tunnelFrames()) {
                if (f.value("type").toInt(-1) == Frame::FIN) {
                    return true;
                }
            }
            return false;
        },
        60000);
    writer.join();
    ASSERT_TRUE(finished) << "the program's end reached the peer";
    atTarget.setReceiveTimeout(Poco::Timespan(30, 0));
    const std::string arrived = readExactly(atTarget, bulk.size());
    EXPECT_TRUE(arrived == bulk) << "every byte, in order; " << arrived.size() << " of " << bulk.size() << " came";
    EXPECT_EQ(readSome(atTarget), "") << "then the end of file";
}

// A local program that reads far slower than the target sends is cut off
// once the bytes waiting for it pass the limit: it sees a reset, never an
// end that would pass for the whole answer, and the rule reports the cut.
TEST_F(SessionTunnelTest, AClientFarBehindTheTargetIsResetAndTheRuleSaysSo) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listenThroughTheStandInPeer(target);
    ASSERT_FALSE(HasFailure());
    Poco::Net::StreamSocket local = slowClient(port, 30);
    Poco::Net::StreamSocket atTarget = accepted(target);
    std::thread writer([&] {
        const std::string bulk = patterned(24u << 20, 5);
        try {
            atTarget.sendBytes(bulk.data(), static_cast<int>(bulk.size()));
        } catch (const Poco::Exception &) {
            // The peer closed the target's connection after the cut.
        }
    });
    EXPECT_TRUE(waitRule(7, 1, port_mapping::kStatusClientCutOff));
    bool reset = false;
    std::vector<char> buffer(1 << 16);
    try {
        while (local.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
    } catch (const Poco::Net::ConnectionResetException &) {
        reset = true;
    } catch (const Poco::Exception &e) {
        ADD_FAILURE() << e.displayText();
    }
    EXPECT_TRUE(reset) << "the cut client read an ordinary end of file";
    atTarget.close();
    writer.join();
}

// Every stream a stop closes is ended at the peer too, which closes its
// connection to the target instead of keeping it for the session's life.
TEST_F(SessionTunnelTest, StoppingARuleOrTheChannelEndsTheTargetsConnections) {
    connectPb();
    ASSERT_TRUE(peer.setPortMapping("connect"));
    struct Case {
        const char *name;
        std::function<void(uint64_t rule)> stop;
    };
    const Case cases[] = {
        {"stopPortMappingRule", [this](uint64_t rule) { session->stopPortMappingRule(rule); }},
        {"closePortMappingConnect",
         [this](uint64_t) {
             session->addConnectType(kChannelPortMapping);
             session->closePortMappingConnect();
         }},
    };
    uint64_t rule = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++rule;
        Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
        const uint16_t port = freePort();
        session->startPortMappingListen({{rule, "127.0.0.1", target.address().port(), port, 0}});
        ASSERT_TRUE(waitRule(rule, 0, 0));
        Poco::Net::StreamSocket local = client(port);
        Poco::Net::StreamSocket atTarget = accepted(target);
        local.sendBytes("hi", 2);
        ASSERT_EQ(readExactly(atTarget, 2), "hi");
        c.stop(rule);
        atTarget.setReceiveTimeout(Poco::Timespan(15, 0));
        EXPECT_TRUE(endsBeforeTimeout(atTarget)) << "the target's connection stayed open";
        EXPECT_TRUE(endsBeforeTimeout(local));
    }
}

// One target that never reads, fed through one rule, while another rule's
// target answers: the peer ends the stalled stream instead of waiting on it,
// and the other stream keeps flowing.
TEST_F(SessionTunnelTest, ATargetThatNeverReadsHoldsUpNoOtherStream) {
    connectPb();
    ASSERT_TRUE(peer.setPortMapping("connect"));
    Poco::Net::ServerSocket stalled(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::ServerSocket answering(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t stalledPort = freePort();
    const uint16_t answeringPort = freePort();
    session->startPortMappingListen({{7, "127.0.0.1", stalled.address().port(), stalledPort, 0},
                                     {4, "127.0.0.1", answering.address().port(), answeringPort, 0}});
    ASSERT_TRUE(waitRule(7, 0, 0));
    ASSERT_TRUE(waitRule(4, 0, 0));
    Poco::Net::StreamSocket uploader = client(stalledPort);
    Poco::Net::StreamSocket atStalled = accepted(stalled);
    pushUntilFull(uploader, 64u << 20);

    Poco::Net::StreamSocket other = client(answeringPort);
    Poco::Net::StreamSocket atAnswering = accepted(answering);
    other.sendBytes("ping", 4);
    EXPECT_EQ(readExactly(atAnswering, 4), "ping");
    atAnswering.sendBytes("pong", 4);
    EXPECT_EQ(readExactly(other, 4), "pong");
    EXPECT_TRUE(pumpFor([&] {
        for (const std::string &note : peerNotes()) {
            if (note.rfind("dropped: the target reads too slowly", 0) == 0) {
                return true;
            }
        }
        return false;
    })) << ::testing::PrintToString(peerNotes());
}

// The peer takes nothing more (its link from the engine is full) while a
// local program keeps sending: stopping the rule returns without the peer,
// and once the peer reads again the target's connection is ended.
TEST_F(SessionTunnelTest, AStopReturnsWhileThePeerTakesNothing) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket local;
    Poco::Net::StreamSocket atTarget;
    fillTheLinkToAStoppedPeer(target, local, atTarget);
    ASSERT_FALSE(HasFailure());
    auto stopped = std::async(std::launch::async, [this] { session->stopPortMappingRule(7); });
    const bool returned = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The target reads what the peer still forwards, so that nothing waits on it.
    atTarget.setReceiveTimeout(Poco::Timespan(30, 0));
    auto targetEnded = std::async(std::launch::async, [&atTarget] { return endsBeforeTimeout(atTarget); });
    peer.suspend(false);
    stopped.wait();
    EXPECT_TRUE(returned) << "the stop waited for the peer";
    EXPECT_TRUE(targetEnded.get()) << "the target's connection stayed open";
}

class SessionTunnelStalledPeerTest : public SessionTunnelTest {
protected:
    SessionTunnelStalledPeerTest() { portMappingStopSendWait = std::chrono::milliseconds(50); }
};

// The peer takes nothing more and the link to it is full. Each round of adding
// a rule, connecting a client and stopping the rule still returns, and what a
// stopped rule leaves does not add up round after round: no thread, no read
// buffers. Once the peer reads again the first stream's end reaches the target.
TEST_F(SessionTunnelStalledPeerTest, RulesStoppedWhileThePeerTakesNothingLeaveNoThreadsOrBuffersBehind) {
    Poco::Net::ServerSocket target(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket local;
    Poco::Net::StreamSocket atTarget;
    fillTheLinkToAStoppedPeer(target, local, atTarget);
    ASSERT_FALSE(HasFailure());

    // The GUI thread is not pumped while the peer is stopped: a message the
    // session answers there would wait on the full link.
    const auto logged = [this](const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!log.has("info", text)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    const auto round = [&](uint64_t rule) {
        const uint16_t roundPort = freePort();
        session->startPortMappingListen({{rule, "127.0.0.1", target.address().port(), roundPort, 0}});
        ASSERT_TRUE(log.has("info", "[PM] listening 127.0.0.1:" + std::to_string(roundPort)));
        Poco::Net::StreamSocket roundClient = client(roundPort);
        ASSERT_TRUE(logged("[PM] SYN sent rule=" + std::to_string(rule) + " stream=1"));
        session->stopPortMappingRule(rule);
    };
    // The first round starts whatever a stalled transport starts once.
    round(100);
    ASSERT_FALSE(HasFailure());
    const size_t threadsBefore = threadCount();
    const size_t residentBefore = residentBytes();
    constexpr int kRounds = 24;
    for (int i = 1; i <= kRounds; ++i) {
        round(100 + static_cast<uint64_t>(i));
        ASSERT_FALSE(HasFailure()) << "round " << i;
    }
    const size_t threadsAfter = threadCount();
    const size_t residentAfter = residentBytes();
    EXPECT_LE(threadsAfter, threadsBefore + 2) << kRounds << " rounds";
    // A read buffer is half a mebibyte: a round that kept any would show.
    EXPECT_LT(residentAfter, residentBefore + kRounds * (512u << 10)) << (residentAfter - residentBefore) << " bytes";

    atTarget.setReceiveTimeout(Poco::Timespan(30, 0));
    auto targetEnded = std::async(std::launch::async, [&atTarget] { return endsBeforeTimeout(atTarget); });
    session->stopPortMappingRule(7);
    peer.suspend(false);
    EXPECT_TRUE(targetEnded.get()) << "the target's connection stayed open";
    // The rounds' SYNs never went, and neither did the FINs of their streams:
    // they would have gone before the first stream's.
    for (const std::string &note : peerNotes()) {
        EXPECT_EQ(note.find("FIN for unknown stream"), std::string::npos) << note;
    }
}

// A rule that listens and forwards nothing costs its listener's thread only.
TEST_F(SessionTunnelTest, IdleRulesCostTheirListenersThreadAndNoBuffers) {
    connectPb();
    ASSERT_TRUE(peer.setPortMapping("connect"));
    const size_t threadsBefore = threadCount();
    const size_t residentBefore = residentBytes();
    constexpr uint64_t kRules = 40;
    std::vector<port_mapping::PortMappingRule> rules;
    std::set<uint16_t> ports;
    while (ports.size() < kRules) {
        ports.insert(freePort());
    }
    for (uint16_t port : ports) {
        rules.push_back({rules.size() + 1, "127.0.0.1", 3389, port, 0});
    }
    session->startPortMappingListen(rules);
    // A port another program took meanwhile fails that rule, which then has no thread.
    size_t listening = 0;
    for (const port_mapping::PortMappingRule &rule : rules) {
        listening += log.has("info", "[PM] listening 127.0.0.1:" + std::to_string(rule.listen_port) +
                                         " rule=" + std::to_string(rule.rule_id))
                         ? 1
                         : 0;
    }
    ASSERT_GE(listening, kRules - 2);
    const size_t threadsAfter = threadCount();
    const size_t residentAfter = residentBytes();
    EXPECT_LE(threadsAfter, threadsBefore + listening + 1);
    EXPECT_LT(residentAfter, residentBefore + listening * (512u << 10)) << (residentAfter - residentBefore) << " bytes";
}

} // namespace
} // namespace quillon::test
