// Client and server of the IPC library in one process, and against raw pipe
// ends where a test needs to control the bytes on the wire.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "ipc/ipc_api.h"
#include "ipc/ipc_client_channel.h"
#include "ipc/ipc_server.h"
#include "ipc_log_capture.h"
#include "ipc_test_util.h"
#include "platform/pipe_endpoint.h"
#include "support/fake_processes.h"

namespace {

const std::u16string kPipe = u"Global\\ZQ-LITE-IPC-SERVER-TEST";
const std::string kPipeUtf8 = "Global\\ZQ-LITE-IPC-SERVER-TEST";
const std::u16string kMutex = u"Global\\ZQ-LITE-IPC-SERVER-INIT-KEY-TEST";

// Lets queued events run for a while (to show that nothing more arrives).
void settle(int ms = 100) {
    waitFor([] { return false; }, ms);
}

std::string frameOf(const std::string &payload) {
    std::string frame;
    encodeIpcFrame(payload.data(), static_cast<uint32_t>(payload.size()), &frame);
    return frame;
}

struct ServerRecorder : IIPCServerDispatch {
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
    std::vector<std::pair<std::string, std::string>> received;
    void onClientConnected(const std::string &uuid) override { connected.push_back(uuid); }
    void onClientDisconnected(const std::string &uuid) override { disconnected.push_back(uuid); }
    void onRecvData(const std::string &uuid, const std::string &payload) override {
        received.emplace_back(uuid, payload);
    }
};

// Writes all bytes to a raw pipe end (blocking until the peer has room).
void writeAll(const platform::PipeHandle &pipe, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(pipe.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd fd{pipe.fd(), POLLOUT, 0};
            ::poll(&fd, 1, 100);
            continue;
        }
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Reads what is there within timeoutMs; "eof" when the peer closed.
std::string readSome(const platform::PipeHandle &pipe, int timeoutMs, bool *eof = nullptr) {
    pollfd fd{pipe.fd(), POLLIN, 0};
    std::string out;
    if (::poll(&fd, 1, timeoutMs) > 0) {
        char buffer[65536];
        ssize_t n = ::recv(pipe.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            out.assign(buffer, static_cast<size_t>(n));
        } else if (n == 0 && eof) {
            *eof = true;
        }
    }
    return out;
}

class IpcChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        api().registerClientDispatch(&client_);
        api().registerServerDispatch(&server_);
    }
    void TearDown() override {
        api().reset();
        api().unregisterClientDispatch();
        api().unregisterServerDispatch();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static IPCApi &api() { return IPCApi::instance(); }

    void startServer(bool trustEveryClient = true) {
        api().serverObject()->setTestEnvironmentQuery([trustEveryClient] { return trustEveryClient; });
        api().createServer(kPipe, kMutex);
        ASSERT_TRUE(api().serverObject()->isListening());
    }

    void connectClient() {
        api().connectToServer(kPipe);
        ASSERT_TRUE(waitFor([&] { return !client_.events.empty() && !server_.connected.empty(); }));
        ASSERT_EQ(client_.events, std::vector<std::string>{"connected"});
    }

    // A raw client end on the server's pipe, adopted by the server.
    platform::PipeHandlePtr rawClient() {
        platform::PipeHandlePtr pipe;
        EXPECT_EQ(platform::openPipe("\\\\.\\pipe\\" + kPipeUtf8, &pipe), platform::pipe_error::kSuccess);
        return pipe;
    }

    // The client channel connected to a raw server end that reads only when
    // the test does.
    void connectToRawServer(platform::PipeListener *listener, platform::PipeHandlePtr *serverEnd,
                            IPCLocalSocketImpl **socket) {
        ASSERT_EQ(listener->listen(kPipeUtf8, 8), platform::pipe_error::kSuccess);
        api().connectToServer(kPipe);
        ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
        ASSERT_TRUE(waitFor([&] { return listener->accept(serverEnd) == platform::pipe_error::kSuccess; }));
        *socket = api().clientChannel()->socketForTest();
        ASSERT_NE(*socket, nullptr);
    }

    ClientRecorder client_;
    ServerRecorder server_;
};

} // namespace

TEST_F(IpcChannelTest, ClientAndServerExchangeFramesBothWays) {
    startServer();
    EXPECT_TRUE(api().isServerReady(kMutex));
    connectClient();
    const std::string uuid = server_.connected.at(0);
    EXPECT_EQ(uuid.size(), 36u);

    api().sendMessage("{\"cmd\":1}");
    const std::string largest(kIpcMaxPayloadSize, 'L');
    api().sendMessage(largest);
    api().sendMessage(largest + "!"); // one byte too many: refused, nothing else happens
    api().sendMessage("{\"cmd\":2}");
    ASSERT_TRUE(waitFor([&] { return server_.received.size() >= 3; }));
    settle();
    ASSERT_EQ(server_.received.size(), 3u);
    EXPECT_EQ(server_.received[0], std::make_pair(uuid, std::string("{\"cmd\":1}")));
    EXPECT_EQ(server_.received[1].second, largest);
    EXPECT_EQ(server_.received[2].second, "{\"cmd\":2}");

    api().send2Client(uuid, "to one");
    api().send2Client("00000000-0000-0000-0000-000000000000", "to nobody");
    api().broadcast("to all");
    ASSERT_TRUE(waitFor([&] { return client_.payloads.size() >= 2; }));
    settle();
    EXPECT_EQ(client_.payloads, (std::vector<std::string>{"to one", "to all"}));
    EXPECT_EQ(client_.events, std::vector<std::string>{"connected"});

    // Closing the server drops the ready mutex and the client's link.
    api().closeServer();
    EXPECT_FALSE(api().isServerReady(kMutex));
}

TEST_F(IpcChannelTest, EventOrderOfConnectFailedConnectBreakAndClose) {
    // No server: only the error, and the channel tears its socket down.
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
    settle();
    EXPECT_EQ(client_.events, std::vector<std::string>{"error:2"});
    EXPECT_FALSE(api().clientChannel()->isConnected());

    // A server that drops the client: disconnected, then the pipe-closed error.
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen(kPipeUtf8, 8), platform::pipe_error::kSuccess);
    client_.events.clear();
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
    EXPECT_EQ(client_.events, std::vector<std::string>{"connected"});
    platform::PipeHandlePtr serverEnd;
    ASSERT_TRUE(waitFor([&] { return listener.accept(&serverEnd) == platform::pipe_error::kSuccess; }));
    serverEnd->disconnect();
    ASSERT_TRUE(waitFor([&] { return client_.events.size() >= 3; }));
    settle();
    EXPECT_EQ(client_.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));

    // A second connect while connected changes nothing; close reports nothing.
    client_.events.clear();
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
    IpcLogCapture log;
    api().connectToServer(kPipe);
    EXPECT_EQ(log.count("IPCClientChannel::Socket is connecting or connected"), 1);
    api().clientChannel()->close();
    settle();
    EXPECT_EQ(client_.events, std::vector<std::string>{"connected"});
}

TEST_F(IpcChannelTest, ACloseTheClientAskedForIsLoggedAsInformationNotAsAnError) {
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen(kPipeUtf8, 8), platform::pipe_error::kSuccess);
    IpcLogCapture log;
    // Connects, then the server end goes away; `ask` runs in between.
    auto serverDrops = [&](const std::function<void()> &ask) {
        client_.events.clear();
        api().connectToServer(kPipe);
        ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
        platform::PipeHandlePtr serverEnd;
        ASSERT_TRUE(waitFor([&] { return listener.accept(&serverEnd) == platform::pipe_error::kSuccess; }));
        ask();
        serverEnd->disconnect();
        ASSERT_TRUE(waitFor([&] { return client_.events.size() >= 3; }));
        settle();
        // Whatever the log says, the client hears the same end of the link.
        EXPECT_EQ(client_.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));
    };
    const std::string critical = "critical|IPCLocalSocketImpl::setError()";
    const std::string expected = "info|IPCLocalSocketImpl::setError() 109, the link was closed on request";

    // The service went away by itself: an error.
    serverDrops([] {});
    EXPECT_EQ(log.count(critical), 1);
    // It went away because the program asked it to (its quit stops the service).
    serverDrops([] { IPCApi::instance().expectServerClose(); });
    EXPECT_EQ(log.count(critical), 1);
    EXPECT_EQ(log.count(expected), 1);
    // The expectation ends with its connection.
    serverDrops([] {});
    EXPECT_EQ(log.count(critical), 2);

    // The client's own close of a live link is no error either.
    client_.events.clear();
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return !client_.events.empty(); }));
    platform::PipeHandlePtr serverEnd;
    ASSERT_TRUE(waitFor([&] { return listener.accept(&serverEnd) == platform::pipe_error::kSuccess; }));
    api().clientChannel()->close();
    settle();
    EXPECT_EQ(log.count(critical), 2);
}

TEST_F(IpcChannelTest, CoalescedAndSplitFramesArriveWhole) {
    startServer();
    platform::PipeHandlePtr raw = rawClient();
    ASSERT_TRUE(waitFor([&] { return server_.connected.size() == 1; }));

    // Two frames in one write, then one frame in three writes.
    writeAll(*raw, frameOf("one") + frameOf("two"));
    const std::string three = frameOf(std::string(100000, '3'));
    writeAll(*raw, three.substr(0, 7));
    settle(30);
    writeAll(*raw, three.substr(7, 50000));
    settle(30);
    writeAll(*raw, three.substr(50007));
    ASSERT_TRUE(waitFor([&] { return server_.received.size() >= 3; }));
    EXPECT_EQ(server_.received[0].second, "one");
    EXPECT_EQ(server_.received[1].second, "two");
    EXPECT_EQ(server_.received[2].second, std::string(100000, '3'));

    // The client side cuts a stream the same way.
    platform::PipeListener listener;
    ASSERT_EQ(listener.listen("client-side", 8), platform::pipe_error::kSuccess);
    api().connectToServer(u"client-side");
    platform::PipeHandlePtr serverEnd;
    ASSERT_TRUE(waitFor([&] { return listener.accept(&serverEnd) == platform::pipe_error::kSuccess; }));
    const std::string both = frameOf("alpha") + frameOf("beta");
    writeAll(*serverEnd, both.substr(0, 15));
    settle(30);
    writeAll(*serverEnd, both.substr(15));
    ASSERT_TRUE(waitFor([&] { return client_.payloads.size() >= 2; }));
    EXPECT_EQ(client_.payloads, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(IpcChannelTest, RawServerWritesKeepTheirPlaceAmongFrames) {
    startServer();
    connectClient();
    const std::string uuid = server_.connected.at(0);
    IPCServerObject *server = api().serverObject();

    // Frames and raw bytes to one client go out in the order they were given,
    // whichever way the raw bytes cut the stream.
    const std::string rest = frameOf("c");
    api().send2Client(uuid, "a");
    EXPECT_TRUE(server->sendRawToClient(uuid, frameOf("b") + rest.substr(0, 5)));
    EXPECT_TRUE(server->sendRawToClient(uuid, rest.substr(5)));
    api().send2Client(uuid, "d");
    ASSERT_TRUE(waitFor([&] { return client_.payloads.size() >= 4; }));
    EXPECT_EQ(client_.payloads, (std::vector<std::string>{"a", "b", "c", "d"}));

    // Refused without harm: an unknown client, nothing, more than one write carries.
    EXPECT_FALSE(server->sendRawToClient("00000000-0000-0000-0000-000000000000", frameOf("x")));
    EXPECT_FALSE(server->sendRawToClient(uuid, ""));
    EXPECT_FALSE(server->sendRawToClient(uuid, std::string(kIpcMaxFrameSize + 1, 'x')));
    api().send2Client(uuid, "e");
    ASSERT_TRUE(waitFor([&] { return client_.payloads.size() >= 5; }));
    EXPECT_EQ(client_.payloads.back(), "e");
    EXPECT_EQ(client_.events, std::vector<std::string>{"connected"});
}

// A server that stops right after a client's requests (told on another
// channel, which may overtake the pipe's reader) still hands them all over,
// whole and in order, before it drops the client.
TEST_F(IpcChannelTest, WhatAClientSentIsReadBeforeTheServerDropsIt) {
    startServer();
    connectClient();
    const std::string uuid = server_.connected.at(0);
    const std::string large(200000, 'L'); // several reads' worth
    api().sendMessage("{\"cmd\":9}");
    api().sendMessage(large);
    api().sendMessage("{\"cmd\":3}");
    // No event is run in between: whatever the reader got to, nothing was delivered yet.
    api().serverObject()->readRemainingFromClients();
    ASSERT_EQ(server_.received.size(), 3u);
    EXPECT_EQ(server_.received[0], std::make_pair(uuid, std::string("{\"cmd\":9}")));
    EXPECT_EQ(server_.received[1].second, large);
    EXPECT_EQ(server_.received[2].second, "{\"cmd\":3}");
    api().reset();
    settle();
    EXPECT_EQ(server_.received.size(), 3u); // nothing twice
}

// A frame still queued for the worker (behind a large one, or with its
// wake-up lost) is on the wire once flush returns, so a request can be made to
// reach the server before the server is stopped by another way.
TEST_F(IpcChannelTest, FlushPutsQueuedFramesOnTheWire) {
    platform::PipeListener listener;
    platform::PipeHandlePtr serverEnd;
    IPCLocalSocketImpl *socket = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectToRawServer(&listener, &serverEnd, &socket));
    EXPECT_TRUE(api().flushClient(0)); // nothing queued

    const std::string frame = frameOf("{\"cmd\":9}");
    socket->sendRingForTest().push(frame.data(), static_cast<uint32_t>(frame.size()));
    settle(50);
    EXPECT_EQ(readSome(*serverEnd, 0), ""); // queued, and nobody woke the worker
    ASSERT_TRUE(api().flushClient(5000));
    EXPECT_EQ(readSome(*serverEnd, 0), frame); // there now, without waiting

    // A link that is down has nothing to flush into.
    api().clientChannel()->close();
    socket->sendRingForTest().push(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_FALSE(api().flushClient(5000));
}

TEST_F(IpcChannelTest, BrokenFrameClosesTheLink) {
    startServer();
    platform::PipeHandlePtr raw = rawClient();
    ASSERT_TRUE(waitFor([&] { return server_.connected.size() == 1; }));
    IpcLogCapture log;
    writeAll(*raw, frameOf("fine") + "MIPC" + std::string(8, '\0'));
    bool eof = false;
    ASSERT_TRUE(waitFor([&] {
        readSome(*raw, 1, &eof);
        return eof;
    }));
    EXPECT_EQ(server_.received.size(), 1u);
    EXPECT_EQ(server_.disconnected, server_.connected);
    EXPECT_EQ(api().serverObject()->channelCount(), 0u);
    EXPECT_EQ(log.count("IPCServerChannel::onRecvData 2 4D495043"), 1);
}

TEST_F(IpcChannelTest, FullRingRefusesWrites) {
    // The peer never reads: the kernel's buffer fills, then the ring.
    platform::PipeListener listener;
    platform::PipeHandlePtr serverEnd;
    IPCLocalSocketImpl *socket = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectToRawServer(&listener, &serverEnd, &socket));

    IpcLogCapture log;
    const std::string frame = frameOf(std::string(1000, 'f'));
    int accepted = 0;
    while (accepted < 100000 && socket->write(frame.data(), static_cast<int>(frame.size())) != -1) {
        ++accepted;
        if (accepted % 64 == 0) {
            settle(1); // let the worker move what fits into the kernel
        }
    }
    ASSERT_LT(accepted, 100000);
    EXPECT_TRUE(socket->sendRing().isFull());
    EXPECT_EQ(log.count("IPCLocalSocketImpl::write, MQ is full"), 1);

    // Once the peer reads, every accepted frame arrives, whole and in order.
    std::string received;
    const size_t expected = static_cast<size_t>(accepted) * frame.size();
    ASSERT_TRUE(waitFor(
        [&] {
            received += readSome(*serverEnd, 1);
            return received.size() >= expected;
        },
        20000));
    EXPECT_EQ(received.size(), expected);
    for (size_t at = 0; at < received.size(); at += frame.size()) {
        ASSERT_EQ(received.compare(at, frame.size(), frame), 0) << at;
    }
    EXPECT_TRUE(socket->sendRing().isEmpty());
}

TEST_F(IpcChannelTest, BusyOwnerHoldsThePeerBackAndLosesNothing) {
    // Far more large frames than the worker may queue for an owner that does
    // not pump: the worker pauses reading, so the peer's writes block; once
    // the owner pumps again every frame arrives whole and in order.
    startServer();
    platform::PipeHandlePtr raw = rawClient();
    ASSERT_TRUE(waitFor([&] { return server_.connected.size() == 1; }));
    constexpr int kFrames = 64; // 32 MiB, beyond the pipe's buffer and the queue together
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            writeAll(*raw, frameOf(std::string(kIpcMaxPayloadSize, static_cast<char>('A' + i % 26))));
            ++written;
        }
    });
    // Without pumping, the writer stalls short of the end.
    int seen = -1;
    while (seen != written.load()) {
        seen = written.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_LT(seen, kFrames);
    EXPECT_TRUE(server_.received.empty());
    const bool all = waitFor([&] { return server_.received.size() >= size_t(kFrames); }, 30000);
    writer.join();
    ASSERT_TRUE(all);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(server_.received[size_t(i)].second, std::string(kIpcMaxPayloadSize, static_cast<char>('A' + i % 26)))
            << i;
    }
}

TEST_F(IpcChannelTest, ClientFailingTheCheckIsRefused) {
    // This test process carries no signature: the server turns it away.
    startServer(false);
    IpcLogCapture log;
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return client_.events.size() >= 3; }));
    settle();
    EXPECT_TRUE(server_.connected.empty());
    EXPECT_EQ(api().serverObject()->channelCount(), 0u);
    EXPECT_EQ(client_.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));
    EXPECT_EQ(log.count("client process verification FAILED, rejecting connection"), 1);
    EXPECT_EQ(log.count("signature verification FAILED"), 1);
    EXPECT_EQ(log.count(std::to_string(::getpid())), 1); // "client PID=<pid>"
}

TEST_F(IpcChannelTest, ClientWhoseProcessCannotBeOpenedIsRefused) {
    // An empty process table: the client's process cannot be opened (access denied).
    quillon::test::FakeProcessApi processes;
    startServer(false);
    IpcLogCapture log;
    api().connectToServer(kPipe);
    ASSERT_TRUE(waitFor([&] { return client_.events.size() >= 3; }));
    settle();
    EXPECT_TRUE(server_.connected.empty());
    EXPECT_EQ(api().serverObject()->channelCount(), 0u);
    EXPECT_EQ(client_.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));
    EXPECT_EQ(log.count("critical|IPCServerObject::verifyClientProcess, OpenProcess failed for PID=" +
                        std::to_string(::getpid()) + ", error=5"),
              1);
    EXPECT_EQ(log.count("QueryFullProcessImageNameW failed"), 0);
    EXPECT_EQ(log.count("client process verification FAILED, rejecting connection"), 1);
}
