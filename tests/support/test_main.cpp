// The main of every test executable: a QApplication on the offscreen platform
// (so Qt objects, timers and posted events work in any test) and a fresh
// sysroot for each test. Everything the tests' environment holds is set here,
// before any thread starts (support/environment_guard.h), and every process the
// tests start ends with them (support/process_tree_owner.h).
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <gmock/gmock.h>

#include "support/environment_guard.h"
#include "support/hang_watchdog.h"
#include "support/process_tree_owner.h"
#include "support/temp_sysroot.h"

int main(int argc, char **argv) {
    quillon::test::ownEveryProcessOfTheTests(argc, argv);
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
    auto *sysroot = new quillon::test::SysrootPerTest;
    quillon::test::leaveOutTheMachinesProxy();
    quillon::test::guardEnvironmentChanges();
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(sysroot);
    if (auto *watchdog = quillon::test::HangWatchdog::fromEnvironment()) {
        listeners.Append(watchdog);
    }
    const int result = RUN_ALL_TESTS();
    delete listeners.Release(sysroot);
    return result;
}
