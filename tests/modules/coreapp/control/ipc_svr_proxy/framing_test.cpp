// The proxy against a stand-in service that writes its frames coalesced (several
// in one write) or split (one frame over many writes with pauses): every
// message still arrives whole, once, and in the order it was sent.
#include <algorithm>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <poll.h>
#include <sys/socket.h>

#include "ipc/ipc_frame.h"
#include "platform/named_mutex.h"
#include "platform/pipe_endpoint.h"
#include "platform/text.h"
#include "proxy_fixture.h"

using namespace proxy_test;

namespace {

struct FramingCase {
    const char *name;
    QJsonObject framing;
    int bigPushBytes; // 0: no large push
};

// Names the case in the test's name.
std::string caseName(const ::testing::TestParamInfo<FramingCase> &info) {
    return info.param.name;
}

QJsonObject push(const QString &data) {
    return {{"cmd", 10}, {"data", data}};
}

class ProxyFramingTest : public ProxyTest, public ::testing::WithParamInterface<FramingCase> {
public:
    void onPush(const void *, const std::string &data) {
        // A large push is named by its size; its text is compared separately.
        if (data.size() > 1000) {
            bigText = data;
            seen.push_back("push:big " + std::to_string(data.size()));
        } else {
            seen.push_back("push:" + data);
        }
    }
    void onSignal(const void *, SignalServerState &state) {
        seen.push_back("signal:" + std::to_string(state.state) + "," + std::to_string(state.errorCode));
    }

protected:
    std::vector<std::string> seen;
    std::string bigText;
};

// Each read of a raw client end until total bytes came or 10 s passed.
std::vector<size_t> readSizes(const platform::PipeHandle &pipe, size_t total, std::string *bytes) {
    std::vector<size_t> reads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes->size() < total && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{pipe.fd(), POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(pipe.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        bytes->append(buffer, static_cast<size_t>(n));
        reads.push_back(static_cast<size_t>(n));
    }
    return reads;
}

} // namespace

// What the stand-in puts on the wire, seen by a raw client: the proxy tests
// below only mean something if the frames really meet the stream this way.
TEST(StandInFraming, WritesFramesCoalescedOrCutAsScripted) {
    const QJsonArray pushes{push("one"), push("two")};
    std::string frames;
    for (const QJsonValue &v : pushes) {
        const std::string payload = QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
        std::string frame;
        ASSERT_TRUE(encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame));
        frames += frame;
    }
    struct Case {
        QJsonObject framing;
        bool oneRead; // both frames in the first read
    } cases[] = {{{{"mode", "coalesced"}}, true}, {{{"mode", "split"}, {"piece_bytes", 5}, {"pause_ms", 30}}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.framing.value("mode").toString().toStdString());
        quillon::test::StandInProcess standIn;
        standIn.setScript({{"framing", c.framing}, {"on_connect", pushes}});
        ASSERT_TRUE(standIn.start());
        const std::string mutex = platform::utf16ToUtf8(IpcSvrProxy::kServerReadyMutex);
        ASSERT_TRUE(waitFor([&] { return platform::NamedMutex::exists(mutex); }));
        platform::PipeHandlePtr pipe;
        ASSERT_EQ(platform::openPipe(platform::utf16ToUtf8(IpcSvrProxy::kServerPipeName), &pipe), 0u);

        std::string bytes;
        const std::vector<size_t> reads = readSizes(*pipe, frames.size(), &bytes);
        EXPECT_EQ(bytes, frames);
        ASSERT_FALSE(reads.empty());
        if (c.oneRead) {
            EXPECT_EQ(reads.size(), 1u);
        } else {
            // Cut into pieces shorter than a header, over many writes. A
            // reader that a busy machine holds back finds the first few together.
            EXPECT_LT(*std::min_element(reads.begin(), reads.end()), kIpcHeaderSize);
            EXPECT_GE(reads.size(), 4u);
        }
        standIn.kill();
    }
}

TEST_P(ProxyFramingTest, PushesAndRepliesArriveWholeAndInOrder) {
    const FramingCase &c = GetParam();
    ProxyFramingTest *self = this;
    std::string big;
    for (int i = 0; static_cast<int>(big.size()) < c.bigPushBytes; ++i) {
        big += "chunk-" + std::to_string(i) + ';';
    }
    big.resize(static_cast<size_t>(c.bigPushBytes));
    // The pushes of the connect, then the replies to the session report (30),
    // which the stand-in sends only after its pushes.
    QJsonArray onConnect{push("first"), push(QString::fromUtf8("zweite \xe2\x80\x93 \xe2\x9c\x93"))};
    if (!big.empty()) {
        onConnect.append(push(QString::fromStdString(big)));
    }
    onConnect.append(push("last of the connect"));
    const QJsonArray replies{push("reply"), QJsonObject{{"cmd", 6}, {"state", 1}, {"errorCode", 7}}};
    standIn.setScript({{"framing", c.framing}, {"on_connect", onConnect}, {"replies", QJsonObject{{"30", replies}}}});

    proxy->messagePushEvent += Poco::delegate(self, &ProxyFramingTest::onPush);
    proxy->signalServerStateEvent += Poco::delegate(self, &ProxyFramingTest::onSignal);
    connectToStandIn();

    std::vector<std::string> expected{"push:first", "push:zweite \xe2\x80\x93 \xe2\x9c\x93"};
    if (!big.empty()) {
        expected.push_back("push:big " + std::to_string(big.size()));
    }
    expected.insert(expected.end(), {"push:last of the connect", "push:reply", "signal:1,7"});
    EXPECT_TRUE(waitFor([&] { return seen.size() >= expected.size(); }));
    pump(100); // nothing more, nothing twice
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(bigText == big) << "large push differs, " << bigText.size() << " bytes";
    EXPECT_TRUE(proxy->isConnected());
    EXPECT_EQ(disconnected, 0);

    proxy->messagePushEvent -= Poco::delegate(self, &ProxyFramingTest::onPush);
    proxy->signalServerStateEvent -= Poco::delegate(self, &ProxyFramingTest::onSignal);
}

INSTANTIATE_TEST_SUITE_P(
    StandInFraming, ProxyFramingTest,
    ::testing::Values(
        FramingCase{"Coalesced", {{"mode", "coalesced"}}, 300000},
        // Cuts fall inside the 12-byte header as well as the payload.
        FramingCase{"SplitIntoFiveBytePieces", {{"mode", "split"}, {"piece_bytes", 5}, {"pause_ms", 2}}, 0},
        FramingCase{"LargeFrameSplitIntoPieces", {{"mode", "split"}, {"piece_bytes", 16384}, {"pause_ms", 1}}, 300000}),
    caseName);
