// The program as a real process against the stand-in service, each test in a
// fresh sysroot. The stand-in runs under the service process's image name.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <QTest>
#include <gtest/gtest.h>

#include "lite_process.h"
#include "platform/named_mutex.h"
#include "platform/processes.h"
#include "platform/service_control.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/silent_server.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;

constexpr char kServiceName[] = "QuillonLiteService";

std::vector<int> controlCodes(const StandInProcess &standIn) {
    std::vector<int> codes;
    for (const QJsonObject &line : standIn.recorded()) {
        if (line.contains("control")) {
            codes.push_back(line.value("control").toInt());
        }
    }
    return codes;
}

std::vector<int> commands(const StandInProcess &standIn) {
    std::vector<int> out;
    for (const QJsonObject &line : standIn.recorded()) {
        if (line.contains("cmd")) {
            out.push_back(line.value("cmd").toInt());
        }
    }
    return out;
}

bool serverProcessRuns() {
    for (const auto &p : platform::findProcessesByName("QuillonServer.exe")) {
        if (platform::isProcessOfThisSysroot(p.pid)) {
            return true;
        }
    }
    return false;
}

class ShellE2eTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A service the program started through the manager is no child of the
        // test: ask it to end so that nothing outlives the test.
        platform::serviceControlManager().control(kServiceName, 134);
        [[maybe_unused]] const bool stopped = QTest::qWaitFor(
            [] {
                platform::ServiceStatus status;
                return platform::serviceControlManager().queryStatus(kServiceName, &status) != 0 ||
                       status.state == platform::ServiceState::Stopped;
            },
            10000);
    }

    std::string screenshotPath() const { return (quillon::test::currentSysroot() / "main_window.png").string(); }
};

TEST_F(ShellE2eTest, StoppedServiceIsStartedOnceThroughTheManagerAndTheWindowShows) {
    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(app.start({{"QUILLON_SCREENSHOT", screenshotPath()}}));

    ASSERT_TRUE(app.waitForLog("ZqLiteApplication: IPC Connected to Server")) << app.logText();
    EXPECT_EQ(app.count("Service not running, starting via IpcSvrProxy::startService()"), 1);
    EXPECT_EQ(app.count("IpcSvrProxy::startService"), 2); // the line above and the proxy's own
    EXPECT_TRUE(app.inOrder(
        {"ZqLiteApplication::init()", "Service process is not running, will be started via IPC after CoreApp init",
         "ZqLiteApplication::initCoreApp()", "isServiceRunning:0",
         "Service not running, starting via IpcSvrProxy::startService()", "DataReport SDK initialized, isRelease=1"}))
        << app.logText();
    // On the connection: controlled state, autorun, automatic login.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto cmds = commands(standIn);
            return cmds.size() >= 3;
        },
        20000));
    const std::vector<int> cmds = commands(standIn);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(std::vector<int>(cmds.begin(), cmds.begin() + 3), (std::vector<int>{25, 13, 5}));
    EXPECT_TRUE(controlCodes(standIn).empty());
    // The guest login shows the main window, which the program then saves; the
    // rest of the start-up (tray, heartbeat) follows the window, or its
    // fallback when the service this program started is slow to answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(screenshotPath()); }, 30000));
    ASSERT_TRUE(app.waitForLog("client_heart_beat (initial) - reported to VrelBusiness & DataReport")) << app.logText();
    EXPECT_TRUE(
        app.inOrder({"ZqLiteApplication::initCoreApp()", "ZqLiteApplication: finishing start-up after the first window",
                     "client_heart_beat (initial) - reported to VrelBusiness & DataReport"}))
        << app.logText();
    EXPECT_EQ(app.count("ZqLiteApplication: finishing start-up after the first window"), 1);
    // The person's state folder holds the log; the service the program
    // started writes to its own file, not the program's console.
    EXPECT_EQ(app.logFile().string().rfind((platform::xdgStateHome() / "quillon" / "log").string(), 0), 0u);
    EXPECT_TRUE(QTest::qWaitFor([] { return std::filesystem::exists(platform::serviceLogFile(kServiceName)); }, 5000));

    app.sendTerminate();
    EXPECT_EQ(app.waitForExit(30s), 0);
    // No collector is configured (the build tree's deployment files are
    // empty): the console carries no record JSON and no failed upload.
    const std::string console = app.outputText();
    for (const char *noise : {"add record", "flush record", "send failed", "\"properties\""}) {
        EXPECT_EQ(console.find(noise), std::string::npos) << noise << "\n" << console;
    }
}

// Without a display Qt would abort with its own text and status 134.
TEST_F(ShellE2eTest, WithoutADisplayTheProgramSaysSoInOneLineAndEndsWithStatusOne) {
    struct Case {
        const char *display;
        const char *line;
    };
    for (const Case &c : {Case{nullptr, "QuillonLiteInner: no display: DISPLAY is not set\n"},
                          Case{":987654", "QuillonLiteInner: no display: cannot open the X display \":987654\"\n"}}) {
        SCOPED_TRACE(c.line);
        LiteProcess app;
        ASSERT_TRUE(app.start({{"QT_QPA_PLATFORM", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt}}));
        EXPECT_EQ(app.waitForExit(60s), 1);
        EXPECT_EQ(app.outputText(), c.line);
        EXPECT_TRUE(app.logFile().empty());
    }
}

TEST_F(ShellE2eTest, GuestLoginSignalsTheLauncherWhichShowsTheWindowWithTheDeviceId) {
    // The launcher holds both events before the program starts.
    const std::string output = (quillon::test::makeTempDir("launcher") / "out.txt").string();
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.stdoutFd = fd;
    auto launcher =
        platform::processApi().spawn({(quillon::test::testBinDir() / "QuillonProbe").string(), "launcher"}, options);
    ::close(fd);
    ASSERT_TRUE(launcher);
    auto launcherSaid = [&](const std::string &word) {
        return QTest::qWaitFor(
            [&] {
                std::ifstream in(output);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return text.find(word + "\n") != std::string::npos;
            },
            30000);
    };
    ASSERT_TRUE(launcherSaid("events"));

    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(app.start({{"QUILLON_SCREENSHOT", screenshotPath()}}));

    ASSERT_TRUE(app.waitForLog("ZqLiteApplication: SetEvent ZqLiteReadyEvent")) << app.logText();
    EXPECT_TRUE(launcherSaid("ready"));
    EXPECT_TRUE(launcherSaid("shown"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(screenshotPath()); }, 30000));
    // The stand-in's device id reached the window; the code itself is never logged.
    EXPECT_TRUE(app.inOrder({"ZqLiteApplication: Remote assist code received, deviceId:123456789",
                             "[MainWindow] updateRemoteAssistInfo, deviceId=123456789, verifyCode length=6"}))
        << app.logText();
    EXPECT_EQ(app.count("a1b2c3"), 0);
    app.sendTerminate();
    EXPECT_EQ(app.waitForExit(30s), 0);
    launcher->terminate(0);
    int code = 0;
    launcher->wait(10s, code);
}

TEST_F(ShellE2eTest, RunningServiceProcessGetsOneRestartAndSigtermSkipsTheStopCodes) {
    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            platform::ServiceStatus status;
            return platform::serviceControlManager().queryStatus(kServiceName, &status) == 0 &&
                   status.state == platform::ServiceState::Running;
        },
        20000));

    LiteProcess app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForLog("ZqLiteApplication: IPC Connected to Server")) << app.logText();
    EXPECT_EQ(controlCodes(standIn), (std::vector<int>{133}));
    EXPECT_TRUE(app.inOrder({"Service process is already running (PID:", "), send restart server command",
                             "ZqLiteApplication::controlServerProcess, bStart:1", "Service control success",
                             "ZqLiteApplication::initCoreApp()", "isServiceRunning:1"}))
        << app.logText();
    EXPECT_EQ(app.count("Service not running, starting"), 0);
    EXPECT_TRUE(QTest::qWaitFor(serverProcessRuns, 20000));

    app.sendTerminate();
    EXPECT_EQ(app.waitForExit(30s), 0);
    EXPECT_EQ(app.count("QuillonLiteInner exited with code:0"), 1);
    EXPECT_EQ(app.count("Terminated QuillonServer.exe, PID:"), 1) << app.logText();
    EXPECT_FALSE(serverProcessRuns());
    // No quit flow: the service heard neither stop code.
    EXPECT_EQ(controlCodes(standIn), (std::vector<int>{133}));
}

TEST_F(ShellE2eTest, ProgramStartedTwiceAgainstOneRunningServiceShowsTheWindowEachTime) {
    // The run command's case: the first program starts the service, SIGTERM
    // ends the program but not the service, and the next program finds the
    // service running and has it restart its server (and its pipe).
    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string shot =
            (quillon::test::currentSysroot() / ("main_window_" + std::to_string(run) + ".png")).string();
        LiteProcess app;
        ASSERT_TRUE(app.start({{"QUILLON_SCREENSHOT", shot}}));
        // Connected is not enough: the window shows only after the guest login
        // on a connection that the service kept.
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(shot); }, 60000)) << app.logText();
        if (run == 2) {
            EXPECT_EQ(app.count("Service process is already running (PID:"), 1) << app.logText();
        }
        app.sendTerminate();
        EXPECT_EQ(app.waitForExit(30s), 0);
    }
    // One service served both: started by the first program, asked once to
    // restart its server by the second.
    EXPECT_EQ(controlCodes(standIn), (std::vector<int>{133}));
}

TEST_F(ShellE2eTest, DeclinedElevationIsLoggedAndStartUpGoesOn) {
    std::ofstream(platform::hostConfigPath()) << "[host]\nelevation=decline\n";
    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForLog("client_heart_beat (initial)")) << app.logText();
    EXPECT_TRUE(app.inOrder(
        {"Try to start, but user cancel", "ZqLiteApplication::startService Failed!", "DataReport SDK initialized"}))
        << app.logText();
    // At the error level.
    const std::string text = app.logText();
    const size_t line = text.rfind('\n', text.find("ZqLiteApplication::startService Failed!"));
    EXPECT_NE(text.find("[E]", line), std::string::npos);
    app.sendTerminate();
    EXPECT_EQ(app.waitForExit(30s), 0);
}

TEST_F(ShellE2eTest, SecondInstanceActivatesTheFirstAndExitsWithMinusOne) {
    LiteProcess first;
    ASSERT_TRUE(first.start({{"QUILLON_SCREENSHOT", screenshotPath()}}));
    ASSERT_TRUE(first.waitForLog("client_heart_beat (initial)")) << first.logText();

    LiteProcess second;
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitForExit(60s), 255);
    EXPECT_TRUE(second.logFile().empty()); // it never set up a log folder
    EXPECT_NE(second.logText().find("QuillonLiteInner: Another instance is already running. Exiting."),
              std::string::npos);
    ASSERT_TRUE(first.waitForLog("SingleApplication: Received message:activate")) << first.logText();
    // Activation shows the window (no service here, so no login could have).
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(screenshotPath()); }, 30000));
    first.sendTerminate();
    EXPECT_EQ(first.waitForExit(30s), 0);
}

TEST_F(ShellE2eTest, FirstInstanceWithoutServerKeepsRunningAndTheSecondGivesUp) {
    // A folder where the socket belongs: the first instance cannot listen.
    std::filesystem::create_directories(platform::runObjectPath("QuillonLite-LocalServer", ".sock"));
    LiteProcess first;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitForLog("client_heart_beat (initial)")) << first.logText();
    EXPECT_EQ(first.count("SingleApplication: Failed to listen on local server"), 1);

    LiteProcess second;
    ASSERT_TRUE(second.start());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second.waitForExit(60s), 255);
    // Connecting waits 3 s at most; the rest is the process's own start and end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(first.count("SingleApplication: Received message:"), 0);
    first.sendTerminate();
    EXPECT_EQ(first.waitForExit(30s), 0);
}

TEST_F(ShellE2eTest, SigtermEndsBusinessRequestsInFlightBeforeTheProgramExits) {
    // Every business request goes to a server that accepts and stays silent:
    // the configuration query of the start-up waits in its TLS handshake.
    quillon::test::SilentServer silent;
    const std::string base = silent.baseUrl("https");
    const std::filesystem::path config = quillon::test::currentSysroot() / "vrel_business.json";
    std::ofstream(config) << R"({"api_addresses": [")" << base << R"(", ")" << base << R"(", ")" << base << R"("]})";
    LiteProcess app;
    ASSERT_TRUE(app.start({{"QUILLON_BUSINESS_CONFIG", config.string()}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.accepted() > 0; }, 60000)) << app.logText();
    ASSERT_TRUE(app.waitForLog("client_heart_beat (initial)")) << app.logText();

    app.sendTerminate();
    // Well inside the ten seconds the thread pool's own end waits for each busy thread.
    int code = app.waitForExit(8s);
    const bool prompt = code != -1000;
    if (!prompt) {
        // A server that finally drops the connection wakes a request left running.
        silent.release();
        code = app.waitForExit(60s);
    }
    EXPECT_TRUE(prompt) << "a request in flight held the exit";
    EXPECT_EQ(code, 0);
    const std::string text = app.logText();
    EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    // The requests were ended, and answered, during the shut-down, while the log still existed.
    EXPECT_TRUE(app.inOrder({"QuillonLiteInner exited with code:0", "Http request error", "url:[" + base})) << text;
    EXPECT_EQ(app.count("requests still running"), 0);
}

} // namespace
