// The program started on an X display as a person starts it: from the menu,
// with or without the local service, with or without a session bus, and as
// the display's only client.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "lite_process.h"
#include "platform/processes.h"
#include "platform/service_control.h"
#include "support/autolaunched_bus.h"
#include "support/fake_x_tray.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::BusProcesses;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
using quillon::test::XvfbDisplay;
namespace fs = std::filesystem;

// The program on the display, as Qt's X11 platform, saving its main window to
// `shot`, with `more` beside that in its environment.
LiteProcess::Environment displayEnvironment(const XvfbDisplay &x, const std::optional<std::string> &shot,
                                            LiteProcess::Environment more = {}) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    more.emplace("DISPLAY", x.display());
    more.emplace("QT_QPA_PLATFORM", "xcb");
    more.emplace("QUILLON_SCREENSHOT", shot);
    // The keymap library of Qt's X11 platform reads past a string it
    // duplicates, which the strict string checks report.
    more.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":strict_string_checks=0");
    return more;
}

bool startOnDisplay(LiteProcess &app, const XvfbDisplay &x, const std::string &shot,
                    LiteProcess::Environment more = {}) {
    return app.start(displayEnvironment(x, shot, std::move(more)));
}

class DisplayE2eTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::serviceControlManager().control("QuillonLiteService", 134);
        [[maybe_unused]] const bool stopped = QTest::qWaitFor(
            [] {
                platform::ServiceStatus status;
                return platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 ||
                       status.state == platform::ServiceState::Stopped;
            },
            10000);
    }
    std::string shotPath(const std::string &name) const {
        return (quillon::test::currentSysroot() / (name + ".png")).string();
    }
};

// The package ships no local service: started from the menu, the program
// shows its main window, whose warning bar says the service is not running,
// and keeps polling for it without a log line every second.
TEST_F(DisplayE2eTest, WithNoServiceInstalledTheWindowShowsAndSaysTheServiceIsNotRunning) {
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string shot = shotPath("no_service");
    LiteProcess app;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startOnDisplay(app, x, shot));
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(shot); }, 30000)) << app.logText();
    EXPECT_TRUE(app.waitForLog("main window screenshot saved to")) << app.logText();
    EXPECT_EQ(app.count("ZqLiteApplication: the local service is not running; the main window says so"), 1)
        << app.logText();
    EXPECT_EQ(app.count("[MainWindow] showServiceNotRunning"), 1);
    EXPECT_EQ(app.count("Ipc server not init, start poll"), 1);
    // The poll checks every second; its line comes at 1, 3 and 7 s after it started.
    QTest::qWait(static_cast<int>(std::max<int64_t>(
        0, 6000 - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count())));
    const int lines = app.count("check ipc server timeout");
    EXPECT_GE(lines, 1) << app.logText();
    EXPECT_LE(lines, 3) << app.logText();
    app.sendTerminate();
    EXPECT_EQ(app.waitForExit(30s), 0) << app.logText();
}

// An X server resets when its last client leaves and refuses connections
// meanwhile: the program, the only client of such a display, must not make
// it reset between its check of the display and Qt's connection.
TEST_F(DisplayE2eTest, AsTheDisplaysOnlyClientEveryStartShowsTheWindow) {
    XvfbDisplay x(XvfbDisplay::Reset::WhenLastClientLeaves);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    StandInProcess standIn("QuillonService");
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    for (int run = 1; run <= 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string shot = shotPath("only_client_" + std::to_string(run));
        LiteProcess app;
        ASSERT_TRUE(startOnDisplay(app, x, shot));
        const bool shown = QTest::qWaitFor([&] { return std::filesystem::exists(shot); }, 60000);
        if (!shown) {
            const int code = app.waitForExit(1s);
            FAIL() << "no window; exit status " << code << "\n" << app.logText();
        }
        app.sendTerminate();
        EXPECT_EQ(app.waitForExit(30s), 0) << app.logText();
    }
}

// The bus address in the environment of the service the program started
// through the manager; "(unset)" when it has none, "(unread)" when there is
// no service or its environment cannot be read.
std::string managedServiceBusAddress() {
    platform::ServiceStatus status;
    std::map<std::string, std::string> environment;
    if (platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 || status.pid == 0 ||
        !platform::processApi().readEnvironment(status.pid, environment)) {
        return "(unread)";
    }
    const auto address = environment.find("DBUS_SESSION_BUS_ADDRESS");
    return address == environment.end() ? "(unset)" : address->second;
}

// Under a bare X session (xvfb-run, ssh -X, startx) no address names a
// session bus and there is no bus socket in the runtime folder; a bus runs
// only where an earlier program's D-Bus library autolaunched one on the
// display. Without such a bus the program - connected to the service with its
// window, tray and accessibility up - starts none, neither while it runs nor
// as it quits. With one it joins that bus (its connection is there while it
// runs) and starts none either. Either way its tray icon docks by the X11 tray
// protocol (no StatusNotifier host runs), and the service it starts gets the
// environment it was given: no bus address, not the one the program keeps for
// itself, so that the service's own D-Bus library looks where the program's did.
TEST_F(DisplayE2eTest, InABareXSessionTheProgramStartsNoBusAndJoinsTheOneOnTheDisplay) {
    for (const bool busOnDisplay : {false, true}) {
        SCOPED_TRACE(busOnDisplay ? "a bus autolaunched on the display" : "no bus at all");
        XvfbDisplay x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        std::optional<quillon::test::AutolaunchedBus> bus;
        if (busOnDisplay) {
            bus.emplace(x.display());
            ASSERT_FALSE(bus->address().empty()) << "dbus-launch --autolaunch did not start a bus";
        }
        quillon::test::FakeXTray tray(x.display());
        ASSERT_TRUE(tray.ok());
        StandInProcess standIn("QuillonService");
        ASSERT_TRUE(standIn.install());
        // A home and runtime folder of this run's own (not the earlier bus's):
        // what an autolaunch of the run leaves is found there.
        const fs::path home = quillon::test::makeTempDir("home");
        const fs::path runtime = quillon::test::makeTempDir("runtime");
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        BusProcesses buses(home);
        const std::string shot = shotPath(busOnDisplay ? "display_bus" : "no_session_bus");
        LiteProcess app;
        // The tests' own bus address (one that fails at once) is not the program's.
        ASSERT_TRUE(startOnDisplay(app, x, shot,
                                   {{"HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}));
        ASSERT_TRUE(app.waitForLog("ZqLiteApplication: IPC Connected to Server")) << app.logText();
        EXPECT_EQ(managedServiceBusAddress(), "(unset)");
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(shot); }, 30000)) << app.logText();
        // The tray icon is set up after the first window.
        ASSERT_TRUE(app.waitForLog("ZqLiteApplication: finishing start-up after the first window")) << app.logText();
        EXPECT_EQ(app.count("system tray available"), 1) << app.logText();
        EXPECT_TRUE(QTest::qWaitFor([&] { return tray.dockRequests() > 0; }, 30000)) << app.logText();
        const std::string noBus = "no session bus (DBUS_SESSION_BUS_ADDRESS unset, no bus socket of this user at " +
                                  (runtime / "bus").string() + " and no bus autolaunched on the X display " +
                                  x.display() + "): none is started";
        EXPECT_EQ(app.count(noBus), busOnDisplay ? 0 : 1) << app.logText();
        if (bus) {
            EXPECT_EQ(app.count("session bus: the one autolaunched earlier on the X display " + x.display() +
                                ", joined at " + bus->address() + " without starting one"),
                      1)
                << app.logText();
            const auto connected = [&] {
                const std::vector<uint32_t> clients = bus->clientPids();
                return std::find(clients.begin(), clients.end(), app.pid()) != clients.end();
            };
            EXPECT_TRUE(QTest::qWaitFor(connected, 30000)) << "not on the display's bus\n" << app.logText();
        }
        EXPECT_EQ(buses.describe(), "") << "while the program runs";
        app.sendTerminate();
        EXPECT_EQ(app.waitForExit(30s), 0) << app.logText();
        EXPECT_EQ(buses.describe(), "") << "after the program ended";
    }
}

// A sysroot the program refuses leaves it showing a window that says why:
// SIGTERM and SIGINT end it all the same (a session's logout, `timeout` and
// Ctrl+C), whether they come while the window shows or before its loop runs.
TEST_F(DisplayE2eTest, TheSysrootRefusalWindowEndsAtTerminateAndInterrupt) {
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path open = quillon::test::makeTempDir("open-sysroot");
    int run = 0;
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const bool shown : {true, false}) {
            SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                         (shown ? " while the window shows" : " before its loop runs"));
            const fs::path named = open / std::to_string(run++);
            fs::create_directory(named);
            fs::permissions(named, fs::perms::all);
            LiteProcess app;
            ASSERT_TRUE(app.start(displayEnvironment(x, std::nullopt, {{"QUILLON_SYSROOT", named.string()}})));
            // Said on the console before the window's application exists.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return app.outputText().find("is refused: other users can write to it") != std::string::npos; },
                60000))
                << app.logText();
            if (shown) {
                ASSERT_TRUE(app.waitForLog("sysroot refusal window shown")) << app.logText();
            }
            ::kill(static_cast<pid_t>(app.pid()), signal);
            EXPECT_EQ(app.waitForExit(30s), 1) << app.logText();
        }
    }
}

} // namespace
