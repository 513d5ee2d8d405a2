/*
 * Checks how version text is split into four numbers and how two versions are ordered by them.
 */
#include <gtest/gtest.h>

#include "modules/pubmodule/versiontool/versionhelper.h"
#include "support/log_capture.h"

namespace {

using PublicModule::VersionData;

TEST(VersionData, ParsesThreeOrFourParts) {
    struct Case {
        const char *text;
        int major, minor, patch, build;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3", 1, 2, 3, 0, true},      {"1.2.3.4", 1, 2, 3, 4, true},
        {"1.x.3", 1, 0, 3, 0, true}, // a part that does not read counts as 0
        {"1..3", 1, 0, 3, 0, true},  // empty parts are kept
        {"", 255, 255, 255, 255, true},   {"1.2", 0, 0, 0, 0, false},
        {"1.2.3.4.5", 0, 0, 0, 0, false}, {"abc", 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        VersionData v{QString(c.text)};
        EXPECT_EQ(v.majorPart(), c.major) << c.text;
        EXPECT_EQ(v.minorPart(), c.minor) << c.text;
        EXPECT_EQ(v.patchPart(), c.patch) << c.text;
        EXPECT_EQ(v.buildPart(), c.build) << c.text;
        EXPECT_EQ(v.isValid(), c.valid) << c.text;
        EXPECT_EQ(v.versionText(), c.valid ? QString(c.text) : QString()) << c.text;
    }
}

TEST(VersionData, InvalidTextIsLoggedAndComparesAsZero) {
    quillon::test::LogCapture log;
    // Both sides are zeros, but only the left one is invalid; equality looks at the numbers alone.
    EXPECT_TRUE(VersionData(QString("1.2")) == VersionData(QString("0.0.0")));
    EXPECT_TRUE(log.has("info", "version name is invalid: 1.2")) << log.text();
    EXPECT_FALSE(PublicModule::VersionHelper::isValid("1.2.3.4.5"));
}

TEST(VersionHelper, ComparesNumerically) {
    using namespace PublicModule::VersionHelper;
    // As text 1.10.0 would sort before 1.9.0.
    EXPECT_TRUE(isLess("1.9.0", "1.10.0"));
    EXPECT_TRUE(isLess("2.5.3", "2.5.3.1"));
    // A missing build part is 0, so the two are equal: not less, but less or equal.
    EXPECT_FALSE(isLess("2.5.3", "2.5.3.0"));
    EXPECT_TRUE(isLessOrEqual("2.5.3", "2.5.3.0"));
    EXPECT_TRUE(isGreaterOrEqual("", "254.255.255.255"));
    EXPECT_FALSE(isGreaterOrEqual("1.1.9", "1.2.0"));
}

} // namespace
