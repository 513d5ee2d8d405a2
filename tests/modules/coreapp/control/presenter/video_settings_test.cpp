// Restoring, negotiating and changing the video settings of one device.
#include <algorithm>

#include "presenter_fixture.h"

namespace quillon::test {
namespace {

using ::testing::_;
using ::testing::Return;

class VideoSettingsTest : public PresenterFixture {};

// A stored quality of 1 is turned into custom quality 5 at 1 Mbit/s, and the stored custom rate of
// 77 is thrown away on the way. The store keeps whole megabits while the screen holds bits per
// second, so 1 in the settings and 1000000 on the screen are the same rate.
TEST_F(VideoSettingsTest, RestoreMigratesQualityOneAndSnapsTheCustomBitRate) {
    makePresenter();
    store("quality", 1);
    store("custom_bitrate", 77);
    presenter->restoreLastConfig(1600, 900);
    // The pointer is fetched once and read again after the later restores, so a restore has to
    // update this screen object rather than replace it.
    ControlSessionScreen *screen = presenter->getSessionScreen();
    EXPECT_EQ(screen->getCurrentVideoQuality(), 5);
    EXPECT_EQ(screen->getCustomBitrate(), 1000000);
    EXPECT_EQ(setting("quality"), 5) << "the migration is written back";
    EXPECT_EQ(setting("custom_bitrate"), 1);
    // The flag is written during the restore, after its old value was read. isOpenedBefore()
    // therefore stays false here and turns true only from the second restore on, which the loop
    // below checks.
    EXPECT_EQ(setting("open_before"), 1);
    EXPECT_FALSE(presenter->isOpenedBefore()) << "the first restore reads the old value";

    struct Case {
        int stored;
        int bitsPerSecond;
    };
    // A stored rate between two steps goes down to the lower one: 37 becomes 35 and 450 becomes
    // 400, while 120 is a step itself and stays. 800 is past the top and is cut to 500.
    for (const Case &c : {Case{37, 35000000}, Case{120, 120000000}, Case{450, 400000000}, Case{800, 500000000}}) {
        SCOPED_TRACE(c.stored);
        store("quality", 5);
        store("custom_bitrate", c.stored);
        presenter->restoreLastConfig(1600, 900);
        EXPECT_EQ(screen->getCustomBitrate(), c.bitsPerSecond);
        EXPECT_TRUE(presenter->isOpenedBefore());
    }
}

TEST_F(VideoSettingsTest, TrueColourIsWithheldForRemoteAssistanceAndOldPeers) {
    makePresenter();
    struct Case {
        const char *label;
        bool remoteAssist;
        bool belowVersion;
        bool restored;
    };
    // One case has neither obstacle and the other two have exactly one each, so a failure points
    // at the condition that stopped working.
    const Case cases[] = {{"own device", false, false, true},
                          {"remote assistance", true, false, false},
                          {"old peer", false, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A refused restore writes 0 back, so the wish has to be stored again or the next case
        // would start with true colour already off.
        store("color_sampling_true_color", 1);
        // Both conditions are set in each round, also when false. Otherwise the remote assistance
        // of the second case would still hold in the third and hide a missing version check.
        presenter->getSessionObject()->setRemoteAssist(c.remoteAssist);
        namingHost.belowVersion = c.belowVersion;
        presenter->restoreLastConfig(1600, 900);
        EXPECT_EQ(presenter->getSessionScreen()->getOpenTrueColor(), c.restored);
        EXPECT_EQ(setting("color_sampling_true_color"), c.restored ? 1 : 0);
        EXPECT_EQ(namingHost.lastMinimum, "2.4.0.2759");
    }
}

TEST_F(VideoSettingsTest, NegotiationDegradesTheStoredQualityAndTellsTheViews) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    presenter->getNegotiation()->onDualNegotiateCapability(capabilityText({{1, 2, 0, false}}));

    // Blu-ray (negotiation 4) against a best of "general" (2): setting 0, written.
    store("quality", 3);
    // The third flag stands for the quality and the last argument is the setting that results. HDR
    // and true colour were not stored as on, so there is nothing to withdraw and their flags stay
    // false.
    EXPECT_CALL(view, onNegotiationDegrade(false, false, true, 0));
    presenter->negotiationParam();
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), 0);
    EXPECT_EQ(setting("quality"), 0);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // Automatic is never degraded; HDR and true colour that the result lacks are.
    store("quality", 4);
    store("hdr", 1);
    store("color_sampling_true_color", 1);
    // Set only after the first expectation was verified and cleared, so the two notices cannot be
    // mistaken for each other. The capability list given at the start still serves this second
    // call.
    EXPECT_CALL(view, onNegotiationDegrade(true, true, false, 4));
    presenter->negotiationParam();
    EXPECT_EQ(setting("quality"), 4);
    EXPECT_EQ(setting("hdr"), 0);
    EXPECT_EQ(setting("color_sampling_true_color"), 0);
    EXPECT_FALSE(presenter->getSessionScreen()->getOpenHDR());
}

TEST_F(VideoSettingsTest, NegotiationWithoutCapabilitiesChangesNothing) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    store("quality", 3);
    // The view would otherwise let an unexpected notice pass, so the zero count is what makes a
    // degrade without a capability list fail the test.
    EXPECT_CALL(view, onNegotiationDegrade(_, _, _, _)).Times(0);
    presenter->negotiationParam();
    EXPECT_EQ(setting("quality"), 3);
}

// The feature starts at peer level 4. At level 3 the request is refused with an upgrade guide and
// the screen keeps its quality, and the same request then succeeds at level 4.
TEST_F(VideoSettingsTest, CustomBitRateNeedsThePeersFeature) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    setPeerLevels(3);
    EXPECT_CALL(view, showUpgradeGuide(2, 0, 0));
    EXPECT_FALSE(presenter->changeVideoQuality(2, 5, 20000000));
    EXPECT_NE(presenter->getSessionScreen()->getCurrentVideoQuality(), 5);

    setPeerLevels(4);
    EXPECT_TRUE(presenter->changeVideoQuality(2, 5, 20000000));
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), 5);
    // The rate is passed in bits per second and reaches the screen unchanged, unlike the stored
    // value, which counts megabits.
    EXPECT_EQ(presenter->getSessionScreen()->getCustomBitrate(), 20000000);
}

// Negotiation numbers and settings differ: the list's best of 3 is HD, which is setting 2. Setting
// 3 is therefore one step too high, and the toast names HD as the best that can be had.
TEST_F(VideoSettingsTest, QualityAboveWhatEitherEndCanDoIsRefusedWithTheBestText) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    presenter->getNegotiation()->onDualNegotiateCapability(capabilityText({{1, 3, 0, false}}));
    // Expected exactly once, so the accepted change to HD further down must not raise a toast as
    // well.
    EXPECT_CALL(view, showToastWithArg(-1, std::u16string(u"video_toast_negotiation_set_quality_degrade_quality"),
                                       std::u16string(u"new_menu_quality_hd")));
    EXPECT_FALSE(presenter->changeVideoQuality(1, 3, 0)); // Blu-ray
    EXPECT_TRUE(presenter->changeVideoQuality(1, 2, 0));  // HD
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), 2);
}

TEST_F(VideoSettingsTest, HdrOutcomesAreEachReportedOnce) {
    DataReport::init("lite", false);
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    setPeerLevels(6);

    // No capability list: logged, nothing reported.
    presenter->openHDR(1, true);

    // The state is the number expected in the usage report: 0 and 2 for a refusal by one of the
    // two ends, 1 for switched on and 99 for switched off.
    struct Case {
        const char *label;
        std::string displays;
        bool open;
        int state;
        const char16_t *toast;
    };
    // In these display entries an hdr of 0 goes with support and 1 with its absence: the two
    // refusal cases differ from this text only by a 1 on the side that is blamed.
    const std::string both = R"("local_display_info":[{"id":1,"fps":60,"hdr":0}],)"
                             R"("remote_display_info":[{"id":2,"fps":60,"hdr":0}])";
    // The order matters for the last two cases: switching off comes right after switching on, so
    // it starts from a screen that has HDR open.
    const Case cases[] = {
        {"controller without HDR",
         R"("local_display_info":[{"id":1,"fps":60,"hdr":1}],)"
         R"("remote_display_info":[{"id":2,"fps":60,"hdr":0}])",
         true, 0, u"video_toast_controller_not_support_hdr"},
        {"controlled without HDR",
         R"("local_display_info":[{"id":1,"fps":60,"hdr":0}],)"
         R"("remote_display_info":[{"id":2,"fps":60,"hdr":1}])",
         true, 2, u"video_toast_controlled_not_support_hdr"},
        {"switched on", both, true, 1, u"video_toast_hdr_success"},
        {"switched off", both, false, 99, u"video_toast_hdr_closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        presenter->getNegotiation()->onDualNegotiateCapability(
            capabilityText({{1, 4, 0, true}, {1, 4, 0, false}}, c.displays));
        // Only a refusal warns. Switching off is a completed request too, so state 99 shows a
        // success toast like state 1.
        if (c.state == 0 || c.state == 2) {
            EXPECT_CALL(view, showWarningToast(1, std::u16string(c.toast)));
        } else {
            EXPECT_CALL(view, showSuccessToast(1, std::u16string(c.toast)));
        }
        presenter->openHDR(1, c.open);
        ::testing::Mock::VerifyAndClearExpectations(&view);
        // The screen and the stored setting are compared only where the request was carried out.
        if (c.state == 1 || c.state == 99) {
            EXPECT_EQ(presenter->getSessionScreen()->getOpenHDR(), c.open);
            EXPECT_EQ(setting("hdr"), c.open ? 1 : 0);
        }
    }
    ASSERT_TRUE(sink.drainReports());
    waitCounting("click_video_menu_hdr");
    // The wait accepts more than four events so that a surplus report does not stall it. The exact
    // comparison at the end then rejects the surplus.
    report_test::waitFor([&] { return countingEvents("click_video_menu_hdr").size() >= 4; });
    std::vector<std::pair<int, bool>> seen;
    for (const auto &event : countingEvents("click_video_menu_hdr")) {
        // The defaults match none of the expected numbers, so an event without state_num fails.
        // The boolean is the state asked for, not the one reached: both refusals carry true.
        seen.emplace_back(event.value("state_num", -1), event.value("type_bool", false));
    }
    // Uploads need not keep the order of the reports.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}, {99, false}}));
}

// True colour needs peer level 3. Below it the views are told and the switch stays off.
TEST_F(VideoSettingsTest, TrueColourWithoutThePeersFeatureOnlyTellsTheViews) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    setPeerLevels(2);
    EXPECT_CALL(view, onPeerNotSupported());
    presenter->openTrueColor(1, true);
    EXPECT_FALSE(presenter->getSessionScreen()->getOpenTrueColor());

    // With the feature and no capability list the switch is applied but not stored.
    setPeerLevels(3);
    presenter->openTrueColor(1, true);
    EXPECT_TRUE(presenter->getSessionScreen()->getOpenTrueColor());
    // The helper answers -100 here because nothing was written under this key, which tells an
    // untouched setting from a stored 0.
    EXPECT_EQ(setting("color_sampling_true_color"), -100);
}

} // namespace
} // namespace quillon::test
