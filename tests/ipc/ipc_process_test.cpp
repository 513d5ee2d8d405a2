// The IPC library across processes: a server child holding the ready mutex,
// and a signed client child.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "biz_common/utils/win/signature_verifier.h"
#include "ipc/ipc_api.h"
#include "ipc/ipc_client_channel.h"
#include "ipc/ipc_server.h"
#include "ipc_test_util.h"
#include "platform/code_signature.h"
#include "platform/pipe_endpoint.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/code_signing.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

namespace {

// Both names go to the child on its command line and are used again in this process, so the two
// sides meet on the same pipe and lock.
const std::string kProcessPipe = "Global\\ZQ-LITE-IPC-SERVER-CHILD";
const std::string kProcessMutex = "Global\\ZQ-LITE-IPC-SERVER-INIT-KEY-CHILD";

// Records clients and payloads for the tests to count. The "ack" sent for each payload is what
// lets the client child exit with 0.
struct ProcessServerRecorder : IIPCServerDispatch {
    std::vector<std::string> connected;
    std::vector<std::string> received;
    void onClientConnected(const std::string &uuid) override { connected.push_back(uuid); }
    void onClientDisconnected(const std::string &) override {}
    void onRecvData(const std::string &uuid, const std::string &payload) override {
        received.push_back(payload);
        IPCApi::instance().send2Client(uuid, "ack");
    }
};

// Reads one line of the child's output within timeoutMs.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in steps of 50 ms so that the deadline is checked again even while the child stays
        // silent.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        // One byte at a time, so nothing after the newline is taken from the pipe and lost to the
        // next call.
        char c;
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    // End of output, a read error or the deadline returns what was gathered so far, possibly an
    // empty string.
    return line;
}

class IpcProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        IPCApi::instance().reset();
        IPCApi::instance().unregisterClientDispatch();
        IPCApi::instance().unregisterServerDispatch();
        // Carries out pending deleteLater requests at once, so objects waiting for deletion do not
        // linger into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static fs::path peer() { return quillon::test::testBinDir() / "ipc_test_peer"; }

    // Starts the peer as a server (mode "server" or "checking-server") and
    // waits for its "ready"; *output is the read end of its output, kept open
    // by the caller while the child logs to it. Null when it did not come up.
    static std::unique_ptr<platform::Process> startServer(const std::string &mode, int *output) {
        int out[2];
        // Close-on-exec keeps the raw pipe ends from leaking into spawned programs; the child gets
        // the write end through stdoutFd.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return nullptr;
        }
        platform::SpawnOptions options;
        options.stdoutFd = out[1];
        uint32_t error = 0;
        // The parent's copy of the write end is closed right after the spawn, so a dead child
        // shows up as end of file and not as a silent pipe.
        std::unique_ptr<platform::Process> child =
            platform::processApi().spawn({peer().string(), mode, kProcessPipe, kProcessMutex}, options, &error);
        ::close(out[1]);
        *output = out[0];
        // The child's log shares its output; "ready" comes on a line of its own.
        bool ready = false;
        // Other log lines may come before "ready", so up to 100 lines are read, each with a limit
        // of 10 s. A null child skips the loop, and the function returns null at once.
        for (int i = 0; child && i < 100 && !ready; ++i) {
            ready = readLine(out[0], 10000) == "ready";
        }
        return ready ? std::move(child) : nullptr;
    }
};

} // namespace

TEST_F(IpcProcessTest, ReadyLockHeldWhileTheServerLivesAndFreedAfterSigkill) {
    const std::u16string mutex = platform::utf8ToUtf16(kProcessMutex);
    // Nobody holds the lock yet, so the true result after startServer must come from the child.
    EXPECT_FALSE(IPCApi::instance().isServerReady(mutex));
    int output = -1;
    std::unique_ptr<platform::Process> child = startServer("server", &output);
    ASSERT_TRUE(child);
    EXPECT_TRUE(IPCApi::instance().isServerReady(mutex));

    ClientRecorder client;
    IPCApi::instance().registerClientDispatch(&client);
    platform::PipePeerIdentity identity;
    EXPECT_FALSE(IPCApi::instance().connectedServerIdentity(&identity));
    IPCApi::instance().connectToServer(platform::utf8ToUtf16(kProcessPipe));
    // Callbacks arrive through the Qt event loop, so results are awaited with waitFor, which pumps
    // it, before they are compared.
    ASSERT_TRUE(waitFor([&] { return !client.events.empty(); }));
    ASSERT_EQ(client.events, std::vector<std::string>{"connected"});
    // The server end of this connection is the child, with its own image.
    ASSERT_TRUE(IPCApi::instance().connectedServerIdentity(&identity));
    EXPECT_EQ(identity.pid, child->pid());
    EXPECT_TRUE(identity.sameUser);
    // equivalent compares the files themselves and not the path text, so another spelling of the
    // peer's path still matches.
    EXPECT_TRUE(fs::equivalent(identity.executable, peer())) << identity.executable;
    IPCApi::instance().sendMessage("ping");
    ASSERT_TRUE(waitFor([&] { return !client.payloads.empty(); }));
    EXPECT_EQ(client.payloads[0], "echo:ping");

    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    ::close(output); // kept open until here: the child logs to it
    int exitCode = 0;
    EXPECT_EQ(child->wait(std::chrono::seconds(10), exitCode), platform::Process::WaitResult::Exited);
    // The lock is tested only after the child is known to have exited, so a kill still in progress
    // cannot make it look held.
    EXPECT_FALSE(IPCApi::instance().isServerReady(mutex));
    // Losing the server adds two events to the first one, "disconnected" and then "error:7", hence
    // the wait for three.
    ASSERT_TRUE(waitFor([&] { return client.events.size() >= 3; }));
    EXPECT_EQ(client.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));
    EXPECT_FALSE(IPCApi::instance().connectedServerIdentity(&identity));

    // A new server takes over the pipe the dead one left behind.
    ProcessServerRecorder server;
    IPCApi::instance().registerServerDispatch(&server);
    IPCApi::instance().serverObject()->setTestEnvironmentQuery([] { return true; });
    IPCApi::instance().createServer(platform::utf8ToUtf16(kProcessPipe), mutex);
    EXPECT_TRUE(IPCApi::instance().serverObject()->isListening());
    EXPECT_TRUE(IPCApi::instance().isServerReady(mutex));
}

// Runs the same program twice, signed and unsigned, against a server in this process, and compares
// the child's exit code with what the server recorded.
TEST_F(IpcProcessTest, ClientSignedByTheMakerIsAdopted) {
    // A copy of the peer signed by the maker, trusted through the test authority.
    const fs::path dir = quillon::test::makeTempDir("signed-client");
    const fs::path signedPeer = dir / "ipc_test_peer";
    fs::copy_file(peer(), signedPeer);
    fs::permissions(signedPeer, fs::perms::owner_all);
    quillon::test::writeTrustBundle(platform::codesign::trustBundlePath());
    // The identity takes its name from the verifier's own constant and not from a literal, so the
    // certificate follows any change of that name.
    const auto maker =
        quillon::test::makeCodeSigningIdentity(platform::utf16ToUtf8(signature_verifier::kTrustedSignerName));
    quillon::test::signFileDetached(signedPeer, platform::codesign::signatureFileFor(signedPeer), maker);
    // This copy differs from the first only in its path and its missing signature, so a different
    // outcome points to the signature.
    const fs::path unsignedPeer = dir / "unsigned_peer";
    fs::copy_file(peer(), unsignedPeer);
    fs::permissions(unsignedPeer, fs::perms::owner_all);

    ProcessServerRecorder server;
    IPCApi::instance().registerServerDispatch(&server);
    // Answering false switches off the test environment exception, which would otherwise let the
    // unsigned copy in.
    IPCApi::instance().serverObject()->setTestEnvironmentQuery([] { return false; });
    IPCApi::instance().createServer(platform::utf8ToUtf16(kProcessPipe), platform::utf8ToUtf16(kProcessMutex));

    // exitCode is the child's own verdict: 0 once it gets an answer, 1 when it is refused or has
    // waited 10 s. adopted is the expected number of both connections and payloads.
    struct Case {
        fs::path program;
        int exitCode;
        size_t adopted;
    } cases[] = {{signedPeer, 0, 1}, {unsignedPeer, 1, 0}};
    for (const Case &c : cases) {
        // One server handles both cases, so the recorder is emptied to make each count start from
        // zero.
        server.connected.clear();
        server.received.clear();
        std::unique_ptr<platform::Process> child =
            platform::processApi().spawn({c.program.string(), "client", kProcessPipe, "hello"}, {});
        ASSERT_TRUE(child);
        int exitCode = -1;
        // The server in this process needs the event loop to answer, so a blocking wait for the
        // child would stall both sides. A wait of 0 ms inside waitFor polls for the exit while
        // events keep flowing.
        ASSERT_TRUE(waitFor([&] {
            return child->wait(std::chrono::milliseconds(0), exitCode) == platform::Process::WaitResult::Exited;
        }));
        EXPECT_EQ(exitCode, c.exitCode) << c.program;
        EXPECT_EQ(server.connected.size(), c.adopted) << c.program;
        EXPECT_EQ(server.received.size(), c.adopted) << c.program;
    }
}

// Here the child is the server and this process the client. The cases share one pipe name and one
// IPCApi instance, so each case takes down its child and its client before the next begins.
TEST_F(IpcProcessTest, ServerLetsAnUnsignedClientInOnlyOnAnInstallationMarkedForTests) {
    // This test program is not signed: the server's own check refuses it,
    // unless the installation is marked as a test environment.
    struct Case {
        // The value must match exactly: "true" lets the client in, while "TRUE" has the same
        // effect as no mark.
        const char16_t *mark; // REG_SZ "report_test_env", or none
        bool adopted;
    } cases[] = {{nullptr, false}, {u"true", true}, {u"TRUE", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mark ? platform::utf16ToUtf8(c.mark) : std::string("no mark"));
        platform::registry::Key key;
        ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::LocalMachine,
                                                  u"SOFTWARE\\Kelvora\\QuillonLiteSetup", key),
                  platform::registry::kSuccess);
        if (c.mark) {
            ASSERT_EQ(key.setString(u"report_test_env", c.mark), platform::registry::kSuccess);
        } else {
            // The value may already be absent, so the result of deleting it is not checked.
            key.deleteValue(u"report_test_env");
        }
        int output = -1;
        // The mark is in place before the child starts. In this mode the peer does not replace the
        // test environment query, so the server's own check decides.
        std::unique_ptr<platform::Process> child = startServer("checking-server", &output);
        ASSERT_TRUE(child);

        ClientRecorder client;
        IPCApi::instance().registerClientDispatch(&client);
        IPCApi::instance().connectToServer(platform::utf8ToUtf16(kProcessPipe));
        // Even a refused client reports "connected" first, so this wait says nothing yet about
        // adoption.
        ASSERT_TRUE(waitFor([&] { return !client.events.empty(); }));
        // Sent in every case, so that an empty payload list below shows a refusal and not merely
        // that nothing was asked.
        IPCApi::instance().sendMessage("ping");
        if (c.adopted) {
            ASSERT_TRUE(waitFor([&] { return !client.payloads.empty(); }));
            EXPECT_EQ(client.payloads, std::vector<std::string>{"echo:ping"});
            EXPECT_EQ(client.events, std::vector<std::string>{"connected"});
        } else {
            // Let in by the socket, then dropped by the server before anything is read.
            ASSERT_TRUE(waitFor([&] { return client.events.size() >= 3; }));
            EXPECT_EQ(client.events, (std::vector<std::string>{"connected", "disconnected", "error:7"}));
            EXPECT_TRUE(client.payloads.empty());
        }

        child->terminate(137);
        int exitCode = 0;
        // Waiting for the exit lets go of the pipe and the lock before the next case starts a
        // child with the same names.
        child->wait(std::chrono::seconds(10), exitCode);
        ::close(output);
        // TearDown would come too late for this: the client recorder lives for one pass of the
        // loop, so it must be unregistered before it goes out of scope.
        IPCApi::instance().reset();
        IPCApi::instance().unregisterClientDispatch();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
