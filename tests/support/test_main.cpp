// The main of every test executable: a QApplication on the offscreen platform
// (so Qt objects, timers and posted events work in any test) and a fresh
// sysroot for each test.
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <gmock/gmock.h>

#include "support/hang_watchdog.h"
#include "support/temp_sysroot.h"

int main(int argc, char **argv) {
    // Without a session bus address, libdbus forks an autolaunch helper from
    // whichever thread first asks for the bus (Qt's accessibility, the tray). A
    // child forked from a sanitized, multi-threaded process can spin for ever in
    // the sanitizer's allocator before it reaches exec, and the asker - the GUI
    // thread of a program under test - waits for that child's output for ever.
    // An address that fails at once gives every test, and every program a test
    // starts, the same answer without the fork.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-tests-have-no-session-bus", 1);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new quillon::test::SysrootPerTest);
    if (auto *watchdog = quillon::test::HangWatchdog::fromEnvironment()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(watchdog);
    }
    return RUN_ALL_TESTS();
}
