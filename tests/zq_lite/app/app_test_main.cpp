// The main of the application-object tests: no shared QApplication, because the
// object under test is the program's QApplication. Each test gets a fresh
// sysroot and builds its own ZqLiteApplication (tests/zq_lite/app/app_fixture.h).
#include <cstdlib>

#include <gmock/gmock.h>

#include "support/environment_guard.h"
#include "support/hang_watchdog.h"
#include "support/process_tree_owner.h"
#include "support/temp_sysroot.h"

int main(int argc, char **argv) {
    quillon::test::ownEveryProcessOfTheTests(argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    auto *sysroot = new quillon::test::SysrootPerTest;
    quillon::test::leaveOutTheMachinesProxy();
    quillon::test::guardEnvironmentChanges();
    ::testing::InitGoogleMock(&argc, argv);
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(sysroot);
    if (auto *watchdog = quillon::test::HangWatchdog::fromEnvironment()) {
        listeners.Append(watchdog);
    }
    const int result = RUN_ALL_TESTS();
    delete listeners.Release(sysroot);
    return result;
}
