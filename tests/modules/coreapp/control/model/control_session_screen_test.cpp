/*
 * Checks the screen model of a control session by handing it lists of screens and reading the
 * answers back. Small helpers build the screen records, while a fixture supplies the model, a
 * settable clock, a presenter that maps screen ids to windows, and a session that records
 * requests. The model reaches the session and the windows through the presenter, so a test that
 * expects a restart, a stop or a display's rate has to set the presenter first. Names and active
 * flags carry over from one list to the next, which makes the order of calls part of what is
 * tested.
 */
#include "modules/coreapp/control/model/control_session_screen.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/coreapp/common/localconfig.h"
#include "support/fake_system.h"
#include "support/log_capture.h"

namespace {

// Keeps the ids in call order, so a test can check which screens were asked for, in what order and
// how often.
class RecordingSession : public IScreenVideoControl {
public:
    void stopScreenVideoRender(int screenId) override { stopped.push_back(screenId); }
    void sendRestartCapture(int screenId) override { restarted.push_back(screenId); }
    std::vector<int> stopped;
    std::vector<int> restarted;
};

// Starts with no session and no windows. Tests fill in what they need and use the empty state to
// reach the model's failure branches.
class TestPresenter : public IScreenModelPresenter {
public:
    platform::NativeWindow getScreenHwnd(int screenId) override {
        // Counted before the lookup, so a query for a screen without a window counts too and a
        // test can prove that the model did not ask.
        ++hwndQueries;
        auto it = windows.find(screenId);
        return it == windows.end() ? nullptr : it->second;
    }
    IScreenVideoControl *getSession() override { return session; }
    std::string getDeviceId() const override { return "dev-42"; }

    std::map<int, platform::NativeWindow> windows;
    IScreenVideoControl *session = nullptr;
    int hwndQueries = 0;
};

// The third and fourth numbers of the resolution come back from getScreenSize and the last two
// from getScreenPixelSize. They differ, 1920x1080 against 3840x2160, so mixing up the two sizes
// fails a test.
SessionScreenInfo physical(int id, const std::u16string &name = u"", int fps = 60) {
    SessionScreenInfo s;
    s.id = id;
    s.fps = fps;
    s.dpi.device_friendly_name = name;
    s.current_resolution = {0, 0, 1920, 1080, 3840, 2160};
    return s;
}

// The name stands for what the peer sent. It shows up in a result when the model gave the display
// no name of its own.
SessionScreenInfo virtualDisplay(int id, bool primary = false) {
    SessionScreenInfo s = physical(id, u"VDD by peer");
    s.virtual_display_ = true;
    s.is_primary = primary;
    return s;
}

ConnectionScreenInfo list(std::vector<SessionScreenInfo> screens) {
    ConnectionScreenInfo info;
    info.screens = std::move(screens);
    return info;
}

class ScreenModelTest : public ::testing::Test {
protected:
    // The last argument is the model's clock. It reads nowMs again at each call, so adding to
    // nowMs is how a test lets time pass.
    ControlSessionScreen model{u"Super", u"Virtual", u"Screen", u"%d. %s", u"My PC", 1, [this] { return nowMs; }};
    TestPresenter presenter;
    RecordingSession session;
    int64_t nowMs = 1000000;

    std::vector<std::u16string> names() const {
        std::vector<std::u16string> out;
        for (const SessionScreenInfo &s : model.getScreenInfos()) {
            out.push_back(s.dpi.device_friendly_name);
        }
        return out;
    }
};

TEST_F(ScreenModelTest, LookupsAnswerDefaultsForUnknownIds) {
    SessionScreenInfo first = physical(7, u"A", 75);
    // The values set here differ from the answers for an unknown id further down: not builtin
    // against builtin, 75 fps against 60. A lookup that fell back to its default would therefore
    // be noticed.
    first.builtin = false;
    first.dpi.cur_dpi = 150;
    first.init_resolution = {0, 0, 800, 600, 800, 600};
    first.resolutions = {{0, 0, 1024, 768, 1024, 768}};
    SessionScreenInfo duplicate = physical(7, u"B", 30);
    model.setScreenInfos(list({first, physical(8), duplicate, physical(9)}));

    // The list holds 7, 8, 7, 9. The repeated id keeps its own slot, so 9 sits at index 3 and not
    // 2.
    EXPECT_EQ(model.getScreenIndex(9), 3);
    EXPECT_EQ(model.getScreenFps(7), 75); // the first record with the id
    // Next and previous wrap around: after 9, the last entry, comes 7, and before the first 7
    // comes 9. The step from 8 lands on the second record with id 7.
    EXPECT_EQ(model.getNextScreenId(9), 7);
    EXPECT_EQ(model.getPrevScreenId(7), 9);
    EXPECT_EQ(model.getNextScreenId(8), 7);
    EXPECT_EQ(model.getScreenSize(7), std::make_pair(1920, 1080));
    EXPECT_EQ(model.getScreenPixelSize(7), std::make_pair(3840, 2160));
    EXPECT_EQ(model.getScreenInitResolution(7).width, 800);
    EXPECT_EQ(model.getScreenResolutions(7).size(), 1u);
    EXPECT_FALSE(model.isBuiltinScreen(7));
    EXPECT_EQ(model.getScreenDpiInfo(7).cur_dpi, 150);
    model.setScreenSize(1280, 720, 7);
    EXPECT_EQ(model.getScreenSize(7), std::make_pair(1280, 720));
    model.setScreenFriendlyName(8, u"Renamed");
    EXPECT_EQ(model.getScreenFriendlyName(8), u"Renamed");

    // The preset id shows that a failed lookup returns false and leaves the caller's record as it
    // was.
    SessionScreenInfo out;
    out.id = 99;
    EXPECT_FALSE(model.getScreenInfo(5, out));
    EXPECT_EQ(out.id, 99);
    // An unknown id gets neutral answers instead of an error: index and neighbours -1, size 0x0,
    // 60 fps, a recommended dpi of 100 and builtin true. Callers that must tell an unknown screen
    // from a known one can use getScreenInfo or the index.
    EXPECT_EQ(model.getScreenIndex(5), -1);
    EXPECT_EQ(model.getNextScreenId(5), -1);
    EXPECT_EQ(model.getPrevScreenId(5), -1);
    EXPECT_EQ(model.getScreenSize(5), std::make_pair(0, 0));
    EXPECT_TRUE(model.getScreenResolutions(5).empty());
    EXPECT_EQ(model.getScreenFps(5), 60);
    EXPECT_EQ(model.getScreenDpiInfo(5).recommend_dpi, 100);
    EXPECT_TRUE(model.getScreenFriendlyName(5).empty());
    EXPECT_TRUE(model.isBuiltinScreen(5));
    EXPECT_FALSE(model.isScreenActive(5));
    EXPECT_FALSE(model.isSuperScreen(5));
    EXPECT_FALSE(model.isVirtualDisplay(5));
    model.setScreenSize(1, 1, 5);               // nothing to change, nothing fails
    EXPECT_EQ(model.getScreenHwnd(7), nullptr); // no presenter
}

TEST_F(ScreenModelTest, ScreensAreNamedByKind) {
    SessionScreenInfo super = physical(4, u"whatever");
    super.super_screen_ = true;
    // Physical and virtual screens are counted separately, and the super screen uses no number. LG
    // is sixth in the list but the third physical screen, hence "3. LG". A physical screen without
    // a name gets the title and its number, and the name sent for the super screen is replaced.
    model.setScreenInfos(list(
        {physical(1), physical(2, u"DELL U2720"), virtualDisplay(3), super, virtualDisplay(5), physical(6, u"LG")}));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Screen 1", u"2. DELL U2720", u"Virtual 1", u"Super", u"Virtual 2",
                                                    u"3. LG"}));

    // A cloud PC's primary virtual display carries the device's name.
    ControlSessionScreen cloud(u"Super", u"Virtual", u"Screen", u"%d. %s", u"My PC", 4);
    // The primary display takes no number when it gets the device's name, so the other one becomes
    // "Virtual 1" and not "Virtual 2".
    cloud.setScreenInfos(list({virtualDisplay(1, true), virtualDisplay(2)}));
    EXPECT_EQ(cloud.getScreenFriendlyName(1), u"My PC");
    EXPECT_EQ(cloud.getScreenFriendlyName(2), u"Virtual 1");
}

TEST_F(ScreenModelTest, VirtualDisplaysKeepTheirNamesAndNewOnesTakeFreeNumbers) {
    struct Case {
        const char *name;
        std::vector<SessionScreenInfo> second;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        {"second display gone", {virtualDisplay(10), virtualDisplay(30)}, {u"Virtual 1", u"Virtual 2"}},
        {"second display stays",
         {virtualDisplay(10), virtualDisplay(20), virtualDisplay(30)},
         {u"Virtual 1", u"Virtual 2", u"Virtual 3"}},
        // Each new display of one update gets its own number.
        {"two new displays",
         {virtualDisplay(10), virtualDisplay(30), virtualDisplay(40)},
         {u"Virtual 1", u"Virtual 2", u"Virtual 3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, because names remembered from an earlier case would change
        // which numbers are free.
        ControlSessionScreen screens(u"Super", u"Virtual", u"Screen", u"%d. %s", u"My PC", 1);
        // This names display 10 "Virtual 1" and display 20 "Virtual 2". When 20 is missing from
        // the second list its number is free again and 30 takes it; when 20 stays, 30 has to take
        // 3.
        screens.setScreenInfos(list({virtualDisplay(10), virtualDisplay(20)}));
        screens.setScreenInfos(list(c.second));
        std::vector<std::u16string> got;
        for (const SessionScreenInfo &s : screens.getScreenInfos()) {
            got.push_back(s.dpi.device_friendly_name);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Once 1 to 3 are taken, a new display keeps the name the peer sent.
TEST_F(ScreenModelTest, NewVirtualDisplaysKeepThePeersNameWhenNumbersRunOut) {
    model.setScreenInfos(list({virtualDisplay(10), virtualDisplay(20), virtualDisplay(40)}));
    // Display 40 was given "Virtual 3" by the first list. The rename frees that number, so 30
    // takes it in the next list while 40 keeps "Virtual 4". Display 50 then finds 1 to 3 in use.
    model.setScreenFriendlyName(40, u"Virtual 4");
    model.setScreenInfos(list({virtualDisplay(10), virtualDisplay(20), virtualDisplay(30), virtualDisplay(40)}));
    model.setScreenInfos(
        list({virtualDisplay(10), virtualDisplay(20), virtualDisplay(30), virtualDisplay(40), virtualDisplay(50)}));
    EXPECT_EQ(names(),
              (std::vector<std::u16string>{u"Virtual 1", u"Virtual 2", u"Virtual 3", u"Virtual 4", u"VDD by peer"}));
}

TEST_F(ScreenModelTest, OldNamesWithoutANumberTakeNone) {
    model.setScreenInfos(list({virtualDisplay(1), virtualDisplay(2)}));
    model.setScreenFriendlyName(1, u"Virtual x"); // text that is no number
    model.setScreenFriendlyName(2, u"Virtual");   // nothing after the title
    // Both renamed displays keep their names, since these begin with the title, but they reserve
    // no number. Display 3 can therefore have number 1.
    model.setScreenInfos(list({virtualDisplay(1), virtualDisplay(2), virtualDisplay(3)}));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Virtual x", u"Virtual", u"Virtual 1"}));

    // An old name without the title is not remembered: the counter names everything.
    model.setScreenFriendlyName(1, u"Elsewhere");
    model.setScreenFriendlyName(2, u"Other");
    model.setScreenFriendlyName(3, u"Third");
    // Numbers now follow the position among the virtual displays, so "Elsewhere" becomes "Virtual
    // 1" and "Third" becomes "Virtual 2", although both were set by hand.
    model.setScreenInfos(list({virtualDisplay(1), virtualDisplay(3)}));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Virtual 1", u"Virtual 2"}));
}

TEST_F(ScreenModelTest, FormatFillsNumberAndName) {
    struct Case {
        std::u16string format;
        std::u16string expected;
    } cases[] = {{u"%d. %s", u"2. LG"},
                 {u"Display %d (%ls)", u"Display 2 (LG)"},
                 {u"100%% %s", u"100% LG"},
                 {u"%x %s %", u"%x LG %"}};
    // Both %s and %ls take the name, and %% yields one percent sign. An unknown specifier such as
    // %x and a lone % at the end are copied as they stand and use up no argument, so the %s after
    // %x still gets "LG".
    for (const Case &c : cases) {
        EXPECT_EQ(ControlSessionScreen::formatScreenName(c.format, 2, u"LG"), c.expected);
    }
}

// A screen that is switched off keeps its capture for a grace of 4000 ms. Once
// updateInactiveStream has reported it as stopped, switching it on again asks the session for a
// restart; before that, the running capture is reused.
TEST_F(ScreenModelTest, CaptureRestartsOnlyAfterTheGrace) {
    model.setControlPresenter(&presenter);
    presenter.session = &session;
    model.setScreenInfos(list({physical(1), physical(2)}));

    model.setScreenActive(1, true); // never captured: restart
    EXPECT_EQ(session.restarted, (std::vector<int>{1}));
    model.setScreenActive(1, false);
    nowMs += 3000;
    std::vector<int> stopped;
    model.updateInactiveStream(stopped);
    EXPECT_TRUE(stopped.empty());
    model.setScreenActive(1, true); // within the grace: capture kept
    EXPECT_EQ(session.restarted.size(), 1u);

    // The grace starts anew here, at 1,003,000. The check at 1,007,000 is exactly 4000 ms later
    // and reports nothing, while the one at 1,008,000 reports screen 1. Had the time of the first
    // switch-off been kept, the earlier check would already have reported it.
    model.setScreenActive(1, false);
    nowMs += 4000;
    model.updateInactiveStream(stopped);
    EXPECT_TRUE(stopped.empty()); // exactly 4 s is not more than 4 s
    nowMs += 1000;
    model.updateInactiveStream(stopped);
    EXPECT_EQ(stopped, (std::vector<int>{1}));
    // The vector still holds screen 1 from the call before. Finding it empty shows that the method
    // replaces the contents instead of appending, and that a stop is reported once.
    model.updateInactiveStream(stopped);
    EXPECT_TRUE(stopped.empty());
    model.setScreenActive(1, true);
    EXPECT_EQ(session.restarted, (std::vector<int>{1, 1}));
    model.setScreenActive(1, true); // already active
    EXPECT_EQ(session.restarted.size(), 2u);

    // Switching off a screen that was not on notes no time.
    model.setScreenActive(2, false);
    nowMs += 10000;
    model.updateInactiveStream(stopped);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(model.getActiveScreens(), (std::vector<int>{1}));

    // A new list keeps the flags of the screens it repeats.
    model.setScreenInfos(list({physical(2), physical(1)}));
    EXPECT_TRUE(model.isScreenActive(1));
    EXPECT_FALSE(model.isScreenActive(2));
}

TEST_F(ScreenModelTest, ResetStopsActiveRendersOnlyWithPresenterAndSession) {
    model.setScreenInfos(list({physical(1), physical(2), physical(3)}));
    model.markScreenPendingRemove(3);
    // Without a presenter there is no session to ask for a restart, yet the screen is still marked
    // active. The reset below relies on that.
    model.setScreenActive(1, true);
    model.setScreenActive(2, true);

    // Has to exist before the first reset, so that the errors it logs are captured.
    quillon::test::LogCapture log;
    // With the presenter or the session missing, a reset logs an error and changes nothing: the
    // active flags and the pending mark on screen 3 both survive.
    model.resetScreenInfos(); // no presenter
    EXPECT_TRUE(log.has("error", "pControlPresenter_ is nullptr"));
    EXPECT_EQ(model.getActiveScreens(), (std::vector<int>{1, 2}));
    model.setControlPresenter(&presenter);
    model.resetScreenInfos(); // no session
    EXPECT_TRUE(log.has("error", "session is nullptr"));
    EXPECT_EQ(model.getActiveScreens().size(), 2u);
    EXPECT_TRUE(model.isScreenPendingRemove(3));

    presenter.session = &session;
    model.resetScreenInfos();
    // Screen 3 was pending but not active, so no stop is sent for it.
    EXPECT_EQ(session.stopped, (std::vector<int>{1, 2}));
    EXPECT_TRUE(model.getActiveScreens().empty());
    EXPECT_FALSE(model.isScreenPendingRemove(3));
    // A reset clears the active flags and pending marks but keeps the list of screens;
    // clearScreenInfos is what empties the list.
    EXPECT_EQ(model.getScreenInfos().size(), 3u);
    model.setScreenActive(1, true); // capture was stopped: restart
    EXPECT_EQ(session.restarted, (std::vector<int>{1}));

    model.markScreenPendingRemove(5);
    // Returns how many marks were removed, so the second call gives 0. Screen 5 is not in the
    // list, which shows that a mark needs no known screen.
    EXPECT_EQ(model.clearScreenPendingRemove(5), 1);
    EXPECT_EQ(model.clearScreenPendingRemove(5), 0);
    model.markScreenPendingRemove(6);
    model.clearAllPendingRemoveScreens();
    EXPECT_FALSE(model.isScreenPendingRemove(6));
    model.clearScreenInfos();
    EXPECT_TRUE(model.getScreenInfos().empty());
}

TEST_F(ScreenModelTest, RecommendedRatesFollowTheWindowsDisplay) {
    quillon::test::FakeDisplays displays;
    struct Case {
        const char *name;
        uint32_t refresh;
        int peerFps;
        bool modeReadable;
        bool placed;
        int expected;
    };
    // The expected rates are 30, 60 or 165. Where the display's mode can be read, they match the
    // highest of these that exceeds neither the refresh rate nor the peer's fps, with 30 as the
    // floor: 144 Hz and 144 fps give 60, 24 Hz gives 30. An unreadable mode or a window on no
    // display still gives a usable rate, 60 here.
    const Case cases[] = {
        {"240 Hz, 240 fps", 240, 240, true, true, 165},
        {"144 Hz, 144 fps", 144, 144, true, true, 60},
        {"24 Hz", 24, 60, true, true, 30},
        {"peer fps 0", 144, 0, true, true, 30},
        {"60 Hz, 165 fps", 60, 165, true, true, 60},
        {"165 Hz, 165 fps", 165, 165, true, true, 165},
        {"mode unreadable", 144, 144, false, true, 60},
        {"window on no display", 144, 144, true, false, 60},
    };
    model.setControlPresenter(&presenter);
    // The address of this int serves as the window handle. The presenter and the fake displays
    // must be given the same pointer, or the model finds no display for the window.
    int windowObject = 0;
    presenter.windows[1] = &windowObject;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        displays.list.clear();
        // A slower display comes first, at index 0, while the window is placed on index 1. A model
        // that took the first display would answer 30 for the 240 Hz row.
        displays.add(u"Other", 30);
        displays.add(u"Mine", c.refresh, true, c.modeReadable);
        displays.placeWindow(&windowObject, c.placed ? 1 : -1);
        model.setScreenInfos(list({physical(1, u"", c.peerFps)}));
        EXPECT_EQ(model.getRecommendVideoFrameRate(1), c.expected);
    }
    // No window for the screen.
    quillon::test::LogCapture log;
    EXPECT_EQ(model.getRecommendVideoFrameRate(2), 0);
    EXPECT_TRUE(log.has("error", "getScreenHwnd failed, hwnd is nullptr"));
}

TEST_F(ScreenModelTest, FrameRateAsksTheDisplayOnlyWhenUnset) {
    quillon::test::FakeDisplays displays;
    displays.add(u"Mine", 240);
    int windowObject = 0;
    displays.placeWindow(&windowObject, 0);
    model.setControlPresenter(&presenter);
    presenter.windows[1] = &windowObject;
    model.setScreenInfos(list({physical(1, u"", 240)}));

    // No rate has been set yet, and the model answers 60 without asking for the window, as the
    // query count shows.
    EXPECT_EQ(model.getScreenFrameRate(1), 60);
    EXPECT_EQ(presenter.hwndQueries, 0);
    // Zero means unset: the rate now comes from the display, and 240 Hz with 240 fps gives 165. A
    // set rate, even the largest int below, is returned without a cap.
    model.setFrameRate(0);
    EXPECT_EQ(model.getScreenFrameRate(1), 165);
    quillon::test::LogCapture log;
    EXPECT_EQ(model.getScreenFrameRate(2), 0);
    EXPECT_TRUE(log.has("info", "recommend_frame_rate is 0, use default frame rate"));
    model.setFrameRate(2147483647);
    EXPECT_EQ(model.getScreenFrameRate(1), 2147483647);
}

TEST_F(ScreenModelTest, RenderConfiguration) {
    SessionScreenInfo s = physical(1);
    s.dpi.cur_dpi = 125;
    model.setScreenInfos(list({s}));
    // These three numbers come back below as the resolution type and the maximum width and height.
    model.setNegotiationParam(1, 3840, 2160);

    struct Case {
        const char *name;
        int id;
        bool withDpi;
        int width, height, pixelWidth, pixelHeight, dpi;
    };
    // Id -2 addresses all screens, so no single size applies: width and height are -1 and the dpi
    // stays 0 even when asked for. An unknown id instead gets the lookup defaults, size 0 and dpi
    // 100.
    const Case cases[] = {
        {"known screen with dpi", 1, true, 1920, 1080, 3840, 2160, 125},
        {"known screen without dpi", 1, false, 1920, 1080, 3840, 2160, 0},
        {"every screen", -2, true, -1, -1, 0, 0, 0},
        {"unknown screen", 9, true, 0, 0, 0, 0, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VideoRenderConfig config = model.getVideoRenderConfig(c.id, c.withDpi);
        EXPECT_EQ(config.screen_id, c.id);
        EXPECT_EQ(config.fps, 60);
        EXPECT_EQ(config.width, c.width);
        EXPECT_EQ(config.height, c.height);
        EXPECT_EQ(config.pixel_width, c.pixelWidth);
        EXPECT_EQ(config.pixel_height, c.pixelHeight);
        EXPECT_EQ(config.dpi, c.dpi);
        EXPECT_EQ(config.quality, 4);
        EXPECT_EQ(config.custom_bitrate, 0);
        EXPECT_EQ(config.chroma, 1);
        EXPECT_EQ(config.codec, 1);
        EXPECT_EQ(config.max_width, 3840);
        EXPECT_EQ(config.max_height, 2160);
        EXPECT_EQ(config.resolution_type, 1);
    }

    // The fast level becomes a custom bit rate of 1 Mbit/s, for good.
    model.setCurrentVideoQuality(1, 3);
    model.setOpenTrueColor(true);
    model.setOpenHDR(true);
    model.setCaptureCursor(true);
    VideoRenderConfig config = model.getVideoRenderConfig(1, true);
    EXPECT_EQ(config.quality, 5);
    EXPECT_EQ(config.custom_bitrate, 1000000);
    EXPECT_EQ(config.auto_quality, 3);
    EXPECT_EQ(config.chroma, 3);
    EXPECT_TRUE(config.hdr);
    EXPECT_TRUE(config.cursor_capture);
    int autoQuality = 0;
    EXPECT_EQ(model.getCurrentVideoQuality(&autoQuality), 5);
    EXPECT_EQ(autoQuality, 3);
    EXPECT_EQ(model.customBitrate(), 1000000);
    EXPECT_EQ(model.getVideoRenderConfig(1, true).quality, 5);

    // A custom bit rate is kept only with quality 5; -1 keeps the automatic level.
    model.setCurrentVideoQualityBitrate(2, 500);
    EXPECT_EQ(model.getCustomBitrate(), 1000000);
    EXPECT_EQ(model.getVideoRenderConfig(1, true).custom_bitrate, 0);
    model.setCurrentVideoQualityBitrate(5, 8000000);
    EXPECT_EQ(model.getVideoRenderConfig(1, true).custom_bitrate, 8000000);
    model.setCurrentVideoQuality(4, -1);
    EXPECT_EQ(model.autoVideoQuality(), 3);
}

TEST(ScreenModelQuality, LocalScaleOnTheWire) {
    // Local levels 2 to 5 move up by one, because 2 on the wire is the answer for a value outside
    // 1 to 5, as the rows for 0, 9 and -1 show.
    const std::pair<int, int> table[] = {{1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {0, 2}, {9, 2}, {-1, 2}};
    for (const auto &row : table) {
        EXPECT_EQ(toPbVideoQuality(row.first), row.second) << row.first;
    }
}

TEST(ScreenModelVideoMode, TheDeviceSettingIsReadOnce) {
    // The local configuration is shared by the whole process. It is reset here and again at the
    // end, so that settings do not pass between tests.
    Common::LocalConfig::resetForTesting();
    Common::LocalConfig::setUserIdSource([] { return std::string("u1"); });
    Common::LocalConfig::instance()->setLocalSetting("dev-42", "adaptmode", 3, true);
    TestPresenter presenter;

    ControlSessionScreen early(u"S", u"V", u"N", u"%d %s", u"D", 1);
    early.setControlPresenter(&presenter);
    early.setCurrentVideoMode(2); // before the first read: replaced by the setting
    EXPECT_EQ(early.getCurrentVideoMode(), 3);
    early.setCurrentVideoMode(2); // afterwards: kept
    // Changing the stored setting after the first read proves that it is not consulted again: the
    // answer stays 2 and does not become 0.
    Common::LocalConfig::instance()->setLocalSetting("dev-42", "adaptmode", 0, true);
    EXPECT_EQ(early.getCurrentVideoMode(), 2);

    ControlSessionScreen unset(u"S", u"V", u"N", u"%d %s", u"D", 1);
    // Overrides just the device id. Nothing is stored for "dev-none", so the mode falls back to 1.
    struct Elsewhere : TestPresenter {
        std::string getDeviceId() const override { return "dev-none"; }
    } elsewhere;
    unset.setControlPresenter(&elsewhere);
    EXPECT_EQ(unset.getCurrentVideoMode(), 1);

    Common::LocalConfig::setUserIdSource(nullptr);
    Common::LocalConfig::resetForTesting();
}

} // namespace
