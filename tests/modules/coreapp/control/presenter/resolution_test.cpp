// Resolution choice, frame rate, video mode and zoom.
#include <algorithm>

#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "presenter_fixture.h"

namespace quillon::test {
namespace {

using ::testing::_;

// Gives the tests a presenter with one view and one screen, number 1 of 2560 by 1440, against
// which the sizes below are compared.
class ResolutionTest : public PresenterFixture {
protected:
    void SetUp() override {
        PresenterFixture::SetUp();
        makePresenter();
        presenter->addControlView(&view);
        giveScreens({screenRecord(1, 2560, 1440)});
    }
    // The presenter is inherited and holds the address of `view`. Members of this class are
    // destroyed before those of the base, so without this reset the presenter would outlive its
    // view.
    void TearDown() override {
        presenter.reset();
        PresenterFixture::TearDown();
    }
    NiceView view;
};

// The requested width selects the kind: -1 gives kind 3 and the size of the screen, 0 gives kind 2
// and the window size passed last, and 1600 gives kind 4 with the size unchanged.
TEST_F(ResolutionTest, ChoiceKindsFollowTheRequestedWidth) {
    struct Case {
        int width, height;
        int kind;
        int outWidth, outHeight;
    };
    const Case cases[] = {
        {-1, -1, 3, 2560, 1440}, // the remote screen's own size
        {0, 0, 2, 1280, 720},    // the local window
        {1600, 900, 4, 1600, 900},
    };
    for (const Case &c : cases) {
        // Copies, because the call writes the chosen size back through both arguments and the
        // table is const.
        int w = c.width;
        int h = c.height;
        EXPECT_EQ(presenter->updateChooseResolution(1, w, h, 1280, 720), c.kind) << c.width;
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.outWidth, c.outHeight)) << c.width;
    }
}

// Kind 4 is passed in each case, so what is stored follows from the sizes alone: equal to the 1280
// by 720 window gives 0, equal to the screen gives -1, and 1600 by 900 is kept as it is.
TEST_F(ResolutionTest, AChosenSizeIsStoredByWhatItEquals) {
    struct Case {
        const char *label;
        ResolutionRequest request;
        int storedWidth, storedHeight;
    };
    const Case cases[] = {
        {"the local window", {1280, 720, 1280, 720}, 0, 0},
        {"the screen's own size", {2560, 1440, 2560, 1440}, -1, -1},
        {"anything else", {1600, 900, 1600, 900}, 1600, 900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Set before the change and verified after the drain, so that a notice missing in one case
        // is not made up for by the next.
        EXPECT_CALL(view, onRenderSizeChanged(1, c.request.pixel_width, c.request.pixel_height, c.request.width,
                                              c.request.height));
        presenter->changeResolutionEx(1, 4, c.request, 1280, 720, nullptr);
        drain(); // the views hear of it from a posted task
        ::testing::Mock::VerifyAndClearExpectations(&view);
        EXPECT_EQ(setting("resolutions_width"), c.storedWidth);
        EXPECT_EQ(setting("resolutions_height"), c.storedHeight);
    }

    // The posted notice is dropped when the presenter is gone.
    EXPECT_CALL(view, onRenderSizeChanged(_, _, _, _, _)).Times(0);
    presenter->changeResolutionEx(1, 4, {1600, 900, 1600, 900}, 1280, 720, nullptr);
    // The notice is still queued here; draining after the reset runs it without a presenter.
    presenter.reset();
    drain();
}

TEST_F(ResolutionTest, ARefusedSizeOnlyShowsTheTip) {
    // A marker: had the refused 1000 by 1000 been stored, the setting would no longer read 7.
    store("resolutions_width", 7);
    EXPECT_CALL(view, showResolutionTip(1, 1, _));
    presenter->changeResolution(1, {1000, 1000, 1000, 1000}, 1280, 720);
    EXPECT_EQ(setting("resolutions_width"), 7);

    EXPECT_CALL(view, showResolutionTip(0, 3, _));
    presenter->showEmptyResolutionTip(3);
}

// With a recommended scale of 100, choosing 100 is reported as "auto" and choosing 125 as "125%".
TEST_F(ResolutionTest, ZoomReportsAutoForTheRecommendedScale) {
    DataReport::init("lite", false);
    SessionScreenInfo s = screenRecord(1, 2560, 1440);
    s.dpi.recommend_dpi = 100;
    giveScreens({s});
    presenter->changeDpiScale(1, 100, nullptr);
    presenter->changeDpiScale(1, 125, nullptr);
    ASSERT_TRUE(sink.drainReports());
    waitCounting("click_video_menu_zoom");
    // Waits for two events of this name, since the reports of the two changes may arrive apart.
    report_test::waitFor([&] { return countingEvents("click_video_menu_zoom").size() >= 2; });
    std::vector<std::string> texts;
    for (const auto &event : countingEvents("click_video_menu_zoom")) {
        texts.push_back(event.value("type_string", ""));
    }
    std::sort(texts.begin(), texts.end()); // uploads need not keep the order of the reports
    EXPECT_EQ(texts, (std::vector<std::string>{"125%", "auto"}));
}

// Reading the current mode first lets the test ask for the same mode, which must stay silent, and
// then for one that surely differs.
TEST_F(ResolutionTest, AVideoModeChangeTellsTheViewsAndReachesTheBusinessBatch) {
    const int mode = presenter->getSessionScreen()->getCurrentVideoMode();
    EXPECT_CALL(view, onVideoModeChanged()).Times(0);
    presenter->changeVideoMode(mode);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    EXPECT_CALL(view, onVideoModeChanged()).Times(1);
    presenter->changeVideoMode(mode + 1);
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoMode(), mode + 1);
    // The report waits in a queue, so it is flushed before the events are read.
    VrelBusinessEntry::instance()->flushReportQueue(true);
    const std::vector<std::string> events = businessEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "video_mode|mode=" + std::to_string(mode + 1) + ","), 1);
    // Counts by prefix, whatever the mode, so a report from the first, unchanged call would make
    // this 2.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string &e) { return e.rfind("video_mode|", 0) == 0; }),
              1)
        << "the unchanged mode reported nothing";

    // Setting the mode quietly tells nobody.
    EXPECT_CALL(view, onVideoModeChanged()).Times(0);
    // The mode is mode + 1 by now, so this is a real change and the silence is not due to equal
    // values.
    presenter->setCurrentVideoMode(mode);
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoMode(), mode);
}

// The same two screens are sent twice: without multi-screen support only screen 1 reaches the
// view, with it both do.
TEST_F(ResolutionTest, ViewsGetTheResolutionOfEveryScreenOnlyWithMultiScreenSupport) {
    giveScreens({screenRecord(1, 2560, 1440), screenRecord(2, 1920, 1080, false)});
    presenter->getSessionObject()->setDevicePlatform(1);
    namingHost.multiScreen = false;
    EXPECT_CALL(view, setViewResolution(1, _)).Times(1);
    EXPECT_CALL(view, setViewResolution(2, _)).Times(0);
    presenter->updateViewResolution();
    ::testing::Mock::VerifyAndClearExpectations(&view);

    namingHost.multiScreen = true;
    EXPECT_CALL(view, setViewResolution(1, _)).Times(1);
    EXPECT_CALL(view, setViewResolution(2, _)).Times(1);
    presenter->updateViewResolution();
}

} // namespace
} // namespace quillon::test
