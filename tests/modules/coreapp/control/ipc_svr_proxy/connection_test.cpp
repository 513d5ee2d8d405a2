// The proxy against the stand-in service as a real process: readiness poll,
// connection, reconnection, service start and the check of the service end.
#include <fstream>

#include "platform/named_mutex.h"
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
    const int ticks = log.count("check ipc server timeout");
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 7); // one per interval, not one per disconnect or per call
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
    const int ticksAfter = log.count("check ipc server timeout");
    pump(200);
    EXPECT_EQ(log.count("check ipc server timeout"), ticksAfter);
    proxy->connectedEvent -= Poco::delegate(&shell, &Shell::onConnected);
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
    const auto lines = recorded(3);
    std::vector<int> controls;
    for (const QJsonObject &o : lines) {
        if (o.contains("control")) {
            controls.push_back(o.value("control").toInt());
        }
    }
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

TEST_F(ProxyTest, LaunchAppStartsOnlyProgramsOfTheProgramFolder) {
    quillon::test::LogCapture log;
    const std::string probe = (quillon::test::testBinDir() / "QuillonProbe").string();
    proxy->launchApp(probe, "mutex \"Global\\Launched Probe\"", "");
    EXPECT_TRUE(waitFor([] { return platform::NamedMutex::exists("Global\\Launched Probe"); }));
    for (const auto &p : platform::findProcessesByName("QuillonProbe")) {
        platform::processApi().terminate(p.pid);
    }

    proxy->launchApp("/bin/sh", "-c \"touch /tmp/never\"", "");
    EXPECT_TRUE(log.has("error", "launchApp refused"));
    proxy->launchApp("../../../bin/sh", "", "");
    EXPECT_EQ(log.count("launchApp refused"), 2);
}
