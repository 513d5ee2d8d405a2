// The presenter's construction, view registry, timers, reset and teardown.
#include <QSignalSpy>

#include "presenter_fixture.h"
#include "xbase/string_table.h"

namespace quillon::test {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;

// Covers what the presenter does without a connected peer. Each test builds its own presenter,
// because construction itself is under test: it takes the device name, uses the host's texts and
// reads a registry value. Views are local mocks registered by address, so a test can remove one,
// or end the presenter, in the middle of a call and then check who was still told.
class PresenterTest : public PresenterFixture {};

TEST_F(PresenterTest, CloudDeviceNamesAreCutByWidthAndKeepSurrogatePairsWhole) {
    // Taken from the string table, so the expected texts hold whatever the suffix reads. It is
    // added after the cut and does not count towards the width.
    const std::u16string suffix = StringTable::getString(u"NEW_UI_CLOUD_DEVICE_APPRENCE_SUFFIX");
    struct Case {
        const char *label;
        std::u16string name;
        std::u16string shown;
    };
    const std::u16string chinese11 = u"一二三四五六七八九十百";
    const std::u16string ascii20 = u"abcdefghijklmnopqrst";
    // 19 ASCII characters leave one unit of width: the emoji (width 2) does not fit and is not split.
    const std::u16string emojiAtCut = u"abcdefghijklmnopqrs\U0001F600";
    // The limit is a width of 20, where a wide character counts 2 and an ASCII one 1. Eleven wide
    // characters make 22, so ten are kept and dots follow; 20 ASCII characters fit exactly and get
    // no dots; the 21st brings them.
    const Case cases[] = {
        {"11 wide characters", chinese11, chinese11.substr(0, 10) + u"..." + suffix},
        {"20 ASCII characters", ascii20, ascii20 + suffix},
        {"21 ASCII characters", ascii20 + u"u", ascii20 + u"..." + suffix},
        {"emoji at the cut", emojiAtCut, u"abcdefghijklmnopqrs..." + suffix},
        {"emoji inside", u"ab\U0001F600cd", u"ab\U0001F600cd" + suffix},
        {"empty", u"", suffix},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ControlPresenter::appendCloudDeviceSuffix(c.name), c.shown);
    }
}

TEST_F(PresenterTest, ConstructionNamesTheScreensThroughTheHost) {
    makePresenter(ControlPresenter::kCloudDevice, "\xE4\xB8\x80\xFF"); // a valid character, then a stray byte
    SessionScreenInfo super = screenRecord(1, 3840, 1080);
    super.super_screen_ = true;
    giveScreens({super});
    // The "T:" prefix shows that the text came through the host; without a host, further down, the
    // bare key comes back.
    EXPECT_EQ(presenter->getSessionScreen()->getScreenFriendlyName(1), u"T:title_bar_super_screen");
    EXPECT_EQ(presenter->getDeviceName(), "\xE4\xB8\x80\xFF") << "the stored name is left as given";

    // Without a host the texts are the string table's, and nothing fails.
    presenter.reset();
    app->setHostInterface(nullptr);
    makePresenter(1, "Desk");
    // The new presenter starts with no screens of its own, so they are given again.
    giveScreens({super});
    EXPECT_EQ(presenter->getSessionScreen()->getScreenFriendlyName(1), u"title_bar_super_screen");
    NiceView view;
    presenter->addControlView(&view);
    presenter->deleteControlView(&view, nullptr); // reports and tells no host
}

TEST_F(PresenterTest, OutputDebugLogIsOnOnlyForTheExactText) {
    struct Case {
        const char16_t *value; // null: no value
        bool on;
    };
    const Case cases[] = {{u"true", true}, {u"TRUE", false}, {u"1", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? xbase::utf16ToUtf8(c.value) : "absent");
        platform::registry::Key key;
        ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::LocalMachine,
                                                  u"SOFTWARE\\Kelvora\\QuillonLiteSetup", key),
                  0);
        if (c.value) {
            key.setString(u"output_debug_log", c.value);
        } else {
            // Needed because the key outlives each case: the value "1" from the case before would
            // still be there.
            key.deleteValue(u"output_debug_log");
        }
        // Set to the opposite of what is expected, so only the constructor can make the check
        // pass. For "TRUE" the flag starts on and must end off.
        app->setOutputDebugLog(!c.on);
        makePresenter();
        EXPECT_EQ(app->isOutputDebugLog(), c.on);
        presenter.reset();
    }
}

TEST_F(PresenterTest, RegistryKeepsOneEntryPerViewAndCountsTheLargestSize) {
    makePresenter();
    NiceView a, b, c;
    presenter->addControlView(&a);
    presenter->addControlView(&a);
    EXPECT_EQ(presenter->getViewCount(), 1);
    EXPECT_EQ(presenter->getVideoViewMaxCount(), 1);
    presenter->addControlView(&b);
    presenter->addControlView(&c);
    EXPECT_EQ(presenter->getVideoViewMaxCount(), 3);
    bool allClosed = true;
    presenter->deleteControlView(&b, &allClosed);
    EXPECT_FALSE(allClosed);
    // The maximum is a high-water mark: two views are left, but three were open at once.
    EXPECT_EQ(presenter->getVideoViewMaxCount(), 3);
    EXPECT_EQ(presenter->getControlViews(), (std::vector<IControlView *>{&a, &c})) << "registration order kept";

    // The first view that shows a screen answers for it.
    EXPECT_CALL(a, windowForScreen(4)).WillOnce(Return(nullptr));
    // A made-up handle that is only compared, never dereferenced. The first view answers null, so
    // the search has to go on to the next one.
    EXPECT_CALL(c, windowForScreen(4)).WillOnce(Return(reinterpret_cast<void *>(0x40)));
    EXPECT_EQ(presenter->getScreenHwnd(4), reinterpret_cast<void *>(0x40));
}

TEST_F(PresenterTest, LastViewClosingReportsAFailedConnectionAndSignalsLast) {
    DataReport::init("lite", false);
    makePresenter();
    NiceView a;
    QSignalSpy closed(presenter.get(), &ControlPresenter::sigAllViewClosed);
    presenter->addControlView(&a);
    // Starts as the opposite of the expected result, so the true below must have been written by
    // the call.
    bool allClosed = false;
    presenter->deleteControlView(&a, &allClosed);
    EXPECT_TRUE(allClosed);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(presenter->isUnderDestroy());
    EXPECT_EQ(namingHost.windowsGone, 1) << "a connection that never showed a frame";
    ASSERT_TRUE(sink.drainReports());
    const auto windows = waitCounting("event_connect_window");
    ASSERT_EQ(windows.size(), 1u);

    // A view that was never registered: the registry is empty, so the close runs again.
    NiceView stranger;
    EXPECT_CALL(stranger, windowHandle()).WillOnce(Return(nullptr));
    // The result follows from the registry being empty after the call, not from a view having been
    // removed, so the signal is sent a second time.
    presenter->deleteControlView(&stranger, &allClosed);
    EXPECT_TRUE(allClosed);
    EXPECT_EQ(closed.count(), 2);

    // A receiver may delete the presenter.
    presenter->addControlView(&a);
    // The lambda runs inside the emit and destroys the presenter there, so deleteControlView must
    // not touch a member after signalling. This is why the signal has to come last.
    QObject::connect(presenter.get(), &ControlPresenter::sigAllViewClosed, [this] { presenter.reset(); });
    // The result pointer may be null when the caller does not need the answer.
    presenter->deleteControlView(&a, nullptr);
    EXPECT_EQ(presenter, nullptr);
}

TEST_F(PresenterTest, BroadcastSkipsAViewThatLeftDuringIt) {
    makePresenter();
    NiceView first, second, third;
    presenter->addControlView(&first);
    presenter->addControlView(&second);
    presenter->addControlView(&third);
    // The first view closes the second one from its notice.
    EXPECT_CALL(first, viewNoticeC()).WillOnce(Invoke([&] { presenter->deleteControlView(&second, nullptr); }));
    // The second view was registered when the broadcast began, but a view that has left may
    // already be destroyed, so each one must be checked again before it is called.
    EXPECT_CALL(second, viewNoticeC()).Times(0);
    EXPECT_CALL(third, viewNoticeC()).Times(1);
    presenter->broadcastViewNoticeC();

    // A view closing itself ends nothing for the others.
    EXPECT_CALL(first, viewQueryA(9)).WillOnce(Invoke([&](int64_t) {
        // The view removes itself while it is being asked and answers false; the third must still
        // be asked, and its true becomes the result.
        presenter->deleteControlView(&first, nullptr);
        return false;
    }));
    EXPECT_CALL(third, viewQueryA(9)).WillOnce(Return(true));
    EXPECT_TRUE(presenter->anyViewQueryA(9));
    EXPECT_EQ(presenter->getControlViews(), (std::vector<IControlView *>{&third}));
}

TEST_F(PresenterTest, ConnectedClockCountsSecondsForTheViewsUntilStopped) {
    makePresenter();
    NiceView view;
    presenter->addControlView(&view);
    std::vector<int64_t> seconds;
    ON_CALL(view, setConnectedSeconds(_)).WillByDefault(Invoke([&](int64_t s) { seconds.push_back(s); }));
    presenter->startConnectClockTimer();
    ASSERT_TRUE(pumpFor([&] { return seconds.size() >= 3; }));
    // Only the first three are compared, since further ticks may arrive before the pump returns.
    EXPECT_EQ((std::vector<int64_t>(seconds.begin(), seconds.begin() + 3)), (std::vector<int64_t>{1, 2, 3}));
    presenter->stopConnectClockTimer();
    EXPECT_EQ(presenter->getConnectDuration(), 0);
    // Counted after the stop, so any growth during the wait below would be a tick from a timer
    // still running.
    const size_t after = seconds.size();
    pumpAWhile(30);
    EXPECT_EQ(seconds.size(), after);
}

TEST_F(PresenterTest, ResetOfAControlConnectionClearsScreensAndTheLimitsCache) {
    makePresenter(ControlPresenter::kCloudDevice);
    giveScreens({screenRecord(1, 1920, 1080)});
    presenter->getSessionScreen()->markScreenPendingRemove(1);
    presenter->destroy();
    ASSERT_TRUE(presenter->isUnderDestroy());

    // Channel 2 lifts only the under-destroy flag; the screens belong to the control connection,
    // channel 1, and stay until that one is reset.
    presenter->resetState(2);
    EXPECT_FALSE(presenter->isUnderDestroy());
    EXPECT_EQ(presenter->getSessionScreen()->getScreenInfos().size(), 1u) << "only the flag for other channels";

    presenter->resetState(1);
    EXPECT_TRUE(presenter->getSessionScreen()->getScreenInfos().empty());
    // The pending mark is kept by screen id, so one left behind would apply to screen 1 of the
    // next connection.
    EXPECT_FALSE(presenter->getSessionScreen()->isScreenPendingRemove(1));
}

} // namespace
} // namespace quillon::test
