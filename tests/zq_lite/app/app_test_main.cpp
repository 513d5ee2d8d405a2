// The main of the application-object tests: no shared QApplication, because the
// object under test is the program's QApplication. Each test gets a fresh
// sysroot and builds its own ZqLiteApplication (tests/zq_lite/app/app_fixture.h).
#include <cstdlib>

#include <gmock/gmock.h>

#include "support/hang_watchdog.h"
#include "support/temp_sysroot.h"

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new quillon::test::SysrootPerTest);
    if (auto *watchdog = quillon::test::HangWatchdog::fromEnvironment()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(watchdog);
    }
    return RUN_ALL_TESTS();
}
