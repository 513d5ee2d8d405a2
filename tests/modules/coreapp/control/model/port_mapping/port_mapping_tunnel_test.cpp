#include "modules/coreapp/control/model/port_mapping/port_mapping_tunnel.h"

#include "modules/coreapp/control/model/port_mapping/scripted_far_side.h"
#include "support/log_capture.h"

#include <Poco/Delegate.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <unistd.h>

#include <functional>
#include <future>

namespace {

using port_mapping::PortMappingRule;
using port_mapping::PortMappingTunnel;
using port_mapping::RuleStatusNotify;
using port_mapping::RuleTimings;
using quillon::test::ScriptedFarSide;
using quillon::test::TcpEchoServer;
using Frame = zq_pb::PortMappingFrame;
using namespace std::chrono_literals;

constexpr uint64_t kRule = 7;

// A port nobody listens on right now.
uint16_t freePort() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = probe.address().port();
    probe.close();
    return port;
}

// Short intervals so that time-outs are crossed quickly; the SYN_ACK time-out
// is long unless a test shortens it.
RuleTimings fastTimings(std::chrono::nanoseconds synAck = std::chrono::seconds(60)) {
    RuleTimings t;
    t.synAckTimeout = synAck;
    t.readinessWait = 10ms;
    t.failedWaitPause = 10ms;
    return t;
}

// Polls `done` until it holds or the (generous) limit passes.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Holds every DATA frame in the sender until opened, as a transport whose
// link to the peer is full holds its caller.
class TransportGate {
public:
    ~TransportGate() { open(); }
    port_mapping::FrameSender wrap(port_mapping::FrameSender inner) {
        return [this, inner](uint64_t rule, uint64_t stream, Frame::FrameType type,
                             const port_mapping::FramePayload &payload) {
            if (type == Frame::DATA) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++held_;
                cv_.notify_all();
                cv_.wait(lock, [this] { return open_; });
            }
            return inner(rule, stream, type, payload);
        };
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [this] { return held_ > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int held_ = 0;
    bool open_ = false;
};

class StatusLog {
public:
    void onStatus(RuleStatusNotify &n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(n);
        }
        cv_.notify_all();
    }
    bool waitFor(int status, int code, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto &n : seen_) {
                if (n.status == status && n.code == code) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<RuleStatusNotify> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RuleStatusNotify> seen_;
};

// The far side is declared first: it outlives the tunnel, and is shut down
// before the tunnel goes so that nothing delivers into a freed tunnel.
class TunnelTest : public ::testing::Test {
protected:
    // `wrap` puts something between the tunnel and the far side's sender.
    void open(ScriptedFarSide::Mode mode, RuleTimings timings = fastTimings(),
              const std::function<port_mapping::FrameSender(port_mapping::FrameSender)> &wrap = {}) {
        far_ = std::make_unique<ScriptedFarSide>(mode);
        tunnel_ = std::make_unique<PortMappingTunnel>(wrap ? wrap(far_->sender()) : far_->sender(), timings);
        far_->attach(tunnel_.get());
        tunnel_->eventRuleStatus += Poco::delegate(&status_, &StatusLog::onStatus);
    }
    void TearDown() override {
        if (far_) {
            far_->shutdown();
        }
        tunnel_.reset();
    }
    uint16_t listen(uint16_t target = 3389) {
        const uint16_t port = freePort();
        listenPort_ = port;
        tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", target, port, 0}});
        EXPECT_TRUE(status_.waitFor(0, 0));
        return port;
    }
    // A local client whose stream the manual far side has accepted.
    Poco::Net::StreamSocket openStream(uint16_t port, uint64_t streamId = 1) {
        auto client = connectClient(port);
        EXPECT_TRUE(far_->waitFor(Frame::SYN, streamId));
        far_->deliver(kRule, streamId, Frame::SYN_ACK, R"({"ok":true})");
        return client;
    }
    // A manual far side's accepted stream whose local client reads slowly: its
    // small receive buffer fills after a few frames.
    void openSlowReader(Poco::Net::StreamSocket &client) {
        open(ScriptedFarSide::Mode::Manual);
        const uint16_t port = listen();
        client.setReceiveBufferSize(4096);
        client.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        ASSERT_TRUE(far_->waitFor(Frame::SYN));
        far_->deliver(kRule, 1, Frame::SYN_ACK, R"({"ok":true})");
    }
    static Poco::Net::StreamSocket connectClient(uint16_t port) {
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", port));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        return client;
    }
    static std::string readExactly(Poco::Net::StreamSocket &s, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const int r = s.receiveBytes(&out[got], int(n - got));
            if (r <= 0) {
                break;
            }
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    enum class End { Eof, Reset, None };
    // Reads what is left and tells how the connection ended.
    static End readToEnd(Poco::Net::StreamSocket &s, std::string *rest = nullptr) {
        char buffer[65536];
        try {
            for (;;) {
                const int n = s.receiveBytes(buffer, sizeof buffer);
                if (n <= 0) {
                    return End::Eof;
                }
                if (rest != nullptr) {
                    rest->append(buffer, size_t(n));
                }
            }
        } catch (const Poco::Net::ConnectionResetException &) {
            return End::Reset;
        } catch (const Poco::Exception &) {
            return End::None;
        }
    }
    // True once the client sees the tunnel close its end.
    static bool readsEof(Poco::Net::StreamSocket &s) {
        char c;
        try {
            return s.receiveBytes(&c, 1) == 0;
        } catch (const Poco::Net::ConnectionResetException &) {
            return true;
        }
    }

    // Declared first: rule threads log until the tunnel is gone.
    quillon::test::LogCapture log_;
    StatusLog status_;
    std::unique_ptr<ScriptedFarSide> far_;
    std::unique_ptr<PortMappingTunnel> tunnel_;
    uint16_t listenPort_ = 0;
};

TEST_F(TunnelTest, ClientBytesReachTheTargetAndComeBack) {
    TcpEchoServer echo;
    open(ScriptedFarSide::Mode::Relay);
    const uint16_t port = listen(echo.port());

    {
        auto client = connectClient(port);
        ASSERT_TRUE(far_->waitFor(Frame::SYN));
        const std::string big(3 * port_mapping::kReadChunkBytes + 17, 'x');
        for (const std::string &message : {std::string("hello"), big}) {
            client.sendBytes(message.data(), int(message.size()));
            EXPECT_EQ(readExactly(client, message.size()), message);
        }
        client.close();
        // Our end closing reaches the peer as FIN.
        ASSERT_TRUE(far_->waitFor(Frame::FIN));
    }
    auto second = connectClient(port);
    ASSERT_TRUE(far_->waitFor(Frame::SYN, 2));
    second.sendBytes("again", 5);
    EXPECT_EQ(readExactly(second, 5), "again");

    std::vector<quillon::test::SentFrame> syns;
    for (const auto &f : far_->sent()) {
        if (f.type == Frame::SYN) {
            syns.push_back(f);
        }
    }
    ASSERT_EQ(syns.size(), 2u);
    EXPECT_EQ(syns[0].rule_id, kRule);
    EXPECT_EQ(syns[0].stream_id, 1u); // ids start at 1 and are not reused
    EXPECT_EQ(syns[1].stream_id, 2u);
    EXPECT_EQ(syns[0].payload,
              R"({"target_host":"127.0.0.1","target_port":)" + std::to_string(echo.port()) + R"(,"version":1})");
}

// The rule keeps one readiness set for its life: streams that open, close and
// change direction must each stay watched for what they need, and nothing else.
TEST_F(TunnelTest, StreamsThatComeAndGoLeaveTheOthersFlowing) {
    TcpEchoServer echo;
    open(ScriptedFarSide::Mode::Relay);
    const uint16_t port = listen(echo.port());
    auto exchange = [&](Poco::Net::StreamSocket &client, const std::string &text) {
        client.sendBytes(text.data(), int(text.size()));
        EXPECT_EQ(readExactly(client, text.size()), text);
    };
    std::vector<Poco::Net::StreamSocket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient(port));
        exchange(clients.back(), "open " + std::to_string(i));
    }
    clients[1].close();
    ASSERT_TRUE(far_->waitFor(Frame::FIN));
    clients.erase(clients.begin() + 1);
    for (int round = 0; round < 3; ++round) {
        clients.push_back(connectClient(port));
        for (size_t i = 0; i < clients.size(); ++i) {
            exchange(clients[i], "round " + std::to_string(round) + " client " + std::to_string(i));
        }
        clients.front().close();
        clients.erase(clients.begin());
        ASSERT_TRUE(far_->waitFor(Frame::FIN, size_t(round) + 2));
    }
    EXPECT_EQ(far_->count(Frame::SYN), 6u);
    for (auto &client : clients) {
        exchange(client, "still here");
    }
}

// A stream watched only for writing (its handshake is pending, bytes from the
// peer wait) whose local client resets: the failed write ends the stream.
TEST_F(TunnelTest, AClientResetWhileBytesWaitForItEndsTheStream) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    {
        auto client = connectClient(port);
        ASSERT_TRUE(far_->waitFor(Frame::SYN));
        client.setLinger(true, 0); // close sends a reset
        client.close();
    }
    const std::string chunk(port_mapping::kReadChunkBytes, 'r');
    for (int i = 0; i < 8 && far_->count(Frame::FIN) == 0; ++i) {
        far_->deliver(kRule, 1, Frame::DATA, chunk);
    }
    ASSERT_TRUE(far_->waitFor(Frame::FIN));
    EXPECT_EQ(far_->sent().back().stream_id, 1u);
}

// The peer's FIN comes right behind its last bytes, which may still wait for
// a client that has not read them: they reach it first, then its end.
TEST_F(TunnelTest, PeerFinReachesTheClientAfterEveryQueuedByte) {
    Poco::Net::StreamSocket slow(Poco::Net::SocketAddress::IPv4);
    ASSERT_NO_FATAL_FAILURE(openSlowReader(slow));
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        std::string payload(256 * 1024, char('a' + i));
        expected += payload;
        far_->deliver(kRule, 1, Frame::DATA, payload);
    }
    far_->deliver(kRule, 1, Frame::FIN);
    std::string received;
    EXPECT_EQ(readToEnd(slow, &received), End::Eof);
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes came";

    // Nothing queued: the client ends at once.
    auto client = openStream(listenPort_, 2);
    far_->deliver(kRule, 2, Frame::DATA, "last words");
    far_->deliver(kRule, 2, Frame::FIN);
    std::string rest;
    EXPECT_EQ(readToEnd(client, &rest), End::Eof);
    EXPECT_EQ(rest, "last words");
    EXPECT_EQ(far_->count(Frame::FIN), 0u); // the peer's FIN is not echoed
}

// A client that resets while the peer's last bytes wait for it: the stream
// goes, and the peer, which ended it, hears nothing more of it.
TEST_F(TunnelTest, AClientResetAfterThePeersFinEndsTheStreamQuietly) {
    Poco::Net::StreamSocket slow(Poco::Net::SocketAddress::IPv4);
    ASSERT_NO_FATAL_FAILURE(openSlowReader(slow));
    const std::string chunk(512 * 1024, 'z');
    for (int i = 0; i < 4; ++i) {
        far_->deliver(kRule, 1, Frame::DATA, chunk);
    }
    far_->deliver(kRule, 1, Frame::FIN);
    slow.setLinger(true, 0);
    slow.close();
    ASSERT_TRUE(waitUntil([&] { return log_.has("info", "[PM] removeStream rule=7 stream=1"); }));
    EXPECT_EQ(far_->count(Frame::FIN), 0u);
}

TEST_F(TunnelTest, LocalDataWaitsForTheSynAck) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    auto client = connectClient(port);
    ASSERT_TRUE(far_->waitFor(Frame::SYN));
    client.sendBytes("early", 5);
    // Data from the peer is queued even before the handshake completes.
    far_->deliver(kRule, 1, Frame::DATA, "from peer");
    EXPECT_EQ(readExactly(client, 9), "from peer");
    EXPECT_EQ(far_->count(Frame::DATA), 0u);

    far_->deliver(kRule, 1, Frame::SYN_ACK, R"({"ok":true,"version":3})");
    ASSERT_TRUE(far_->waitFor(Frame::DATA));
    EXPECT_EQ(far_->dataFor(1), "early");
}

TEST_F(TunnelTest, LocalBytesTravelInFramesOfAtMostOneRead) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    auto client = openStream(port);
    std::string sent(3 * port_mapping::kReadChunkBytes + 5, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = char(i * 7 + i / 4096);
    }
    std::thread writer([&] { client.sendBytes(sent.data(), int(sent.size())); });
    bool complete = false;
    for (int i = 0; i < 1000 && !complete; ++i) {
        complete = far_->dataFor(1).size() >= sent.size();
        if (!complete) {
            far_->waitFor(Frame::DATA, far_->count(Frame::DATA) + 1, 100ms);
        }
    }
    writer.join();
    EXPECT_EQ(far_->dataFor(1), sent);
    for (const auto &f : far_->sent()) {
        if (f.type == Frame::DATA) {
            EXPECT_GE(f.payload.size(), 1u);
            EXPECT_LE(f.payload.size(), port_mapping::kReadChunkBytes);
        }
    }
}

struct SynAckCase {
    const char *name;
    std::string payload;
    bool opens;
};

TEST_F(TunnelTest, SynAckAnswersOpenOrRefuseTheStream) {
    const SynAckCase cases[] = {
        {"ok true", R"({"ok":true})", true},
        {"ok true with version", R"({"ok":true,"version":2})", true},
        {"ok false", R"({"ok":false})", false},
        {"empty object", "{}", false},
        {"ok null", R"({"ok":null})", false},
        {"not JSON", "nope", false},
        {"JSON array", "[true]", false},
        {"empty payload", "", false},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), false},
    };
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    uint64_t stream = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t refusalsBefore = status_.seen().size();
        auto client = connectClient(port);
        ++stream;
        ASSERT_TRUE(far_->waitFor(Frame::SYN, stream));
        far_->deliver(kRule, stream, Frame::SYN_ACK, c.payload);
        if (c.opens) {
            // Counted before sending: the frame may be out before a later count.
            const size_t dataBefore = far_->count(Frame::DATA);
            client.sendBytes("ping", 4);
            ASSERT_TRUE(far_->waitFor(Frame::DATA, dataBefore + 1));
            EXPECT_EQ(far_->dataFor(stream), "ping");
            EXPECT_EQ(status_.seen().size(), refusalsBefore);
        } else {
            EXPECT_TRUE(readsEof(client));
            const auto seen = status_.seen();
            ASSERT_EQ(seen.size(), refusalsBefore + 1);
            EXPECT_EQ(seen.back().rule_id, kRule);
            EXPECT_EQ(seen.back().status, 1);
            EXPECT_EQ(seen.back().code, 10);
        }
    }
    // A refusal sends no FIN (the peer never opened the stream); the opened
    // streams end with one when their clients go.
    for (const auto &f : far_->sent()) {
        if (f.type == Frame::FIN) {
            EXPECT_LE(f.stream_id, 2u);
        }
    }
}

TEST_F(TunnelTest, MissingSynAckTimesOutAndALateOneIsDropped) {
    open(ScriptedFarSide::Mode::Manual, fastTimings(50ms));
    const uint16_t port = listen();
    auto client = connectClient(port);
    ASSERT_TRUE(far_->waitFor(Frame::SYN));
    ASSERT_TRUE(status_.waitFor(1, 11));
    EXPECT_TRUE(readsEof(client));
    EXPECT_TRUE(log_.has("warning", "[PM] SYN_ACK timeout rule=7 stream=1"));

    far_->deliver(kRule, 1, Frame::SYN_ACK, R"({"ok":true})");
    EXPECT_TRUE(log_.has("warning", "[PM] SYN_ACK for unknown stream rule=7 stream=1"));
    EXPECT_EQ(far_->count(Frame::FIN), 0u);
}

TEST_F(TunnelTest, PortInUseIsReportedAndRetried) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = freePort();
    auto holder = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", port));
    tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", 22, port, 0}});
    ASSERT_TRUE(status_.waitFor(1, 1));
    EXPECT_TRUE(tunnel_->hasRule(kRule));

    holder.reset();
    tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", 22, port, 0}});
    EXPECT_TRUE(status_.waitFor(0, 0));
    // Starting a listening rule again reports success again and keeps one rule.
    tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", 22, port, 0}});
    const auto seen = status_.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].status, 0);
    EXPECT_EQ(tunnel_->ruleCount(), 1u);
    auto client = connectClient(port);
    EXPECT_TRUE(far_->waitFor(Frame::SYN));
}

TEST_F(TunnelTest, PortIsFreeAgainRightAfterTheRuleStops) {
    // Streams this side closed leave TIME_WAIT entries on the port; a restarted
    // rule must still bind it.
    TcpEchoServer echo;
    open(ScriptedFarSide::Mode::Relay);
    const uint16_t port = listen(echo.port());
    {
        auto client = connectClient(port);
        client.sendBytes("x", 1);
        EXPECT_EQ(readExactly(client, 1), "x");
        tunnel_->stopRule(kRule);
        EXPECT_TRUE(readsEof(client));
    }
    EXPECT_FALSE(tunnel_->hasRule(kRule));
    tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", echo.port(), port, 0}});
    const auto seen = status_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].status, 0);
    EXPECT_EQ(seen[1].code, 0);
}

TEST_F(TunnelTest, AClientThatNeverReadsIsClosedOnceTooMuchIsQueued) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    auto client = connectClient(port);
    client.setReceiveBufferSize(4096);
    ASSERT_TRUE(far_->waitFor(Frame::SYN));
    far_->deliver(kRule, 1, Frame::SYN_ACK, R"({"ok":true})");
    // More than the limit plus whatever the kernel buffers hold on loopback.
    const std::string chunk(port_mapping::kReadChunkBytes, 'q');
    for (int i = 0; i < 64 && far_->count(Frame::FIN) == 0; ++i) {
        far_->deliver(kRule, 1, Frame::DATA, chunk);
    }
    ASSERT_TRUE(far_->waitFor(Frame::FIN));
    const auto frames = far_->sent();
    EXPECT_EQ(frames.back().type, Frame::FIN);
    EXPECT_EQ(frames.back().stream_id, 1u);
    EXPECT_TRUE(frames.back().payload.empty());
    // Cut off, the client must not take what it got for the whole answer.
    EXPECT_TRUE(status_.waitFor(1, port_mapping::kStatusClientCutOff));
    EXPECT_EQ(readToEnd(client), End::Reset);
}

// Bytes from the peer go to the local socket from the frame's thread while the
// socket takes them and wait in the queue once it does not: a slow reader,
// which makes room now and then while bytes are queued, must still receive
// every byte once, in the order of the frames.
TEST_F(TunnelTest, PeerBytesKeepTheirOrderWhenTheLocalReaderFallsBehind) {
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress::IPv4);
    ASSERT_NO_FATAL_FAILURE(openSlowReader(client));
    // Large frames fill the socket; small ones then arrive behind queued bytes.
    std::vector<std::string> frames;
    std::string expected;
    // More than the socket's buffers hold, less than the queue's limit.
    for (int i = 0; i < 48; ++i) {
        std::string payload(i % 2 == 0 ? 256 * 1024 : 7, '\0');
        for (size_t j = 0; j < payload.size(); ++j) {
            payload[j] = char('a' + (i + j / 997) % 26);
        }
        expected += payload;
        frames.push_back(std::move(payload));
    }
    std::string received;
    std::thread reader([&] {
        char buffer[16384];
        try {
            while (received.size() < expected.size()) {
                const int n = client.receiveBytes(buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                received.append(buffer, size_t(n));
                std::this_thread::sleep_for(200us);
            }
        } catch (const Poco::Exception &) {
        }
    });
    for (const std::string &payload : frames) {
        far_->deliver(kRule, 1, Frame::DATA, payload);
        std::this_thread::sleep_for(200us);
    }
    reader.join();
    EXPECT_TRUE(received == expected) << "every byte once, in frame order; " << received.size() << " of "
                                      << expected.size() << " came";
    EXPECT_EQ(far_->count(Frame::FIN), 0u);
}

// Stopping a rule while the peer's bytes wait for a local reader, with more
// arriving meanwhile: the stop does not hang, the peer hears the stream's end,
// and the stream's client is closed.
TEST_F(TunnelTest, ARuleStoppedWhileBytesWaitClosesItsStream) {
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress::IPv4);
    ASSERT_NO_FATAL_FAILURE(openSlowReader(client));
    const std::string chunk(256 * 1024, 'w');
    for (int i = 0; i < 16; ++i) {
        far_->deliver(kRule, 1, Frame::DATA, chunk);
    }
    // Eight more, racing the stop: all of it stays below the queue's limit.
    std::thread frames([&] {
        for (int i = 0; i < 8; ++i) {
            far_->deliver(kRule, 1, Frame::DATA, chunk);
        }
    });
    std::this_thread::sleep_for(5ms);
    tunnel_->stopRule(kRule);
    frames.join();
    EXPECT_FALSE(tunnel_->hasRule(kRule));
    far_->deliver(kRule, 1, Frame::DATA, chunk);
    EXPECT_TRUE(log_.has("warning", "[PM] frame for unknown rule_id=7"));
    bool ended = false;
    char buffer[65536];
    try {
        while (client.receiveBytes(buffer, sizeof buffer) > 0) {
        }
        ended = true;
    } catch (const Poco::Net::ConnectionResetException &) {
        ended = true;
    } catch (const Poco::TimeoutException &) {
    }
    EXPECT_TRUE(ended) << "the client reaches its end";
    EXPECT_TRUE(far_->waitFor(Frame::FIN));
    EXPECT_EQ(far_->sent().back().stream_id, 1u);
}

TEST(PendingLimit, EightMebibytesStayAndOneMoreByteCloses) {
    const struct {
        uint64_t pending;
        bool over;
    } cases[] = {{0, false}, {8388607, false}, {8388608, false}, {8388609, true}, {UINT64_MAX, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(port_mapping::pendingOverLimit(c.pending), c.over) << c.pending;
    }
}

TEST_F(TunnelTest, FramesThatFitNoRuleOrStreamAreDropped) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    auto client = openStream(port);

    far_->deliver(99, 1, Frame::DATA, "lost");
    far_->deliver(kRule, 42, Frame::DATA, "lost");
    far_->deliver(kRule, 1, Frame::SYN, "{}");
    far_->deliver(kRule, 1, Frame::DATA_ACK);
    far_->deliver(kRule, 42, Frame::FIN);
    far_->deliver(kRule, 1, Frame::DATA, "kept");
    tunnel_->onDataChannelMessage(zq_pb::Message()); // not a port-mapping frame

    EXPECT_EQ(readExactly(client, 4), "kept");
    EXPECT_TRUE(log_.has("warning", "[PM] frame for unknown rule_id=99"));
    EXPECT_TRUE(log_.has("warning", "[PM] DATA for unknown stream rule=7 stream=42"));
    EXPECT_TRUE(log_.has("warning", "[PM] unhandled frame type=0 rule=7"));
    EXPECT_EQ(far_->count(Frame::FIN), 0u);
    EXPECT_EQ(status_.seen().size(), 1u);
}

TEST_F(TunnelTest, InvalidateStopsEverythingOnceAndIgnoresLaterInput) {
    open(ScriptedFarSide::Mode::Manual);
    const uint16_t port = listen();
    auto client = openStream(port);

    tunnel_->stopRule(12345); // unknown: nothing happens
    EXPECT_EQ(tunnel_->ruleCount(), 1u);

    tunnel_->invalidate();
    tunnel_->invalidate();
    EXPECT_EQ(log_.count("[PM] invalidate"), 1);
    EXPECT_TRUE(readsEof(client));
    EXPECT_EQ(tunnel_->ruleCount(), 0u);
    // Stopping tells the peer each stream ended and frees the port.
    EXPECT_TRUE(far_->waitFor(Frame::FIN));
    EXPECT_EQ(far_->count(Frame::FIN), 1u);
    EXPECT_THROW(connectClient(port), Poco::Net::ConnectionRefusedException);

    log_.clear();
    far_->deliver(99, 1, Frame::DATA, "late");
    tunnel_->startListen({PortMappingRule{kRule, "127.0.0.1", 22, port, 0}});
    EXPECT_EQ(tunnel_->ruleCount(), 0u);
    EXPECT_EQ(log_.count("[PM]"), 0);
}

TEST(GuestRuleState, StoppingFromItsOwnIoThreadIsRefused) {
    std::promise<bool> refused;
    port_mapping::GuestRuleState rule(
        kRule, PortMappingRule{kRule, "127.0.0.1", 22, freePort(), 0},
        [](uint64_t, uint64_t, Frame::FrameType, std::string_view) { return true; }, fastTimings(20ms));
    struct Stopper {
        port_mapping::GuestRuleState *rule;
        std::promise<bool> *refused;
        bool done = false;
        void onStatus(RuleStatusNotify &n) {
            if (n.code != 11 || done) {
                return;
            }
            done = true;
            try {
                rule->stop();
                refused->set_value(false);
            } catch (const std::system_error &) {
                refused->set_value(true);
            }
        }
    } stopper{&rule, &refused};
    rule.eventStatus += Poco::delegate(&stopper, &Stopper::onStatus);
    rule.start();
    ASSERT_TRUE(rule.listening());
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", rule.rule().listen_port));
    auto result = refused.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    rule.stop();
    EXPECT_FALSE(rule.listening());
}

} // namespace

namespace {

// A transport that takes nothing more (the engine's link to the peer is full)
// while a client keeps sending: the rule stops reading the client instead of
// waiting in the transport, its stop returns without the transport, and the
// stream's FIN still goes once the transport moves again.
TEST_F(TunnelTest, AStopReturnsWhileTheTransportTakesNothing) {
    TransportGate gate;
    RuleTimings timings = fastTimings();
    timings.stopSendWait = 100ms;
    open(ScriptedFarSide::Mode::Manual, timings, [&](port_mapping::FrameSender inner) { return gate.wrap(inner); });
    const uint16_t port = listen();
    auto client = openStream(port);
    std::thread uploader([&client] {
        const std::string chunk(1 << 20, 'u');
        try {
            for (int i = 0; i < 64; ++i) {
                client.sendBytes(chunk.data(), int(chunk.size()));
            }
        } catch (const Poco::Exception &) {
            // Cut off by the stop.
        }
    });
    ASSERT_TRUE(gate.waitHeld());
    auto stopped = std::async(std::launch::async, [&] { tunnel_->stopRule(kRule); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the stop waited for the transport";
    EXPECT_TRUE(log_.has("warning", "[PM] stop left frames unsent rule=7"));
    gate.open();
    stopped.wait();
    uploader.join();
    EXPECT_TRUE(far_->waitFor(Frame::FIN)) << "the stream's end reaches the peer late, but it does";
}

// Connections from the rule's listener wait in its backlog while the process
// has no descriptor left: the rule looks again now and then (one log line
// each time) instead of failing the same accept over and over, and takes
// them all once descriptors come back.
TEST_F(TunnelTest, AtTheDescriptorLimitTheListenerRestsAndServesTheClientsLater) {
    RuleTimings timings = fastTimings();
    timings.acceptPause = 50ms;
    open(ScriptedFarSide::Mode::Manual, timings);
    const uint16_t port = listen();
    // Served before the limit: the rule's threads are running (and past
    // their first steps) before descriptors run out.
    auto early = connectClient(port);
    ASSERT_TRUE(far_->waitFor(Frame::SYN));
    constexpr int kClients = 5;
    std::vector<Poco::Net::StreamSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(Poco::Net::SocketAddress::IPv4);
    }
    // UBSan checks an object's dynamic type through a pipe, which it cannot
    // open with no descriptor left: the types the rule meets on a failed
    // accept are checked once here, while it can, and are known afterwards.
    try {
        throw Poco::IOException("warm-up", EMFILE);
    } catch (const Poco::Exception &e) {
        EXPECT_EQ(e.code(), EMFILE) << e.displayText();
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    // Before the clients connect: the rule's first failed accept, and its
    // first pause, may come as soon as one has, before this thread goes on.
    std::chrono::steady_clock::time_point first;
    {
        // The clients' own sockets exist already; every other descriptor is
        // taken before they connect, so that the rule's accepts fail.
        const int probe = ::dup(0);
        ASSERT_GE(probe, 0);
        ::close(probe);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe) + 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(0)) >= 0;) {
            fillers.push_back(fd);
        }
        first = std::chrono::steady_clock::now();
        for (auto &client : clients) {
            client.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        }
    }
    // Counted in the captured text as it is: a string stream would want a
    // descriptor of its own here.
    const auto count = [this](const std::string &needle) {
        const std::string text = log_.text();
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    const bool paused = waitUntil([&] { return count("[PM] accept paused rule=7") >= 3; });
    const auto third = std::chrono::steady_clock::now();
    const int failedAccepts = count("[PM] accept failed rule=7");
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(paused) << "no pause was logged";
    EXPECT_EQ(failedAccepts, 0);
    EXPECT_GE(third - first, 2 * timings.acceptPause) << "the rule looked again before its pause ended";
    EXPECT_TRUE(far_->waitFor(Frame::SYN, kClients + 1))
        << far_->count(Frame::SYN) - 1 << " of " << kClients << " served";
}

} // namespace
