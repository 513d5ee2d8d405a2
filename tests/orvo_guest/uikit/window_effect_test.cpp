/*
 * Checks which composition and window-attribute calls the window effects make for a given Windows
 * version and host behaviour, and what they return. Tests write the version to the host
 * configuration, then put a fake composition host in place that can refuse calls and records those
 * it gets. The last test runs without any fake, against the platform's own host.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "orvo_guest/uikit/vrelwindoweffect.h"
#include "platform/sysroot.h"
#include "support/fake_window_composition.h"
#include "support/fake_window_host.h"
#include "support/log_capture.h"

namespace {

using UiKit::VrelWindowEffect;

constexpr platform::window::WindowId kWindow = 0x42;

// Opening the stream replaces the whole file, and the temporary stream is closed at the end of the
// statement, so the version is on disk before an effect is used. It stays there until the next
// call, so a test that depends on the version must set its own.
void hostVersion(const char *version) {
    std::ofstream(platform::hostConfigPath()) << "[host]\nos_version = " << version << "\n";
}

// Acrylic needs build 17134 or later, the entry point, and a non-zero result from the call. Only
// the version before Windows 10 logs the message; build 17133 is turned down without it.
TEST(WindowEffect, AcrylicDecisionTable) {
    struct Case {
        const char *version;
        bool accentBorders;
        bool entryPoint;
        int callResult;
        bool expected;
        bool logsTooOld;
    } cases[] = {
        {"6.3.9600", true, true, 1, false, true},     {"10.0.17133", true, true, 1, false, false},
        {"10.0.17134", true, true, 1, true, false},   {"10.0.19045", false, true, 1, true, false},
        {"10.0.19045", true, false, 1, false, false}, {"10.0.19045", true, true, 0, false, false},
    };
    for (const Case &c : cases) {
        hostVersion(c.version);
        quillon::test::FakeWindowComposition host;
        host.entryPoint = c.entryPoint;
        host.compositionResult = c.callResult;
        quillon::test::LogCapture log;
        VrelWindowEffect effect;
        EXPECT_EQ(effect.setAcrylicEffect(kWindow, c.accentBorders, 7), c.expected) << c.version;
        EXPECT_EQ(log.has("info", "Acrylic effect is not supported on this version of Windows."), c.logsTooOld);
        // These are the rows turned down before any call is made. A call that returns 0 is still
        // recorded, so that row goes on to the checks below.
        if (!c.entryPoint || std::string(c.version).rfind("10.", 0) != 0 || std::string(c.version) == "10.0.17133") {
            EXPECT_TRUE(host.accents.empty()) << c.version;
            continue;
        }
        ASSERT_EQ(host.accents.size(), 1u);
        EXPECT_EQ(host.attributes[0], 19);
        EXPECT_EQ(host.accents[0].accentState, 4);
        EXPECT_EQ(host.accents[0].accentFlags, c.accentBorders ? 480 : 0);
        EXPECT_EQ(host.accents[0].gradientColor, 0x90FFFFFFu);
        EXPECT_EQ(host.accents[0].animationId, 7);
        // Rounded corners follow a successful call only.
        EXPECT_EQ(host.dwmAttributes.size(), c.expected ? 1u : 0u);
        if (c.expected) {
            EXPECT_EQ(host.dwmAttributes[0].attribute, 33u);
            EXPECT_EQ(host.dwmAttributes[0].value, 2);
        }
    }
}

// Mica starts at build 22000. Up to 22522 it sets attribute 1029 to 1, and from 22523 it sets
// attribute 38 to 2. The last row has a supported build but a refused composition call, and then
// no attribute follows.
TEST(WindowEffect, MicaDecisionTable) {
    struct Case {
        const char *version;
        uint32_t qtBuild;
        int callResult;
        bool expected;
        uint32_t attribute; // 0: none sent
        int32_t value;
    } cases[] = {
        {"10.0.19045", 19045, 1, false, 0, 0},   {"10.0.22000", 22000, 1, true, 1029, 1},
        {"10.0.22522", 22522, 1, true, 1029, 1}, {"10.0.22523", 22523, 1, true, 38, 2},
        {"10.0.22621", 22621, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        hostVersion(c.version);
        quillon::test::FakeWindowComposition host;
        // The fake reports its build separately from the configured version, so both have to be
        // set to matching values.
        host.osBuild = c.qtBuild;
        host.compositionResult = c.callResult;
        VrelWindowEffect effect;
        EXPECT_EQ(effect.setMicaEffect(kWindow), c.expected) << c.version;
        if (c.attribute == 0) {
            EXPECT_TRUE(host.dwmAttributes.empty()) << c.version;
        } else {
            ASSERT_EQ(host.dwmAttributes.size(), 1u);
            EXPECT_EQ(host.dwmAttributes[0].attribute, c.attribute);
            EXPECT_EQ(host.dwmAttributes[0].value, c.value);
            EXPECT_EQ(host.accents.back().accentState, 5);
        }
        if (std::string(c.version) == "10.0.19045") {
            EXPECT_EQ(host.frameExtensions, 0) << "Windows 10 is left untouched";
        }
    }
}

TEST(WindowEffect, BlurAndRemovalReportTheCallsResultAndKeepTheOtherFields) {
    hostVersion("10.0.19045");
    quillon::test::FakeWindowComposition host;
    VrelWindowEffect effect;
    // This call fills in flags 480 and animation id 3. The blur call then changes only the state,
    // from 4 to 3, which shows that the effect object carries the other fields from call to call.
    ASSERT_TRUE(effect.setAcrylicEffect(kWindow, true, 3));
    EXPECT_TRUE(effect.setBlurBehindEffect(kWindow));
    EXPECT_EQ(host.accents.back().accentState, 3);
    EXPECT_EQ(host.accents.back().accentFlags, 480);
    EXPECT_EQ(host.accents.back().animationId, 3);
    host.compositionResult = 0;
    EXPECT_FALSE(effect.setBlurBehindEffect(kWindow));
    EXPECT_FALSE(effect.removeBackgroundEffect(kWindow));
    // The removal still sent state 0 although the host refused it; the return value is the only
    // sign of the failure.
    EXPECT_EQ(host.accents.back().accentState, 0);
    host.entryPoint = false;
    EXPECT_FALSE(effect.removeBackgroundEffect(kWindow));
}

TEST(WindowEffect, FrameShadowStylesAndMove) {
    quillon::test::FakeWindowComposition host;
    quillon::test::FakeWindowHost windows;
    VrelWindowEffect effect;
    // With composition off both calls give up, whatever the host would answer.
    host.compositionEnabled = false;
    EXPECT_FALSE(effect.addDwmShadow(kWindow));
    EXPECT_FALSE(effect.extendFrameIntoClientArea(kWindow));
    host.compositionEnabled = true;
    EXPECT_TRUE(effect.addDwmShadow(kWindow));
    EXPECT_EQ(host.dwmAttributes.back().attribute, 2u);
    EXPECT_EQ(host.dwmAttributes.back().value, 2);
    host.dwmResult = platform::window::HRESULT_E_NOTIMPL;
    EXPECT_FALSE(effect.addDwmShadow(kWindow));
    EXPECT_FALSE(effect.disableNonClientRendering(kWindow));
    // The fake records the attribute even when it returns an error, so the value 1 can be checked
    // after a failed call.
    EXPECT_EQ(host.dwmAttributes.back().value, 1);
    // Rounded corners hand back the raw HRESULT, whereas the calls above turn it into a bool.
    EXPECT_EQ(effect.setRoundedCorners(kWindow), platform::window::HRESULT_E_NOTIMPL);

    windows.styles[kWindow] = 0x80000000;
    EXPECT_EQ(effect.enableFrameAnimations(kWindow), long(0x80000000));
    // The new bits are added with OR: 0x80000000 becomes 0x80c70008. The return value above is the
    // style from before the change.
    EXPECT_EQ(windows.styles[kWindow], 0x80000000u | 0xc70008u) << "every bit the window had stays";

    host.classStyles[kWindow] = 0x00020008;
    EXPECT_EQ(effect.removeClassDropShadow(kWindow), 0x00020008u);
    // Only the bit 0x00020000 is cleared, so 0x00020008 becomes 0x8, and the old value is
    // returned.
    EXPECT_EQ(host.classStyles[kWindow], 0x8u);

    effect.startSystemMove(kWindow);
    EXPECT_EQ(host.captureReleases, 1);
    ASSERT_EQ(host.sysCommands.size(), 1u);
    EXPECT_EQ(host.sysCommands[0].second, 61458u);
    EXPECT_EQ(effect.acrylicTintColor(), QColor(255, 255, 255, 255));
}

TEST(WindowEffect, ThisHostHasNoCompositor) {
    // This build passes the version checks of both acrylic and Mica, so the failures below come
    // from the host and not from the version.
    hostVersion("10.0.22631");
    VrelWindowEffect effect;
    EXPECT_FALSE(effect.setAcrylicEffect(kWindow, true, 0));
    EXPECT_FALSE(effect.setMicaEffect(kWindow));
    EXPECT_FALSE(effect.setBlurBehindEffect(kWindow));
    EXPECT_FALSE(effect.removeBackgroundEffect(kWindow));
    EXPECT_FALSE(effect.addDwmShadow(kWindow));
    EXPECT_FALSE(effect.extendFrameIntoClientArea(kWindow));
    EXPECT_FALSE(effect.disableNonClientRendering(kWindow));
    // A negative HRESULT means failure; the exact code is left open.
    EXPECT_LT(static_cast<int32_t>(effect.setRoundedCorners(kWindow)), 0);
    // Class style words are kept per window.
    platform::window::compositionHost().setClassStyle(kWindow, 0x00020001);
    EXPECT_EQ(effect.removeClassDropShadow(kWindow), 0x00020001u);
    EXPECT_EQ(platform::window::compositionHost().getClassStyle(kWindow), 0x1u);
    QWidget window;
    window.show();
    EXPECT_EQ(effect.startSystemMove(window.winId()), 0);
}

} // namespace
