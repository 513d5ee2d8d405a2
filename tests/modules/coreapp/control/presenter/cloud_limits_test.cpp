// The cloud-PC streaming limits: the limiter's cache and clamps, the limits
// applied to the presenter's settings, and the schedule query's answer.
#include <Poco/Delegate.h>

#include "presenter_fixture.h"

namespace quillon::test {
namespace {

using cloud_device::CloudDeviceLimitter;

// The two mappings undo each other only for qualities -1 to 3. Qualities 4 and 5 both become level
// 2, which comes back as 0, so a round trip loses them.
TEST(CloudLimits, ConversionsAndClamps) {
    const std::pair<int, int> toLimit[] = {{-1, 0}, {0, 2}, {1, 1}, {2, 3}, {3, 4}, {4, 2}, {5, 2}};
    for (const auto &[quality, level] : toLimit) {
        EXPECT_EQ(CloudDeviceLimitter::toLimitLevel(quality), level) << quality;
    }
    const std::pair<int, int> fromLimit[] = {{0, -1}, {1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {-3, 4}};
    for (const auto &[level, quality] : fromLimit) {
        EXPECT_EQ(CloudDeviceLimitter::fromLimitLevel(level), quality) << level;
    }
    // A rate above the list drops to its highest entry, a rate that is listed stays, and an empty
    // list means no limit.
    EXPECT_EQ(CloudDeviceLimitter::limitFrameRate(90, {60, 30}), 60);
    EXPECT_EQ(CloudDeviceLimitter::limitFrameRate(30, {60, 30}), 30);
    EXPECT_EQ(CloudDeviceLimitter::limitFrameRate(90, {}), 90);

    struct QualityCase {
        int level;
        std::vector<int32_t> allowed;
        int out;
    };
    // A listed level is kept and an empty list changes nothing. Level 3 with {4, 2} goes down to 2
    // although 4 is just as near; with nothing lower, as for 1 with {4, 3}, the closest higher
    // level is taken. The lists are unsorted on purpose of the cases, so order must not matter.
    const QualityCase qualities[] = {{3, {4, 2}, 2}, {3, {4}, 4},    {3, {}, 3},
                                     {3, {3}, 3},    {1, {4, 3}, 3}, {4, {1, 2, 0}, 2}};
    for (const QualityCase &c : qualities) {
        EXPECT_EQ(CloudDeviceLimitter::limitQualityLevel(c.level, c.allowed), c.out) << c.level;
    }

    // The first two have the same area, 921600, and differ only in shape, so the width of the
    // result tells which one was picked.
    ScreenRect small{0, 0, 1280, 720, 0, 0};
    ScreenRect tie{0, 0, 720, 1280, 0, 0};
    ScreenRect big{0, 0, 2560, 1440, 0, 0};
    ScreenRect empty{0, 0, 0, 0, 0, 0};
    // 1920 x 1080 is exactly 2073600, so the limit is inclusive, and a size that fits needs no
    // entry from the list.
    auto r = CloudDeviceLimitter::limitResolution(1920, 1080, 2073600, {big});
    EXPECT_TRUE(r.fits);
    r = CloudDeviceLimitter::limitResolution(2560, 1440, 2073600, {empty, big, small, tie});
    EXPECT_FALSE(r.fits);
    EXPECT_EQ(r.width, 1280) << "the first entry of the largest area that fits";
    // The empty rectangle has area 0, below the limit, yet it must not be chosen. With no usable
    // entry the width stays at 2560 and fits stays false.
    r = CloudDeviceLimitter::limitResolution(2560, 1440, 2073600, {empty, big});
    EXPECT_EQ(r.width, 2560);
    EXPECT_FALSE(r.fits);
}

class CloudLimitsTest : public PresenterFixture {
protected:
    static GetStreamingConfigurationResponse config(std::vector<int32_t> fps, std::vector<int32_t> qualities,
                                                    int defaultFps = 60, int defaultQuality = 5) {
        GetStreamingConfigurationResponse c;
        c.parsed = true;
        c.code = 0;
        c.httpStatusCode = 200;
        c.availableFpsList = std::move(fps);
        c.availableVideoQualityList = std::move(qualities);
        c.defaultFps = defaultFps;
        c.defaultVideoQuality = defaultQuality;
        return c;
    }
    // A connection to a device opened before, with automatic quality and the given rate.
    void openedDevice(int fps, int quality = 4) {
        // The settings are stored before restoreLastConfig so that it can pick them up, and the
        // screen record comes last. Quality 4 is the automatic one.
        makePresenter(ControlPresenter::kCloudDevice);
        store("open_before", true);
        store("frame_rate", fps);
        store("quality", quality);
        presenter->restoreLastConfig(1600, 900);
        giveScreens({screenRecord(1, 1920, 1080)});
    }

    struct Published {
        std::vector<GetStreamingConfigurationResponse> answers;
        // The response comes in by reference, so a copy is kept for checks made after the handler
        // has returned.
        void on(const void *, GetStreamingConfigurationResponse &c) { answers.push_back(c); }
    };
};

TEST_F(CloudLimitsTest, FrameRateIsClampedToTheListAndStored) {
    struct Case {
        int current;
        std::vector<int32_t> list;
        int fps;
    };
    // The unlimited rate survives because 144 is in its list; without that entry it would be a
    // rate to clamp like 90 in the first case.
    const Case cases[] = {
        {90, {60, 30}, 60},
        {30, {60, 30}, 30},
        {CloudDeviceLimitter::kUnlimitedFps, {144, 90, 60, 30}, CloudDeviceLimitter::kUnlimitedFps},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        openedDevice(c.current);
        presenter->applyStreamingConfiguration(config(c.list, {4, 3, 2}));
        EXPECT_EQ(presenter->getSessionScreen()->getFrameRate(), c.fps);
        EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), 4) << "automatic is left alone";
        EXPECT_EQ(setting("frame_rate"), c.fps);
        EXPECT_EQ(setting("quality"), 4);
        // Each round ends its presenter before openedDevice builds the next one.
        presenter.reset();
    }
}

TEST_F(CloudLimitsTest, QualityIsMovedIntoTheAllowedLevels) {
    struct Case {
        std::vector<int32_t> allowed;
        int quality;
    };
    // Stored quality 2 is level 3. With {4, 2} it moves to level 2, which is quality 0; with {4}
    // it moves up to level 4, which is quality 3.
    for (const Case &c : {Case{{4, 2}, 0}, Case{{4}, 3}}) {
        openedDevice(60, 2);
        presenter->applyStreamingConfiguration(config({60}, c.allowed));
        EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), c.quality);
        EXPECT_EQ(setting("quality"), c.quality);
        presenter.reset();
    }
}

TEST_F(CloudLimitsTest, FirstConnectionTakesTheDefaultsAndAnInvalidAnswerNothing) {
    makePresenter(ControlPresenter::kCloudDevice);
    presenter->restoreLastConfig(1600, 900);
    GetStreamingConfigurationResponse invalid = config({60}, {2}, 30, 3);
    // Code and HTTP status still say success, so the parsed flag alone has to be enough to reject
    // the answer. The device then still counts as not opened, and the next valid answer can set
    // the defaults.
    invalid.parsed = false;
    presenter->applyStreamingConfiguration(invalid);
    EXPECT_FALSE(presenter->isOpenedBefore());

    // The defaults arrive in the server's terms: rate 144 is stored as the unlimited value, and
    // level 3 becomes quality 2.
    presenter->applyStreamingConfiguration(config({144, 60}, {4, 3, 2}, 144, 3));
    EXPECT_TRUE(presenter->isOpenedBefore());
    EXPECT_EQ(presenter->getSessionScreen()->getFrameRate(), CloudDeviceLimitter::kUnlimitedFps);
    EXPECT_EQ(presenter->getSessionScreen()->getCurrentVideoQuality(), 2);
    EXPECT_EQ(setting("frame_rate"), CloudDeviceLimitter::kUnlimitedFps);
    EXPECT_EQ(setting("quality"), 2);
}

TEST_F(CloudLimitsTest, WithoutAScreenRecordTheStoredRateIsLimited) {
    makePresenter(ControlPresenter::kCloudDevice);
    store("open_before", true);
    // No screens are given in this test, so the clamp from 90 to 60 is checked in the stored
    // setting rather than on the session screen.
    store("frame_rate", 90);
    presenter->restoreLastConfig(1600, 900);
    presenter->applyStreamingConfiguration(config({60, 30}, {4, 3, 2}));
    EXPECT_EQ(setting("frame_rate"), 60);
}

TEST_F(CloudLimitsTest, SecondRequestIsAnsweredFromTheCacheAndAFailureIsCachedToo) {
    makePresenter(ControlPresenter::kCloudDevice);
    Published published;
    CloudDeviceLimitter &limiter = presenter->getLimiter();
    limiter.streamingConfigurationEvent += Poco::delegate(&published, &Published::on);

    streamingBody = R"({"code":0,"msg":"ok","data":{"available_fps_list":[60,30],"max_resolution_area":2073600}})";
    limiter.requestStreamingConfiguration(kDevice);
    ASSERT_TRUE(pumpFor([&] { return published.answers.size() == 1; }));
    EXPECT_TRUE(published.answers[0].parsed);
    EXPECT_EQ(published.answers[0].availableFpsList, (std::vector<int32_t>{60, 30}));
    // There is no pumping between this call and the check, so the second answer must be published
    // before the call returns.
    limiter.requestStreamingConfiguration(kDevice);
    EXPECT_EQ(published.answers.size(), 2u) << "answered at once";
    EXPECT_EQ(streamingRequests, 1);

    // The checks of the views apply the cached limits; unlimited is 144 in the list.
    EXPECT_TRUE(presenter->checkCloudDeviceFps(60));
    EXPECT_FALSE(presenter->checkCloudDeviceFps(90));
    EXPECT_TRUE(presenter->checkCloudDeviceResolution(1920, 1080));
    // 2560 x 1080 is 2764800, over the cached area of 2073600, while 1920 x 1080 just meets it.
    EXPECT_FALSE(presenter->checkCloudDeviceResolution(2560, 1080));
    EXPECT_FALSE(presenter->checkCloudDeviceQuality(-1)) << "0 is not in the default list";
    EXPECT_TRUE(presenter->checkCloudDeviceQuality(0)) << "level 2";

    // After the reset the next request goes to the server again, which brings streamingRequests to
    // 2. The repeat after the 404 leaves it there, although a fourth answer is published.
    presenter->resetState(1);
    streamingStatus = 404;
    streamingBody = R"({"code":404})";
    limiter.requestStreamingConfiguration(kDevice);
    ASSERT_TRUE(pumpFor([&] { return published.answers.size() == 3; }));
    EXPECT_FALSE(published.answers[2].parsed);
    limiter.requestStreamingConfiguration(kDevice);
    EXPECT_EQ(published.answers.size(), 4u);
    EXPECT_EQ(streamingRequests, 2);
    // The recorder is a local that dies before the fixture's presenter, so it has to be
    // unsubscribed here. Poco compares delegates by target and method, so a newly built one
    // removes the first.
    limiter.streamingConfigurationEvent -= Poco::delegate(&published, &Published::on);
}

TEST_F(CloudLimitsTest, ChecksPassForOtherDevicesAndUnlimitedWhenListed) {
    makePresenter(1);
    EXPECT_TRUE(presenter->checkCloudDeviceResolution(2560, 1080));
    // 13 is a rate that appears in none of the lists, so it passes only where no limit applies.
    EXPECT_TRUE(presenter->checkCloudDeviceFps(13));
    presenter.reset();

    makePresenter(ControlPresenter::kCloudDevice);
    EXPECT_TRUE(presenter->checkCloudDeviceFps(13)) << "no configuration yet";
    Published published;
    presenter->getLimiter().streamingConfigurationEvent += Poco::delegate(&published, &Published::on);
    streamingBody = R"({"code":0,"msg":"ok","data":{"available_fps_list":[144,60]}})";
    presenter->getLimiter().requestStreamingConfiguration(kDevice);
    ASSERT_TRUE(pumpFor([&] { return !published.answers.empty(); }));
    EXPECT_TRUE(presenter->checkCloudDeviceFps(CloudDeviceLimitter::kUnlimitedFps));
    EXPECT_TRUE(presenter->checkCloudDeviceFps(144));
    // 90 is below the highest listed rate and is still refused: the check asks for membership in
    // the list, not for a maximum.
    EXPECT_FALSE(presenter->checkCloudDeviceFps(90));
    presenter->getLimiter().streamingConfigurationEvent -= Poco::delegate(&published, &Published::on);
}

TEST_F(CloudLimitsTest, AnAnswerThatArrivesAfterThePresenterChangesNothing) {
    makePresenter(ControlPresenter::kCloudDevice);
    // The hold is set before the request, and the wait below shows that the server has received
    // it, so the presenter is certain to go while the answer is outstanding. The hold is released
    // before waitAllRequests, which would otherwise wait for an answer that is being held. The
    // test has no final expectation; it passes by getting through drain.
    holdStreaming = true;
    presenter->getLimiter().requestStreamingConfiguration(kDevice);
    ASSERT_TRUE(pumpFor([&] { return streamingRequests == 1; }));
    presenter.reset();
    holdStreaming = false;
    VrelBusinessFacade::waitAllRequests();
    drain(); // the posted answer finds its limiter gone
}

TEST_F(CloudLimitsTest, TheScheduleQueryAnswerArrivesOnTheGuiThread) {
    makePresenter(ControlPresenter::kCloudDevice);
    // The handler fills a plain vector without a lock while pumpFor reads it, which relies on the
    // answer being delivered on the pumping thread.
    struct Seen {
        std::vector<QueryScheduleShutdownConfigResponse> answers;
        void on(const void *, QueryScheduleShutdownConfigResponse &r) { answers.push_back(r); }
    } seen;
    ScheduleShutdown::ScheduleShutdownModel *model = presenter->getScheduleShutdown();
    model->queryEvent += Poco::delegate(&seen, &Seen::on);
    ScheduleShutdownRequest request;
    request.deviceId = "pc-1";
    model->queryScheduleShutdownConfig(request);
    ASSERT_TRUE(pumpFor([&] { return !seen.answers.empty(); }));
    EXPECT_EQ(seen.answers[0].code, 0);
    EXPECT_EQ(seen.answers[0].config.delay, 600u);
    EXPECT_TRUE(seen.answers[0].config.repeat);
    model->queryEvent -= Poco::delegate(&seen, &Seen::on);
}

} // namespace
} // namespace quillon::test
