// The presenter's handlers of the session's events.
#include <algorithm>
#include <thread>

#include "connected_presenter.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "reacting_view.h"
#include "support/fake_audio_endpoints.h"

namespace quillon::test {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

// Raises events by hand on the session and checks what the presenter makes of them: calls on views
// or the main window, log lines, reports and stored state. SetUp builds the presenter, and a test
// adds views on the stack that it removes before they go out of scope. The table from eventRows
// serves two tests, one for delivery and for silence after destroy, the other for windows that
// close in the middle of a call. The remaining tests take single handlers through their limits and
// bad input. Where a handler may finish later, the test drains or pumps the queue before it looks.
class PresenterEventsTest : public ConnectedPresenterFixture {
protected:
    // The clock is set before the presenter is built, so a reading taken during construction gives
    // 1000000 and not 0.
    void SetUp() override {
        ConnectedPresenterFixture::SetUp();
        clockNow = 1000000;
        makeEventsPresenter();
    }

    // Also used to get a fresh presenter for each run of the closing test. The assignment builds
    // the new presenter before it destroys the old one, so for a moment both exist.
    void makeEventsPresenter() {
        ControlPresenterEnvironment environment = testEnvironment();
        // With no delay a resolution refresh does not keep a test waiting on a timer.
        environment.resolutionRefreshDelayMs = 0;
        environment.clockMs = [this] { return clockNow; };
        presenter = std::make_unique<ControlPresenter>(kDevice, 1, "Desk", environment);
    }

    // The reference belongs to the current presenter, so it must not be kept across a reset or
    // replacement of that presenter.
    ControlConnectionSession &s() { return *presenter->getSessionObject(); }

    int64_t clockNow = 0;
    FakeAudioEndpoints endpoints;
};

// One row per subscription: raising the event reaches the view's operation.
struct EventRow {
    const char *name;
    // Called before raise, to set what the view should hear. Rows that lead to no view call leave
    // it empty.
    std::function<void(MockControlView &)> expect;
    // Takes the presenter as an argument and captures nothing, so the same row can be replayed on
    // a new presenter or on one that has been destroyed.
    std::function<void(ControlPresenter &)> raise;
};

// Rows matching any argument check delivery alone; the others also check how the payload is
// translated. A row with an empty expectation still has a use: its handler runs once, and after
// destroy it must stay silent. The delivery test asserts the number of rows, so a new one changes
// that number too.
std::vector<EventRow> eventRows() {
    std::vector<EventRow> rows;
    rows.push_back({"screen list", [](MockControlView &v) { EXPECT_CALL(v, setMultiScreenEnabled(true)); },
                    [](ControlPresenter &p) {
                        ConnectionScreenInfo info;
                        SessionScreenInfo screen;
                        screen.id = 1;
                        screen.is_primary = true;
                        info.screens = {screen};
                        p.getSessionObject()->eventScreenInfo.notify(nullptr, info);
                    }});
    // Code and text pass through unchanged. The leading -1 is not part of the payload; the
    // presenter adds it, as it does for the private screen and connect error rows.
    rows.push_back({"report error", [](MockControlView &v) { EXPECT_CALL(v, showReportError(-1, 7, "bad")); },
                    [](ControlPresenter &p) {
                        ReportErrorInfo info;
                        info.errorCode = 7;
                        info.message = "bad";
                        p.getSessionObject()->eventReportError.notify(nullptr, info);
                    }});
    rows.push_back({"statistics", [](MockControlView &v) { EXPECT_CALL(v, updateStatistics(_)); },
                    [](ControlPresenter &p) {
                        ConnectionStatistics stats;
                        p.getSessionObject()->eventStatistics.notify(nullptr, stats);
                    }});
    rows.push_back(
        {"connection step",
         [](MockControlView &v) { EXPECT_CALL(v, onConnectionStep(-1, OrvoGuest::ConnectionStepNotice(2))); },
         [](ControlPresenter &p) {
             auto step = OrvoGuest::ConnectionStepNotice(2);
             p.getSessionObject()->eventConnectionStep.notify(nullptr, step);
         }});
    rows.push_back({"server upgrade", [](MockControlView &v) { EXPECT_CALL(v, onServerUpgradeStarted()); },
                    [](ControlPresenter &p) { p.getSessionObject()->eventServerStartUpgrade.notify(nullptr); }});
    // The states 1, 2, 1 and 0 are interpreted, not simply converted: plain conversion to bool
    // would give three trues, while the view hears two.
    rows.push_back({"system metrics",
                    [](MockControlView &v) { EXPECT_CALL(v, setSystemMetrics(false, true, false, true)); },
                    [](ControlPresenter &p) {
                        SystemMetricsData m;
                        m.controlAllowedState = 1;
                        m.capturePermissionState = 2;
                        m.operationPermissionState = 1;
                        m.systemSoundSupport = 0;
                        p.getSessionObject()->eventSystemMetrics.notify(nullptr, m);
                    }});
    // Pins the order of the arguments, error 4, then current type 0, then requested type 3. Three
    // different numbers make a swap visible.
    rows.push_back({"private screen", [](MockControlView &v) { EXPECT_CALL(v, onPrivateScreenResult(-1, 4, 0, 3)); },
                    [](ControlPresenter &p) {
                        PrivateScreenResponse r;
                        r.errorCode = 4;
                        r.curPrivacyType = 0;
                        r.reqPrivacyType = 3;
                        p.getSessionObject()->eventPrivateScreen.notify(nullptr, r);
                    }});
    rows.push_back({"capture setting", [](MockControlView &v) { EXPECT_CALL(v, onCaptureSettingResult(_)); },
                    [](ControlPresenter &p) {
                        RpcErrorCode r;
                        p.getSessionObject()->eventCaptureSetting.notify(nullptr, r);
                    }});
    rows.push_back({"update decompressed", [](MockControlView &v) { EXPECT_CALL(v, onPeerUpdateDecompressed()); },
                    [](ControlPresenter &p) { p.getSessionObject()->eventUpdateDecompressed.notify(nullptr); }});
    // An empty JSON object is a valid but useless capability. No view call is tied to it, so the
    // row checks that the handler copes.
    rows.push_back({"negotiation", [](MockControlView &) {},
                    [](ControlPresenter &p) {
                        DualNegotiateCapability cap;
                        cap.capability = "{}";
                        p.getSessionObject()->eventDualNegotiate.notify(nullptr, cap);
                    }});
    rows.push_back({"create virtual display",
                    [](MockControlView &v) {
                        // The view reports one pending request whenever it is asked, so it counts
                        // as waiting for a screen when the result 9 arrives.
                        EXPECT_CALL(v, pendingScreenRequest()).WillRepeatedly(Return(1));
                        EXPECT_CALL(v, onCreateVirtualDisplayResult(9));
                    },
                    [](ControlPresenter &p) {
                        int code = 9;
                        p.getSessionObject()->eventCreateVirtualDisplay.notify(nullptr, code);
                    }});
    rows.push_back({"remove virtual display", [](MockControlView &) {},
                    [](ControlPresenter &p) {
                        RpcErrorCode r;
                        // No removal was requested under this number, so the answer has no screen
                        // to clear and no view call is expected.
                        r.seq_ = 12345;
                        p.getSessionObject()->eventRemoveVirtualDisplay.notify(nullptr, r);
                    }});
    rows.push_back({"quit super screen", [](MockControlView &) {},
                    [](ControlPresenter &p) {
                        int code = 0;
                        p.getSessionObject()->eventQuitSuperScreen.notify(nullptr, code);
                    }});
    rows.push_back({"connect error", [](MockControlView &v) { EXPECT_CALL(v, onConnectError(-1, 1010)); },
                    [](ControlPresenter &p) {
                        NotifyConnectedError e;
                        e.errorCode = 1010;
                        p.getSessionObject()->eventConnectError.notify(nullptr, e);
                    }});
    // The true says that the rectangle differs from the last one seen. A repeat would give false,
    // so the row relies on no equal rectangle having come before it.
    rows.push_back({"frame rect", [](MockControlView &v) { EXPECT_CALL(v, onFrameRect(true, 3, _)); },
                    [](ControlPresenter &p) {
                        ConnectionFrameRectWithScreen r;
                        r.screen_id = 3;
                        r.width = 100;
                        p.getSessionObject()->eventFrameRect.notify(nullptr, r);
                    }});
    rows.push_back({"control data", [](MockControlView &v) { EXPECT_CALL(v, setCursorType(2)); },
                    [](ControlPresenter &p) {
                        ConnectionData d;
                        // The number is taken from JSON text and handed to the view as it is.
                        // Malformed and out-of-range forms have a table of their own further down.
                        d.data = R"({"action":"cursor_change","cursor_type":2})";
                        p.getSessionObject()->eventControlData.notify(nullptr, d);
                    }});
    rows.push_back({"custom cursor", [](MockControlView &v) { EXPECT_CALL(v, setCustomCursor(_)); },
                    [](ControlPresenter &p) {
                        ConnectionCustomCursor c;
                        p.getSessionObject()->eventCustomCursor.notify(nullptr, c);
                    }});
    // The receiver is the main window's presenter, so the view expects nothing. The recorder
    // installed before destroy shows whether this handler is still bound.
    rows.push_back({"signalling error (main window only)", [](MockControlView &) {},
                    [](ControlPresenter &p) {
                        ConnectErrorMessage e;
                        p.getSessionObject()->eventConnectErrorMessage.notify(nullptr, e);
                    }});
    rows.push_back({"connected", [](MockControlView &) {},
                    [](ControlPresenter &p) {
                        NotifyConnected n;
                        p.getSessionObject()->eventConnected.notify(nullptr, n);
                    }});
    rows.push_back({"mouse driver", [](MockControlView &v) { EXPECT_CALL(v, onMouseDriverResult(5)); },
                    [](ControlPresenter &p) {
                        int code = 5;
                        p.getSessionObject()->eventMouseDriver.notify(nullptr, code);
                    }});
    rows.push_back({"reconnect", [](MockControlView &v) { EXPECT_CALL(v, onStartReconnect()); },
                    [](ControlPresenter &p) { p.getSessionObject()->eventStartReconnect.notify(nullptr); }});
    rows.push_back({"cost info", [](MockControlView &v) { EXPECT_CALL(v, setCloudDeviceCostInfo(_)); },
                    [](ControlPresenter &p) {
                        QueryCloudDeviceCostInfoResponse r;
                        // Code and HTTP status are filled in as for a successful answer, here and
                        // in the user info row. The persistence rows below are raised with default
                        // answers and still reach the view.
                        r.code = 0;
                        r.httpStatusCode = 200;
                        p.getSessionObject()->eventCloudDeviceCostInfo.notify(nullptr, r);
                    }});
    rows.push_back({"user info", [](MockControlView &v) { EXPECT_CALL(v, setUserInfo(_)); },
                    [](ControlPresenter &p) {
                        GetUserInfoResponse r;
                        r.code = 0;
                        r.httpStatusCode = 200;
                        p.getSessionObject()->eventUserInfo.notify(nullptr, r);
                    }});
    rows.push_back({"persistence query", [](MockControlView &v) { EXPECT_CALL(v, setPersistenceConfig(_)); },
                    [](ControlPresenter &p) {
                        QueryCloudDevicePersistenceConfigResponse r;
                        p.getSessionObject()->eventQueryPersistenceConfig.notify(nullptr, r);
                    }});
    rows.push_back({"persistence update", [](MockControlView &v) { EXPECT_CALL(v, onPersistenceConfigUpdated(_)); },
                    [](ControlPresenter &p) {
                        UpdateCloudDevicePersistenceConfigResponse r;
                        p.getSessionObject()->eventUpdatePersistenceConfig.notify(nullptr, r);
                    }});
    rows.push_back({"persistence cancel", [](MockControlView &v) { EXPECT_CALL(v, onPersistenceConfigCancelled(_)); },
                    [](ControlPresenter &p) {
                        CommonResponse r;
                        p.getSessionObject()->eventCancelPersistenceConfig.notify(nullptr, r);
                    }});
    rows.push_back({"echo answer", [](MockControlView &v) { EXPECT_CALL(v, onPeerEchoResponse()); },
                    [](ControlPresenter &p) { p.getSessionObject()->eventPbConnected.notify(nullptr); }});
    // Not an event of the session: it is raised on the schedule-shutdown object that the presenter
    // hands out.
    rows.push_back({"schedule query", [](MockControlView &v) { EXPECT_CALL(v, setScheduleShutdownConfig(_)); },
                    [](ControlPresenter &p) {
                        QueryScheduleShutdownConfigResponse r;
                        p.getScheduleShutdown()->queryEvent.notify(nullptr, r);
                    }});
    rows.push_back({"plugin setting", [](MockControlView &v) { EXPECT_CALL(v, setPluginSetting(_)); },
                    [](ControlPresenter &p) {
                        orvo_remote_plugin::PluginSettingRsp r;
                        p.getSessionObject()->eventPluginSetting.notify(nullptr, r);
                    }});
    rows.push_back({"plugin notice", [](MockControlView &v) { EXPECT_CALL(v, onPluginNotify(_)); },
                    [](ControlPresenter &p) {
                        orvo_remote_plugin::PluginNotifyReq r;
                        p.getSessionObject()->eventPluginNotify.notify(nullptr, r);
                    }});
    rows.push_back({"microphone answer", [](MockControlView &v) { EXPECT_CALL(v, onMicrophoneError(-1)); },
                    [](ControlPresenter &p) {
                        RpcErrorCode r; // no entries: a failure
                        // No microphone request was made under 77, and the failure reaches the
                        // view all the same, with the same -1 as a wrong driver.
                        r.seq_ = 77;
                        p.getSessionObject()->eventMicrophoneException.notify(nullptr, r);
                    }});
    rows.push_back({"microphone wrong driver", [](MockControlView &v) { EXPECT_CALL(v, onMicrophoneError(-1)); },
                    [](ControlPresenter &p) { p.getSessionObject()->eventMicrophoneWrongDriver.notify(nullptr); }});
    rows.push_back({"device bind", [](MockControlView &v) { EXPECT_CALL(v, setDeviceAlias(std::u16string(u"Büro"))); },
                    [](ControlPresenter &p) {
                        NotifyDeviceBind b;
                        // The id has to be the presenter's own, as an alias for another device is
                        // ignored.
                        b.deviceId = p.getDeviceId();
                        // C3 BC is the letter ü in UTF-8, and the view receives the name as
                        // UTF-16. The escape ends before the r because r is no hex digit.
                        b.aliasName = "B\xC3\xBCro";
                        p.getSessionObject()->eventDeviceBind.notify(nullptr, b);
                    }});
    return rows;
}

// The first half replays the table with a view per row. The second replays it on the destroyed
// presenter, whose object is still alive, so the events can be raised and must lead nowhere.
TEST_F(PresenterEventsTest, EachEventReachesItsViewOperationAndNoneAfterDestroy) {
    useTestFeatureTable();
    presenter->setDevicePlatform(1);
    presenter->setControlledVersionCode("2.0.0");
    SessionScreenInfo primary = screenRecord(1, 1920, 1080);
    giveScreens({primary});
    const auto rows = eventRows();
    // Catches a row lost from the table, which would otherwise just test less without failing.
    // Change it together with the table.
    ASSERT_EQ(rows.size(), 33u);
    for (const EventRow &row : rows) {
        SCOPED_TRACE(row.name);
        NiceView view;
        presenter->addControlView(&view);
        row.expect(view);
        row.raise(*presenter);
        // Some handlers put off part of their work. Without draining here, the view could be
        // verified and removed before its call arrives.
        drain();
        ::testing::Mock::VerifyAndClearExpectations(&view);
        presenter->deleteControlView(&view, nullptr);
        // Some rows change the connection state or the screen list. Resetting the control channel
        // and giving the one primary screen again lets the next row start from a known state.
        presenter->resetState(kChannelControl);
        giveScreens({primary});
    }

    // destroy unbinds every handler: no view hears of anything afterwards.
    RecordingMainPresenter main;
    // The recorder lives on the stack, so the shared pointer gets a deleter that does nothing.
    auto handle = std::shared_ptr<IMainPresenter>(&main, [](IMainPresenter *) {});
    app->setMainPresenter(handle);
    // A strict mock fails on a call without an expectation, which here stands for total silence.
    StrictMock<MockControlView> silent;
    presenter->addControlView(&silent);
    // The view is still registered at this point, so the silence has to come from the unbound
    // handlers and not from a lack of views.
    presenter->destroy();
    for (const EventRow &row : rows) {
        row.raise(*presenter);
    }
    // Runs work that a handler may have queued, so a late call would be caught as well.
    drain();
    EXPECT_TRUE(main.errors.empty());
    // Taken out while the recorder is still alive, since it is a local of this test.
    app->setMainPresenter({});
    // Removing a view asks it for its window handle. The strict mock would reject that, so it is
    // allowed here, once, after the silence has been checked.
    EXPECT_CALL(silent, windowHandle()).WillOnce(Return(nullptr));
    presenter->deleteControlView(&silent, nullptr);
}

// Both windows close from any call an event makes to them, and the presenter
// is deleted from sigAllViewClosed: no handler touches it, nor the registry,
// afterwards. Each event runs once per call it makes, with windows that take
// no screens, that ask for new screens, and with a main window.
TEST_F(PresenterEventsTest, EveryEventSurvivesItsWindowsClosingAndThePresenterDeleted) {
    useTestFeatureTable();
    const SessionScreenInfo primary = screenRecord(1, 1920, 1080);
    // The presenter is deleted during a run, so the helper needs a way to build another with the
    // same platform, version and screen.
    const auto make = [&] {
        makeEventsPresenter();
        presenter->setDevicePlatform(1);
        presenter->setControlledVersionCode("2.0.0");
        giveScreens({primary});
    };
    const WindowsShape shapes[] = {{false, 0}, {false, 1}, {true, 0}};
    for (const WindowsShape &shape : shapes) {
        SCOPED_TRACE(shape.firstIsMain     ? "a main window"
                     : shape.screenRequest ? "windows asking for screens"
                                           : "plain");
        for (const EventRow &row : eventRows()) {
            SCOPED_TRACE(row.name);
            // The row's expectation is not used: this test is about surviving the call, not about
            // its arguments. The steps are passed as functions because one event is repeated for
            // each call it makes.
            closeFromEveryCall(
                presenter, make, [&row](ControlPresenter &p) { row.raise(p); }, [this] { drain(); }, shape);
        }
    }
}

// Sends two lists through the same handler. The lone super screen reaches the first view as a list
// of sources, and the second view hears just the multi-screen flag. The second list holds nothing
// but screens waiting for removal, so nothing is handed out.
TEST_F(PresenterEventsTest, OneSuperScreenGoesWhollyToTheFirstViewAndPendingRemovalsToNone) {
    DataReport::init("lite", false);
    NiceView first;
    NiceView second;
    presenter->addControlView(&first);
    presenter->addControlView(&second);
    // The first view is explicitly not a main view, so it does not get the super screen for being
    // one.
    ON_CALL(first, isMainView()).WillByDefault(Return(false));
    SessionScreenInfo super = screenRecord(5, 3840, 1080);
    super.super_screen_ = true;
    ConnectionScreenInfo info;
    info.screens = {super};
    // The view receives the list by non-const reference during the call, so its size is checked
    // here and not afterwards.
    EXPECT_CALL(first, setScreenSources(true, _)).WillOnce(Invoke([](bool, std::vector<SessionScreenInfo> &screens) {
        EXPECT_EQ(screens.size(), 1u);
    }));
    EXPECT_CALL(first, onScreenSourcesSet(0));
    EXPECT_CALL(first, updateScreenInfo(_, _)).Times(0);
    EXPECT_CALL(second, updateScreenInfo(_, _)).Times(0);
    EXPECT_CALL(second, setScreenSources(_, _)).Times(0);
    // Both views learn that multi-screen is off, although one of them gets no screen.
    EXPECT_CALL(first, setMultiScreenEnabled(false));
    EXPECT_CALL(second, setMultiScreenEnabled(false));
    s().eventScreenInfo.notify(nullptr, info);
    ::testing::Mock::VerifyAndClearExpectations(&first);
    ::testing::Mock::VerifyAndClearExpectations(&second);

    // Two screens, both waiting for removal: no view is handed one in the end.
    ConnectionScreenInfo two;
    two.screens = {screenRecord(1, 1920, 1080), screenRecord(2, 1280, 720, false)};
    // The screens are stored first and then marked, so the event brings back screens that are
    // already waiting for removal.
    presenter->getSessionScreen()->setScreenInfos(two);
    presenter->markScreenPendingRemove(1);
    presenter->markScreenPendingRemove(2);
    EXPECT_CALL(first, addScreen(_)).Times(0);
    EXPECT_CALL(second, addScreen(_)).Times(0);
    // With nothing to give away, the first view is not even asked whether it wants a screen.
    EXPECT_CALL(first, pendingScreenRequest()).Times(0);
    s().eventScreenInfo.notify(nullptr, two);
    ASSERT_TRUE(sink.drainReports());
    // Reports need not reach the upload in the order they were made, nor in
    // one upload: the super screen's is the one that counts one screen.
    std::vector<int> counts;
    report_test::waitFor([&] {
        // Every poll reads all events received so far, so the list is rebuilt; without clearing,
        // earlier reports would be counted again.
        counts.clear();
        for (const auto &report : countingEvents("show_screen_list")) {
            counts.push_back(report.value("content_num", -1));
        }
        return std::find(counts.begin(), counts.end(), 1) != counts.end();
    });
    // Other counts are allowed, as the second list may have been reported by now too.
    EXPECT_THAT(counts, ::testing::Contains(1));
    presenter->deleteControlView(&first, nullptr);
    presenter->deleteControlView(&second, nullptr);
}

// Two things are kept apart: whether a rectangle is new, and whether it is the first of the
// connection. The three rectangles give true, false and true, but success is reported once.
TEST_F(PresenterEventsTest, OnlyTheFirstFrameOfAConnectionStartsTheClockAndReportsSuccess) {
    NiceView view;
    presenter->addControlView(&view);
    ConnectionFrameRectWithScreen rect;
    rect.screen_id = 1;
    rect.width = 1920;
    rect.height = 1080;
    {
        ::testing::InSequence order;
        // The sequence ties each call to its rectangle: first, repeated, moved. Without it, two
        // trues and a false in another order would pass too.
        EXPECT_CALL(view, onFrameRect(true, 1, _));
        EXPECT_CALL(view, onFrameRect(false, 1, _));
        EXPECT_CALL(view, onFrameRect(true, 1, _));
    }
    s().eventFrameRect.notify(nullptr, rect);
    ConnectionFrameRectWithScreen same = rect;
    same.width_offset = 9; // offsets and the handle are not compared
    s().eventFrameRect.notify(nullptr, same);
    ConnectionFrameRectWithScreen moved = rect;
    // The position is compared, so a new x alone makes the rectangle count as changed.
    moved.x = 4;
    s().eventFrameRect.notify(nullptr, moved);
    // The moved rectangle was new as well and still added no second report.
    EXPECT_EQ(log.count("reportConnectionResult success:1"), 1);
    // The duration need not be positive at once, so the test pumps until it is.
    EXPECT_TRUE(pumpFor([&] { return presenter->getConnectDuration() > 0; }));
    presenter->deleteControlView(&view, nullptr);
}

// Each round asks for the relay, lets time pass and then feeds statistics that show a relay
// connection. The first round starts at 1010000 and is confirmed at 1012999. The second starts at
// 1032999 and has expired at 1035999, exactly 3000 later.
TEST_F(PresenterEventsTest, RelayCheckConfirmsWithinThreeSecondsAndExpiresAtThree) {
    useTestFeatureTable();
    presenter->setDevicePlatform(1);
    presenter->setControlledVersionCode("2.0.0");
    connectSession();
    NiceView view;
    presenter->addControlView(&view);
    ConnectionStatistics relay;
    // The check looks at the candidate type in the statistics: relay here, host for the direct
    // connection further down.
    relay.candidate_type = u"relay";

    struct Case {
        int64_t after;
        bool confirmed;
    };
    for (const Case c : {Case{2999, true}, Case{3000, false}}) {
        SCOPED_TRACE(c.after);
        clockNow += 10000; // clear of the switch's own five-second window
        // The flags of showRelayState, as these tests use them: the first means the switch was
        // requested, the second that the relay is in use, the third that requests come too fast.
        EXPECT_CALL(view, showRelayState(true, false, false));
        presenter->setUseRelay(-1, true);
        // Without an accepted request no check would be running, and the expired case would pass
        // for the wrong reason.
        ASSERT_TRUE(presenter->getUseRelay());
        ::testing::Mock::VerifyAndClearExpectations(&view);
        clockNow += c.after;
        // The limit is exclusive: 2999 still confirms, while 3000 does not.
        EXPECT_CALL(view, showRelayState(false, true, false)).Times(c.confirmed ? 1 : 0);
        s().eventStatistics.notify(nullptr, relay);
        ::testing::Mock::VerifyAndClearExpectations(&view);
        // Either way the check is over: a later report confirms nothing.
        EXPECT_CALL(view, showRelayState(_, _, _)).Times(0);
        s().eventStatistics.notify(nullptr, relay);
        ::testing::Mock::VerifyAndClearExpectations(&view);
        // The next request finds the connection on the relay already.
        clockNow += 10000;
        // Answered at once with the in-use flags instead of the requested ones. This holds after
        // the expired check too, because the statistics have already shown the relay.
        EXPECT_CALL(view, showRelayState(false, true, false));
        presenter->setUseRelay(-1, true);
        ::testing::Mock::VerifyAndClearExpectations(&view);
        // Puts the connection back to direct. Otherwise the next round's request would be answered
        // as already on the relay and start no check.
        ConnectionStatistics direct;
        direct.candidate_type = u"host";
        s().eventStatistics.notify(nullptr, direct);
    }
    // Just the 3000 case logs this, and once: its second relay report finds no check running.
    EXPECT_EQ(log.count("check relay result reach max duration"), 1);
    presenter->deleteControlView(&view, nullptr);
}

// Each row states how often either view call may happen. A message is taken whole or not at all:
// one bad or missing value leads to no call, not to a call with a default in its place.
TEST_F(PresenterEventsTest, ControlDataTable) {
    NiceView view;
    presenter->addControlView(&view);
    struct Case {
        const char *text;
        int cursorCalls;
        int gameMouseCalls;
    };
    // 4294967298 is 2^32 + 2 and 4294967297 is 2^32 + 1, so cut to 32 bits they would look like
    // the valid 2 and 1. 1e300 exceeds the range of a float. For whole numbers the value counts
    // and not the spelling: 2.0 is accepted, 2.5 and the string "2" are not.
    const Case cases[] = {
        {R"({"action":"cursor_change","cursor_type":2,"obsoleted":true})", 0, 0},
        {R"({"action":"cursor_change","cursor_type":2,"obsoleted":false})", 1, 0},
        {R"({"action":"cursor_change","cursor_type":2})", 1, 0},
        {R"({"action":"cursor_change","cursor_type":"2"})", 0, 0},
        // Numbers the field cannot hold refuse the message instead of wrapping to 2 or 1.
        {R"({"action":"cursor_change","cursor_type":4294967298})", 0, 0},
        {R"({"action":"cursor_change","cursor_type":2.5})", 0, 0},
        {R"({"action":"cursor_change","cursor_type":2.0})", 1, 0},
        {R"({"action":"special_game_mouse","mouse_mode":4294967297,"force_mode":true,"coordinate_x_scale":1.5})", 0, 0},
        {R"({"action":"special_game_mouse","mouse_mode":1,"force_mode":true,"coordinate_x_scale":1e300})", 0, 0},
        {R"({"action":"special_game_mouse","mouse_mode":1,"force_mode":true,"coordinate_x_scale":1.5})", 0, 1},
        {R"({"action":"special_game_mouse","mouse_mode":1})", 0, 0},
        {R"([1,2])", 0, 0},
        {R"({"cursor_type":2})", 0, 0},
        {R"(not json)", 0, 0},
        {R"({"action":"other"})", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_CALL(view, setCursorType(2)).Times(c.cursorCalls);
        // Set for every row, so a cursor message that moved the game mouse would fail as well. The
        // last argument is 0 because the accepted row names no second scale.
        EXPECT_CALL(view, setGameMouseMode(1, true, 1.5f, 0.0f)).Times(c.gameMouseCalls);
        ConnectionData data;
        data.data = c.text;
        s().eventControlData.notify(nullptr, data);
        ::testing::Mock::VerifyAndClearExpectations(&view);
    }
    presenter->deleteControlView(&view, nullptr);
}

// Both calls go past the views to the main window's presenter, and both need one to be set.
// Nothing is drained, so the calls have to arrive while the event is being raised.
TEST_F(PresenterEventsTest, TheMainWindowHearsSignallingErrorsAndRemoteAssistPartners) {
    RecordingMainPresenter main;
    auto handle = std::shared_ptr<IMainPresenter>(&main, [](IMainPresenter *) {});
    app->setMainPresenter(handle);
    ConnectErrorMessage error;
    error.bRemoteAssist = 1;
    error.deviceId = "dev-9";
    error.errorCode = 42;
    // UTF-8 for two characters of three bytes each, E8 BF 9E for U+8FDE and E6 8E A5 for U+63A5.
    // The recorder has to receive them as UTF-16.
    error.errorMsg = "\xE8\xBF\x9E\xE6\x8E\xA5 failed";
    s().eventConnectErrorMessage.notify(nullptr, error);
    ASSERT_EQ(main.errors.size(), 1u);
    EXPECT_TRUE(main.errors[0].remoteAssist);
    EXPECT_EQ(main.errors[0].code, 42);
    EXPECT_EQ(main.errors[0].deviceId, "dev-9");
    EXPECT_EQ(main.errors[0].message, u"\u8FDE\u63A5 failed");

    NotifyConnected connected;
    s().eventConnected.notify(nullptr, connected);
    EXPECT_TRUE(main.partners.empty()) << "not a remote-assistance session";
    // The same event is raised before and after this line, so the flag alone decides whether a
    // partner is recorded.
    presenter->setRemoteAssist(true);
    s().eventConnected.notify(nullptr, connected);
    ASSERT_EQ(main.partners.size(), 1u);
    EXPECT_EQ(main.partners[0].first, kDevice);
    // The device id fills both places; the presenter's display name, Desk, is not used.
    EXPECT_EQ(main.partners[0].second, kDevice);

    // Once the main window's presenter is gone, both calls are skipped.
    handle.reset();
    s().eventConnectErrorMessage.notify(nullptr, error);
    // The recorder itself still exists and would have noted another call. The count stays at 1, so
    // the application does not keep the main window's presenter alive on its own.
    EXPECT_EQ(main.errors.size(), 1u);
    app->setMainPresenter({});
}

TEST_F(PresenterEventsTest, AnAliasIsTakenOnlyForThisDeviceAndOnlyAsUtf8) {
    NiceView view;
    presenter->addControlView(&view);
    giveScreens({screenRecord(1, 1920, 1080)});
    struct Case {
        const char *label;
        std::string deviceId;
        std::string alias;
        bool taken;
    };
    // Each refused row has a single cause: the second is valid text for the wrong device, and the
    // third has the right device but the byte FF, which occurs in no UTF-8 text.
    const Case cases[] = {
        {"this device", kDevice, "Office", true},
        {"another device of the account", "someone-else", "Kitchen", false},
        {"not UTF-8", kDevice, "Bad\xFF", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CALL(view, setDeviceAlias(_)).Times(c.taken ? 1 : 0);
        NotifyDeviceBind bind;
        bind.deviceId = c.deviceId;
        bind.aliasName = c.alias;
        s().eventDeviceBind.notify(nullptr, bind);
        ::testing::Mock::VerifyAndClearExpectations(&view);
    }
    // The name is still that of the first row, so the refused aliases changed neither the view nor
    // the stored name.
    EXPECT_EQ(presenter->getDeviceName(), "Office");
    EXPECT_TRUE(log.has("info", "Invalid UTF-8 sequence in alias_name: "));
    presenter->deleteControlView(&view, nullptr);
}

// An answer is matched to its screen by the sequence number. One that belongs to no removal must
// leave a waiting screen as it is, or the screen would come back into use too early.
TEST_F(PresenterEventsTest, RemovalAnswersOnlyClearTheirOwnScreen) {
    giveScreens({screenRecord(1, 1920, 1080), screenRecord(2, 1280, 720, false)});
    presenter->markScreenPendingRemove(2);
    RpcErrorCode unknown;
    unknown.seq_ = 999;
    s().eventRemoveVirtualDisplay.notify(nullptr, unknown);
    EXPECT_TRUE(presenter->isScreenPendingRemove(2));
}

// The limits come in on another thread, while the state they change belongs to the GUI thread. The
// test separates the two steps: after the event nothing has changed, and after draining the queue
// everything has.
TEST_F(PresenterEventsTest, StreamingLimitsRaisedOffTheGuiThreadApplyOnIt) {
    // The presenter from SetUp is destroyed before the cloud one is made, so the two do not exist
    // side by side.
    presenter.reset();
    makePresenter(ControlPresenter::kCloudDevice, "Cloud");
    GetStreamingConfigurationResponse config;
    config.parsed = true;
    config.defaultFps = 30;
    // The handler is bound by the first screen list of a cloud PC.
    NiceView view;
    presenter->addControlView(&view);
    // Set before the screen list is raised. An answer from the service could otherwise apply
    // limits early and spoil the check that nothing has happened yet.
    holdStreaming = true; // the service's own answer waits
    ConnectionScreenInfo info;
    info.screens = {screenRecord(1, 1920, 1080)};
    presenter->getSessionObject()->eventScreenInfo.notify(nullptr, info);
    // Joined straight away, so the event has been fully raised while the GUI thread has had no
    // chance to run its queue. That makes the next check independent of timing.
    std::thread business([&] { presenter->getLimiter().streamingConfigurationEvent.notify(nullptr, config); });
    business.join();
    EXPECT_FALSE(presenter->isOpenedBefore()) << "nothing applied off the GUI thread";
    drain();
    EXPECT_TRUE(presenter->isOpenedBefore());
    // Shows that the values themselves arrived: the default rate of 30 is now the session's frame
    // rate.
    EXPECT_EQ(presenter->getSessionScreen()->getFrameRate(), 30);
    presenter->deleteControlView(&view, nullptr);
}

} // namespace
} // namespace quillon::test
