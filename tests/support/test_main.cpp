// The main of every test executable: a QApplication on the offscreen platform
// (so Qt objects, timers and posted events work in any test) and a fresh
// sysroot for each test.
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <gmock/gmock.h>

#include "support/temp_sysroot.h"

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new quillon::test::SysrootPerTest);
    return RUN_ALL_TESTS();
}
