/*
 * Checks what Hardware reports about the Windows version, the native processor and the display
 * frame rate against a simulated host. The version and ARM tests describe that host through
 * hostConfig, while the frame rate test registers displays with FakeDisplays. Each test then calls
 * Hardware and compares both the answer and the captured log, since the log shows which source was
 * asked or which failed. A LogCapture has to exist before the calls whose messages it should hold.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "biz_common/utils/hardware.h"
#include "platform/sysroot.h"
#include "platform/system_info.h"
#include "support/fake_system.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {
// Opening the stream truncates the file, so each call replaces the whole host description:
// settings of an earlier call do not carry over. The temporary stream closes at the end of the
// statement, which puts the text on disk before Hardware can read it.
void hostConfig(const std::string &lines) {
    std::ofstream(platform::hostConfigPath()) << "[host]\n" << lines;
}
} // namespace

TEST(Hardware, VersionTestsFollowTheHostVersion) {
    const struct {
        const char *version;
        bool win8, win10;
    } cases[] = {{"6.1.7601", false, false},
                 {"6.2.9200", true, false},
                 {"6.3.9600", true, false},
                 {"10.0.19045", true, true},
                 {"10.0.22631", true, true}};
    for (const auto &c : cases) {
        hostConfig(std::string("os_version=") + c.version + "\n");
        quillon::test::LogCapture log;
        EXPECT_EQ(Hardware::IsOsWin8OrAbove(), c.win8) << c.version;
        EXPECT_EQ(Hardware::IsOsWin10OrAbove(), c.win10) << c.version;
        EXPECT_TRUE(log.has("info", "wki100_ver_major:")) << log.text();
    }
    // Without the workstation service the kernel's record answers.
    hostConfig("os_version=6.3.9600\nunavailable=NetWkstaGetInfo\n");
    quillon::test::LogCapture log;
    EXPECT_TRUE(Hardware::IsOsWin8OrAbove());
    EXPECT_FALSE(Hardware::IsOsWin10OrAbove());
    EXPECT_TRUE(log.has("info", "dwMajorVersion:6 dwMinorVersion:3 dwBuildNumber:9600 dwPlatformId:2 szCSDVersion:"));
    OsVersionRecord record;
    EXPECT_TRUE(Hardware::GetRealOSVersion(record));
    // Matches the Windows wide-character version record: five 4-byte fields plus 128 two-byte
    // characters, 20 + 256 = 276.
    EXPECT_EQ(record.dwOSVersionInfoSize, 276u);
    EXPECT_EQ(record.dwBuildNumber, 9600u);
}

TEST(Hardware, WithNeitherSourceBothTestsAnswerFalseAfterLogging) {
    hostConfig("unavailable=NetWkstaGetInfo,RtlGetVersion\n");
    quillon::test::LogCapture log;
    EXPECT_FALSE(Hardware::IsOsWin10OrAbove());
    const std::string text = log.text();
    const size_t a = text.find("GetProcAddress failed");
    const size_t b = text.find("GetRealOSVersion failed");
    const size_t c = text.find("NetWkstaGetInfo failed statusRet:");
    ASSERT_NE(a, std::string::npos);
    // npos is the largest size_t, so a missing second message would fail the next comparison, but
    // a missing third one would pass it. That is why c gets its own check against npos.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(c, std::string::npos);
    EXPECT_FALSE(Hardware::IsOsWin8OrAbove());
}

TEST(Hardware, ArmTestLogsTheNativeMachine) {
    quillon::test::LogCapture log;
    const bool arm = Hardware::IsArmSystem();
    // The expected answer comes from the machine the platform reports, so the test holds on ARM
    // and other processors alike.
    EXPECT_EQ(arm, platform::nativeMachine() == platform::kMachineArm64);
    EXPECT_TRUE(
        log.has("info", "pIsWow64Process2 call success. nativeMachine:" + std::to_string(platform::nativeMachine())));
    hostConfig("unavailable=IsWow64Process2\n");
    EXPECT_FALSE(Hardware::IsArmSystem());
    EXPECT_TRUE(log.has("warning", "could not found function IsWow64Process2"));
}

TEST(Hardware, MaxFrameRateOfAttachedDisplays) {
    // 30 is the floor: no display, only detached ones, or rates such as 24, 0 and 1 all give 30.
    // Otherwise the highest attached rate wins, so an attached 75 beats a detached 240.
    const struct {
        std::vector<std::pair<uint32_t, bool>> displays; // frequency, attached
        int expected;
    } cases[] = {{{}, 30},           {{{144, false}}, 30},         {{{60, true}, {144, true}}, 144},
                 {{{24, true}}, 30}, {{{0, true}, {1, true}}, 30}, {{{75, true}, {240, false}}, 75}};
    for (const auto &c : cases) {
        quillon::test::FakeDisplays displays;
        for (const auto &[hz, attached] : c.displays) {
            displays.add(u"D", hz, attached);
        }
        EXPECT_EQ(Hardware::getMaxFrameRate(), c.expected);
    }
    quillon::test::FakeDisplays displays;
    // The settings query fails for this display. Its 200 would win if it were counted, so the
    // answer 90 shows that the loop skips it and goes on to the next device.
    displays.add(u"broken", 200, true, false);
    displays.add(u"ok", 90);
    quillon::test::LogCapture log;
    EXPECT_EQ(Hardware::getMaxFrameRate(), 90);
    EXPECT_TRUE(log.has("error", "EnumDisplaySetting failed, device_index=0"));
    EXPECT_TRUE(log.has("info", "dmDisplayFrequency:90 max_frame_rate:90 device_index:1"));
}
