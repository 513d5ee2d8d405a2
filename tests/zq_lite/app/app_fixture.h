#pragma once

// One ZqLiteApplication per test (the program's QApplication), built in SetUp
// and destroyed in TearDown, against the test's own sysroot.
#include <memory>

#include <gtest/gtest.h>

#include "modules/coreapp/utils/data_report/data_report.h"
#include "zq_lite/app/zq_lite_application.h"

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override { app = std::make_unique<ZqLiteApplication>(argc, argv); }
    void TearDown() override {
        app.reset();
        DataReport::uninit();
    }

    // Tests that need program options put them after the program name.
    static inline int argc = 1;
    static inline char arg0[] = "zq_lite_app_tests";
    static inline char *argv[] = {arg0, nullptr, nullptr, nullptr};
    std::unique_ptr<ZqLiteApplication> app;
};
