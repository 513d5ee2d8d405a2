// The program started on an X display as a person starts it: from the menu,
// with or without the local service, and as the display's only client.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QTest>
#include <gtest/gtest.h>

#include "lite_process.h"
#include "platform/service_control.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
using quillon::test::XvfbDisplay;

// Sets a variable for the program's start and puts the test's own value back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// Starts the program on the display, as Qt's X11 platform, saving its main window to `shot`.
bool startOnDisplay(LiteProcess &app, const XvfbDisplay &x, const std::string &shot) {
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ScopedEnv display("DISPLAY", x.display());
    ScopedEnv qpa("QT_QPA_PLATFORM", "xcb");
    ScopedEnv screenshot("QUILLON_SCREENSHOT", shot);
    // The keymap library of Qt's X11 platform reads past a string it
    // duplicates, which the strict string checks report.
    ScopedEnv asanOptions("ASAN_OPTIONS", asan + ":strict_string_checks=0");
    return app.start();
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

} // namespace
