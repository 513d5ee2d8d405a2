// The proxy against the stand-in service as a real process: readiness poll,
// connection, reconnection, service start and the check of the service end.
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/socket.h>

#include "platform/named_mutex.h"
#include "platform/pipe_endpoint.h"
#include "platform/service_control.h"
#include "platform/sysroot.h"
#include "platform/text.h"
#include "proxy_fixture.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

using namespace proxy_test;

namespace {

int cmdOf(const QJsonObject &o) {
    return o.value("cmd").toInt(-1);
}

std::vector<int> commands(const std::vector<QJsonObject> &lines) {
    std::vector<int> out;
    for (const QJsonObject &o : lines) {
        if (o.contains("cmd")) {
            out.push_back(cmdOf(o));
        }
    }
    return out;
}

} // namespace

TEST_F(ProxyTest, PollsUntilTheServiceAppearsThenConnectsAndReportsTheSessionLast) {
    quillon::test::LogCapture log;
    // The shell's connected handler sends its commands; the session report follows them.
    struct Shell {
        IpcSvrProxy *proxy;
        void onConnected(const void *) {
            proxy->sendReqQueryControlledState();
            proxy->sendReqAutoRunSetting(true);
            proxy->sendReqAutoLogin();
        }
    } shell{proxy};
    proxy->connectedEvent += Poco::delegate(&shell, &Shell::onConnected);

    EXPECT_EQ(IpcSvrProxy::kPollIntervalMs, 1000u);
    ASSERT_TRUE(standIn.install());
    proxy->tryConnectServer();
    EXPECT_EQ(log.count("Ipc server not init, start poll"), 1);
    EXPECT_TRUE(proxy->isPolling());
    proxy->tryConnectServer(); // a poll is pending: nothing more
    EXPECT_EQ(log.count("Ipc server not init, start poll"), 1);

    pump(300);
    const uint64_t ticks = proxy->pollChecks();
    EXPECT_GE(ticks, 2u);
    EXPECT_LE(ticks, 7u); // one per interval, not one per disconnect or per call
    // Logged at the first check and two intervals later, not at each.
    EXPECT_GE(log.count("check ipc server timeout"), 1);
    EXPECT_LE(log.count("check ipc server timeout"), 3);
    EXPECT_EQ(connected, 0);

    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(waitFor([&] { return connected == 1; }));
    EXPECT_TRUE(proxy->isConnected());
    EXPECT_EQ(log.count("try to connect to ipc server"), 1);
    EXPECT_TRUE(log.has("info", "ipc_connected: status=success"));
    EXPECT_FALSE(proxy->isPolling());

    const auto lines = recorded(4);
    EXPECT_EQ(commands(lines), (std::vector<int>{25, 13, 5, 30}));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], (QJsonObject{{"cmd", 30}, {"ok", true}, {"session_id", 1}}));

    // Polling ended: no more ticks once connected.
    const uint64_t ticksAfter = proxy->pollChecks();
    pump(200);
    EXPECT_EQ(proxy->pollChecks(), ticksAfter);
    proxy->connectedEvent -= Poco::delegate(&shell, &Shell::onConnected);
}

// A service that does not come is checked every interval for as long as the
// program runs, but its line is logged at the first check and then at gaps
// that double (two intervals, four, eight, ...): 2 s of 50 ms intervals are
// 40 checks and 5 lines. Once the service was there, a new absence is logged
// at its first check again.
TEST_F(ProxyTest, AnAbsentServiceIsCheckedEveryIntervalAndLoggedAtASlowingPace) {
    quillon::test::LogCapture log;
    ASSERT_TRUE(standIn.install());
    proxy->tryConnectServer();
    pump(2000);
    const uint64_t checks = proxy->pollChecks();
    EXPECT_GE(checks, 25u);
    const int lines = log.count("check ipc server timeout");
    EXPECT_GE(lines, 4);
    EXPECT_LE(lines, 6);
    EXPECT_TRUE(log.has("info", "check ipc server timeout: service not ready (checks since the last such line: 1;"));

    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(waitFor([&] { return connected == 1; }));
    ASSERT_TRUE(standIn.kill());
    ASSERT_TRUE(waitFor([&] { return disconnected == 1; }));
    // The pace starts again: the first check after the loss is logged at once.
    ASSERT_TRUE(waitFor([&] { return log.count("check ipc server timeout") >= lines + 1; }, 2000));
}

TEST_F(ProxyTest, KilledServiceRaisesDisconnectAndTheProxyReconnectsWhenItReturns) {
    connectToStandIn();
    ASSERT_EQ(recorded(1).size(), 1u);
    ASSERT_TRUE(standIn.kill());
    ASSERT_TRUE(waitFor([&] { return disconnected == 1; }));
    EXPECT_FALSE(proxy->isConnected());
    EXPECT_TRUE(proxy->isPolling());

    // Sends while down reach nobody and are not queued.
    proxy->sendReqAutoLogin();
    pump(200);
    EXPECT_EQ(connected, 1);

    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(waitFor([&] { return connected == 2; }));
    EXPECT_EQ(disconnected, 1);
    // The restarted stand-in sees the session report, and not the command sent while down.
    const auto lines = recorded(2);
    EXPECT_EQ(commands(lines), (std::vector<int>{30, 30}));
}

TEST_F(ProxyTest, StartServiceStartsTheRegisteredStandIn) {
    quillon::test::LogCapture log;
    ASSERT_TRUE(standIn.install());
    EXPECT_TRUE(proxy->startService());
    EXPECT_TRUE(log.has("info", "Start service comlplete, last error code: 0"));
    proxy->tryConnectServer();
    ASSERT_TRUE(waitFor([&] { return connected == 1; }));

    platform::ServiceStatus status;
    ASSERT_EQ(platform::serviceControlManager().queryStatus("QuillonLiteService", &status), 0u);
    EXPECT_EQ(status.state, platform::ServiceState::Running);
    // Running already: still a success for the caller.
    EXPECT_TRUE(proxy->startService());

    // The shell's quit: stop the server process, then the service itself.
    EXPECT_EQ(platform::serviceControlManager().control("QuillonLiteService", 132), 0u);
    ASSERT_TRUE(waitFor([&] { return disconnected == 1; }));
    EXPECT_EQ(platform::serviceControlManager().control("QuillonLiteService", 134), 0u);
    ASSERT_TRUE(waitFor([&] {
        platform::serviceControlManager().queryStatus("QuillonLiteService", &status);
        return status.state == platform::ServiceState::Stopped;
    }));
    // The record holds the two controls among the commands; wait for them alone.
    std::vector<int> controls;
    waitFor([&] {
        controls.clear();
        for (const QJsonObject &o : standIn.recorded()) {
            if (o.contains("control")) {
                controls.push_back(o.value("control").toInt());
            }
        }
        return controls.size() >= 2;
    });
    EXPECT_EQ(controls, (std::vector<int>{132, 134}));
}

TEST_F(ProxyTest, StartServiceFailsWhenElevationIsDeclinedOrTheStartFails) {
    quillon::test::LogCapture log;
    // Not registered: the start itself fails.
    EXPECT_FALSE(proxy->startService());
    EXPECT_TRUE(log.has("info", "Start service comlplete, last error code: 1060"));

    ASSERT_TRUE(standIn.install());
    std::ofstream(platform::hostConfigPath()) << "[host]\nelevation=decline\n";
    EXPECT_FALSE(proxy->startService());
    EXPECT_TRUE(log.has("info", "Try to start, but user cancel"));
    platform::ServiceStatus status;
    platform::serviceControlManager().queryStatus("QuillonLiteService", &status);
    EXPECT_EQ(status.state, platform::ServiceState::Stopped);
}

TEST_F(ProxyTest, AServiceEndThatIsNotTheRegisteredServiceIsRefused) {
    quillon::test::LogCapture log;
    // The registered service is another program: the stand-in on the pipe is an impostor.
    platform::ServiceConfig config{"QuillonLiteService", quillon::test::testBinDir() / "QuillonProbe", {"sleep"}};
    ASSERT_EQ(platform::serviceControlManager().registerService(config), 0u);
    ASSERT_TRUE(standIn.start());
    proxy->tryConnectServer();
    ASSERT_TRUE(waitFor([&] { return log.count("service end refused") >= 2; }));
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(disconnected, 0);
    EXPECT_FALSE(proxy->isConnected());
    // Nothing was sent to it: no session report, no login.
    proxy->sendReqLoginByZorbToken("secret");
    pump(100);
    EXPECT_TRUE(commands(standIn.recorded()).empty());
}

TEST_F(ProxyTest, TheServiceEndIsCheckedOnTheConnectionItselfNotOnThePipeNameAgain) {
    quillon::test::LogCapture log;
    ASSERT_TRUE(standIn.install()); // the registered service is the stand-in
    // An impostor (this test program) holds the ready mutex and the pipe when the proxy connects.
    const std::string mutexName = platform::utf16ToUtf8(IpcSvrProxy::kServerReadyMutex);
    platform::NamedMutex::Result result = platform::NamedMutex::Result::Failed;
    auto readyMutex = platform::NamedMutex::create(mutexName, result);
    ASSERT_TRUE(readyMutex);
    platform::PipeListener impostor;
    ASSERT_EQ(impostor.listen(platform::utf16ToUtf8(IpcSvrProxy::kServerPipeName), 8), 0u);
    proxy->tryConnectServer();

    // The channel's worker connects at once; events are not pumped here, so
    // the proxy has not looked at the connection yet.
    platform::PipeHandlePtr accepted;
    const auto until = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    ASSERT_TRUE(until([&] { return impostor.accept(&accepted) == 0; }));
    // Meanwhile the genuine service takes over the name: a second look at the
    // name would now find it, but the proxy talks to the impostor.
    impostor.close();
    readyMutex.reset();
    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(until([&] { return platform::NamedMutex::exists(mutexName); }));

    ASSERT_TRUE(waitFor([&] { return log.count("service end refused") >= 1; }));
    EXPECT_TRUE(log.has("error", "not the registered service program"));
    // The impostor got nothing (no session report) before the link was dropped.
    std::string leaked;
    bool eof = false;
    ASSERT_TRUE(waitFor([&] {
        char buffer[4096];
        const ssize_t n = ::recv(accepted->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            leaked.append(buffer, static_cast<size_t>(n));
        }
        eof = n == 0;
        return eof;
    }));
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " bytes reached the impostor";

    // Back to polling, the proxy reaches the genuine service.
    ASSERT_TRUE(waitFor([&] { return connected == 1; }));
    EXPECT_EQ(commands(recorded(1)), std::vector<int>{30});
}

TEST_F(ProxyTest, LaunchAppStartsOnlyProgramsOfTheProgramFolder) {
    quillon::test::LogCapture log;
    const std::string probe = (quillon::test::testBinDir() / "QuillonProbe").string();
    proxy->launchApp(probe, "mutex \"Global\\Launched Probe\"", "");
    EXPECT_TRUE(waitFor([] { return platform::NamedMutex::exists("Global\\Launched Probe"); }));
    // Only our own child: other test programs run probes of their own at the same time.
    for (const auto &p : platform::findProcessesByName("QuillonProbe")) {
        if (p.parentPid == platform::processApi().currentPid()) {
            platform::processApi().terminate(p.pid);
        }
    }

    proxy->launchApp("/bin/sh", "-c \"touch /tmp/never\"", "");
    EXPECT_TRUE(log.has("error", "launchApp refused"));
    proxy->launchApp("../../../bin/sh", "", "");
    EXPECT_EQ(log.count("launchApp refused"), 2);
}
