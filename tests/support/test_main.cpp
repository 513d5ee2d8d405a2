// The main of every test executable: a QApplication on the offscreen platform
// (so Qt objects, timers and posted events work in any test) and a fresh
// sysroot for each test.
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <gmock/gmock.h>

#include "support/temp_sysroot.h"

namespace {

class SysrootPerTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override {
        sysroot_ = std::make_unique<quillon::test::TempSysroot>();
    }
    void OnTestEnd(const ::testing::TestInfo &) override { sysroot_.reset(); }

private:
    std::unique_ptr<quillon::test::TempSysroot> sysroot_;
};

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SysrootPerTest);
    return RUN_ALL_TESTS();
}
