/*
 * Plays the service's part towards a connected application: the helpers notify the proxy's events
 * by hand, and the tests check what the shell does in answer. A reaction can show in the page of
 * the main window, the disconnect bar, a notice, a timer, a log line or a numbered command that
 * goes back out. Reactions may be queued, so a notification is mostly followed by settle() before
 * anything is read; where a test reads at once, the effect must be there when notify returns. The
 * second fixture reuses these helpers for the guest login, where named events and a timeout decide
 * when the window appears.
 */
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "connected_app_fixture.h"
#include "platform/named_event.h"
#include "platform/processes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "zq_lite/drag_drop/dragdropmanager.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"

namespace {

using quillon::test::LogCapture;

// The cast gives null for an instance of another type; the tests rely on the running manager being
// this one.
NotifyCenter::NotifyBoxManager *notices() {
    return dynamic_cast<NotifyCenter::NotifyBoxManager *>(NotifyCenter::NotifyBoxManager::instance());
}

// The participants are pasted in as raw JSON, not quoted, so a caller can pass a list, an empty
// list or a value of the wrong kind such as "x" in its own quotes. The two braces at the end close
// the data and the message.
std::string push(const std::string &participants) {
    return R"({"type":"device_info_changed","data":{"status":"online","participants_info":)" + participants + "}}";
}

class ShellReactionsTest : public ConnectedAppFixture {
protected:
    // Set before init, and short: the 15 steps of the countdown then take about 75 ms instead of
    // 15 seconds.
    void beforeInit() override { app->setSignalRetryInterval(5); }

    void firePush(const std::string &text) { proxy->messagePushEvent.notify(proxy, text); }
    void fireControlledDisconnected() { proxy->controlledDisconnectedEvent.notify(proxy); }
    void fireSignalState(bool state, int errorCode) {
        SignalServerState s{state, errorCode};
        proxy->signalServerStateEvent.notify(proxy, s);
    }
    // Runs the queued reactions.
    void settle() {
        // Several passes, so that a reaction which queues further work gets that run too. Timers
        // that are not yet due are not waited for.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    // Keeps the event loop running while it waits, and gives false after 10 seconds instead of
    // hanging.
    bool noticesIdle() {
        return QTest::qWaitFor([] { return !notices()->isBusy(); }, 10000);
    }
};

TEST_F(ShellReactionsTest, PushNamingAControllerSwitchesToTheControlledPageUntilCommand8) {
    ZqLiteMainWindow *window = app->getMainWindow();
    // Opened before the push, so that the line written on connecting falls within it.
    LogCapture connectedLog;
    firePush(push(R"([{"device_id":"555666777","alias":"Carol","platform":3,"user_join_type":2}])"));
    settle();
    EXPECT_TRUE(app->isControlled());
    EXPECT_EQ(app->getControllerName(), QString("Carol"));
    EXPECT_EQ(window->getStack()->currentWidget(), window->getControlledPage());
    EXPECT_TRUE(window->getInfoView()->connectionTimer()->isActive());
    EXPECT_EQ(window->getInfoView()->deviceName()->text(), QString::fromUtf8("Carol 用户"));
    EXPECT_TRUE(app->getDragDropManager()->isMonitoring());
    EXPECT_EQ(connectedLog.count("ZqLiteApplication::showControlledNotify, connected=1, controllerName=Carol"), 1);
    // The list of boxes is read only once the manager has come to rest.
    ASSERT_TRUE(noticesIdle());
    ASSERT_EQ(notices()->boxes().size(), 1);
    EXPECT_EQ(notices()->boxes().first()->getNotifyBoxType(), NotifyCenter::kNotifyControlled);
    // The notice's disconnect button ends the session (command 9).
    emit notices()->boxes().first()->sigDisconnectRequested("555666777");
    ASSERT_TRUE(waitForCommand(9, 1));

    // A fresh capture from here on: its counts leave out the line of the connection above.
    LogCapture log;
    fireControlledDisconnected();
    settle();
    EXPECT_FALSE(app->isControlled());
    EXPECT_EQ(window->getStack()->currentWidget(), window->getNormalPage());
    EXPECT_FALSE(app->getDragDropManager()->isMonitoring());
    // The push that named Carol is long handled, so the name has to be kept until the end of the
    // session is reported.
    EXPECT_EQ(log.count("ZqLiteApplication::showControlledNotify, connected=0, controllerName=Carol"), 1);

    // Not controlled any more: a second disconnect shows no notice.
    fireControlledDisconnected();
    settle();
    // The shorter text matches connected=0 and connected=1 alike, so the single hit is still the
    // line of the first disconnect.
    EXPECT_EQ(log.count("ZqLiteApplication::showControlledNotify"), 1);
}

// Each row is one push sent to an application that is not controlled. A refused push must leave it
// so and say why in the log; an accepted one must also store the expected join type.
TEST_F(ShellReactionsTest, PushVariants) {
    struct Case {
        const char *name;
        std::string text;
        bool controlledAfter;
        int joinType; // of the shown record, when controlled
        const char *logged;
    };
    // The brackets are balanced, so this is well-formed JSON: 70 nested arrays, refused for their
    // depth alone.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Three groups: pushes that are accepted, pushes that fail to parse and share one message, and
    // pushes that parse but name nobody. A platform of the wrong kind counts as a parse failure,
    // while participants of the wrong kind count as an empty list.
    const Case cases[] = {
        {"join type 3 becomes 0", push(R"([{"device_id":"1","alias":"A","user_join_type":3}])"), true, 0, "joinType=0"},
        {"join type 1 kept", push(R"([{"device_id":"1","alias":"A","user_join_type":1}])"), true, 1, "joinType=1"},
        {"not JSON", "{not json", false, 0, "ZqLiteApplication: Failed to parse message push: "},
        {"array root", "[1,2]", false, 0, "ZqLiteApplication: Failed to parse message push: "},
        {"type missing", R"({"data":{}})", false, 0, "ZqLiteApplication: Failed to parse message push: "},
        {"too deep", R"({"type":"device_info_changed","data":)" + deep + "}", false, 0,
         "ZqLiteApplication: Failed to parse message push: "},
        {"platform of the wrong kind", push(R"([{"device_id":"1","alias":"A","platform":"abc"}])"), false, 0,
         "ZqLiteApplication: Failed to parse message push: "},
        {"empty participants", push("[]"), false, 0, "participants_device_id empty"},
        {"participants not an array", push(R"("x")"), false, 0, "participants_device_id empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the session an earlier row may have started. It comes before the capture, so its
        // own log lines are not counted for this row.
        fireControlledDisconnected();
        settle();
        LogCapture log;
        firePush(c.text);
        settle();
        EXPECT_EQ(app->isControlled(), c.controlledAfter);
        EXPECT_EQ(log.count(c.logged), 1) << log.text();
        if (c.controlledAfter) {
            EXPECT_EQ(app->getMainWindow()->getInfoView()->controllerInfo().joinType, c.joinType);
        }
    }

    // Another type is ignored without a line.
    LogCapture log;
    // The participant would be good enough for a session; the type is what keeps this push from
    // being handled.
    firePush(R"({"type":"other","data":{"participants_info":[{"device_id":"1"}]}})");
    settle();
    EXPECT_EQ(log.count("device_info_changed"), 0);
    EXPECT_EQ(log.count("Failed to parse"), 0);
}

// A push with an empty list ends a running session just as a disconnect does. It carries no name,
// so the one in the log must come from the state the first push left.
TEST_F(ShellReactionsTest, EmptyParticipantsWhileControlledNamesThePreviousController) {
    firePush(push(R"([{"device_id":"9","alias":"Dave"}])"));
    settle();
    ASSERT_TRUE(app->isControlled());
    LogCapture log;
    firePush(push("[]"));
    settle();
    EXPECT_FALSE(app->isControlled());
    EXPECT_EQ(log.count("showControlledNotify, connected=0, controllerName=Dave"), 1);
}

TEST_F(ShellReactionsTest, SignallingLossCountsDownThenAsksToReconnect) {
    ZqLiteMainWindow *window = app->getMainWindow();
    window->show();
    // Real codes first, so that the dashes checked below prove that the loss cleared them.
    window->updateRemoteAssistInfo("123456789", "abcdefgh");
    LogCapture log;
    // The two failures carry different error codes, 7 and 8, so the log shows which of them was
    // ignored.
    fireSignalState(false, 7);
    settle();
    EXPECT_TRUE(window->getDisconnectBar()->isVisible());
    EXPECT_EQ(window->getDeviceIdLabel()->text(), QString("--- --- ---"));
    // A second failure while counting changes nothing.
    fireSignalState(false, 8);
    settle();
    EXPECT_EQ(log.count("[SignalState] Signal server disconnected (errorCode=8), but retry timer already running, "
                        "ignoring"),
              1);
    EXPECT_EQ(log.count("[SignalRetry] Starting 15s retry countdown"), 1);

    // Command 12 is the reconnect request at the end of the countdown.
    ASSERT_TRUE(waitForCommand(12));
    std::vector<std::string> order;
    for (int i = 15; i >= 1; --i) {
        order.push_back("[SignalRetry] Countdown:" + std::to_string(i));
    }
    order.push_back("[SignalRetry] Countdown finished, sending reconnect request");
    const std::string text = log.text();
    size_t at = 0;
    // Each line is searched for from the end of the one before, so the loop proves the order 15,
    // 14, down to 1 and then the closing line, not just that they are all there.
    for (const std::string &line : order) {
        // The line feed makes the match exact: without it "Countdown:1" would also be found at the
        // start of "Countdown:15".
        const size_t found = text.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
    // The step after 1 writes the closing line instead of a zero.
    EXPECT_EQ(log.count("[SignalRetry] Countdown:0"), 0);
    EXPECT_EQ(commandCount(12), 1u);
    EXPECT_FALSE(app->getSignalRetryTimer()->isActive());
}

TEST_F(ShellReactionsTest, SignallingSuccessStopsTheCountdownWithoutARequest) {
    app->setSignalRetryInterval(60000);
    // The timer keeps the interval it was built with: build it slow.
    ZqLiteMainWindow *window = app->getMainWindow();
    window->show();
    fireSignalState(false, 7);
    settle();
    ASSERT_NE(app->getSignalRetryTimer(), nullptr);
    // At a minute per tick the countdown cannot run out during the test, so the stop checked below
    // has to come from the success.
    app->getSignalRetryTimer()->setInterval(60000);
    LogCapture log;
    fireSignalState(true, 0);
    settle();
    EXPECT_FALSE(app->getSignalRetryTimer()->isActive());
    EXPECT_EQ(app->getSignalRetryCountdown(), 0);
    EXPECT_FALSE(window->getDisconnectBar()->isVisible());
    EXPECT_EQ(log.count("[SignalRetry] Timer stopped"), 1);
    // Longer than a whole countdown at the fixture's 5 ms, which is about 75 ms, so a request from
    // a countdown still running at that pace would show up.
    QTest::qWait(100);
    EXPECT_EQ(commandCount(12), 0u);
}

TEST_F(ShellReactionsTest, ControllerClientInfoIsMappedAndResetByCommand8) {
    struct Case {
        int fromService;
        int stored;
    };
    // The values 0 to 4 each have their own stored type; the two outside that range, 7 and -1,
    // both give 0.
    const Case cases[] = {{0, 3}, {1, 4}, {2, 2}, {3, 1}, {4, 5}, {7, 0}, {-1, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(ZqLiteApplication::mapControllerClientType(c.fromService), c.stored) << c.fromService;
    }
    IpcControllerClientInfo info{"2.3.4", 4};
    proxy->controllerClientInfoEvent.notify(proxy, info);
    std::string path = "D:\\Downloads";
    proxy->remoteDownloadPathEvent.notify(proxy, path);
    // Read without settle(): the values must be stored by the time notify returns. The 4 sent
    // above arrives as 5 through the mapping.
    EXPECT_EQ(app->getControllerClientType(), 5);
    EXPECT_EQ(app->getControllerClientVersion(), QString("2.3.4"));
    EXPECT_EQ(app->getRemoteDownloadPath(), QString("D:\\Downloads"));
    fireControlledDisconnected();
    settle();
    // The reset value is -1, which stays distinct from the 0 stored for an unknown type.
    EXPECT_EQ(app->getControllerClientType(), -1);
    EXPECT_TRUE(app->getControllerClientVersion().isEmpty());
    EXPECT_TRUE(app->getRemoteDownloadPath().isEmpty());
}

TEST_F(ShellReactionsTest, DisconnectButtonOfTheControlledPageSendsCommand9) {
    // Here disconnect() returns the button. It is clicked while no session is running, so the
    // command does not depend on one.
    QTest::mouseClick(app->getMainWindow()->getInfoView()->disconnect(), Qt::LeftButton);
    ASSERT_TRUE(waitForCommand(9, 1));
}

TEST_F(ShellReactionsTest, ControlledStateAnswerAndPipeLoss) {
    ZqLiteMainWindow *window = app->getMainWindow();
    firePush(push(R"([{"device_id":"9","alias":"Eve"}])"));
    settle();
    bool isControlled = false;
    // The answer that nobody controls this device ends the session by itself, without a disconnect
    // event, and takes effect before notify returns.
    proxy->controlledStateEvent.notify(proxy, isControlled);
    EXPECT_FALSE(app->isControlled());
    EXPECT_EQ(window->getStack()->currentWidget(), window->getNormalPage());

    window->updateRemoteAssistInfo("123456789", "abcdefgh");
    proxy->disconnectedEvent.notify(proxy);
    EXPECT_EQ(window->getDeviceIdLabel()->text(), QString("--- --- ---"));
}

// Losing the pipe during a signalling countdown: the countdown would end in a
// request to a service that is gone, so it stops, and the bar says that the
// service is not running until the pipe is back.
TEST_F(ShellReactionsTest, PipeLossDuringTheSignallingCountdownTellsTheServiceIsNotRunning) {
    app->setSignalRetryInterval(60000);
    ZqLiteMainWindow *window = app->getMainWindow();
    fireSignalState(false, 7);
    settle();
    ASSERT_NE(app->getSignalRetryTimer(), nullptr);
    ASSERT_TRUE(app->getSignalRetryTimer()->isActive());
    // The bar is already up for the signalling loss, so its text is what tells the two states
    // apart.
    EXPECT_NE(window->getDisconnectLabel()->text(), ZqLiteMainWindow::serviceNotRunningText());

    proxy->disconnectedEvent.notify(proxy);
    EXPECT_FALSE(app->getSignalRetryTimer()->isActive());
    EXPECT_TRUE(window->getDisconnectBar()->isVisible());
    EXPECT_EQ(window->getDisconnectLabel()->text(), ZqLiteMainWindow::serviceNotRunningText());
    // A late signalling success does not take the service's notice away.
    fireSignalState(true, 0);
    settle();
    EXPECT_TRUE(window->getDisconnectBar()->isVisible());

    proxy->connectedEvent.notify(proxy);
    // The return of the pipe, unlike the signalling success before it, clears both the bar and the
    // state behind it.
    EXPECT_FALSE(window->getDisconnectBar()->isVisible());
    EXPECT_FALSE(window->isServiceNotRunningShown());
}

// The guest login, with and without a launcher's events.
class HandshakeTest : public ShellReactionsTest {
protected:
    // Replaces the base fixture's override, so the short retry interval is not set for these
    // tests.
    void beforeInit() override { app->setShowWaitTimeout(300); }
    void fireLogin(int type, bool success) {
        UserLogin::UserLoginInfo info;
        info.loginType = type;
        info.isLoginSuccess = success;
        proxy->userLoginResultEvent.notify(proxy, info);
    }
};

TEST_F(HandshakeTest, OtherLoginResultsLeaveTheWindowHidden) {
    // The connection's own guest login has shown it already.
    app->getMainWindow()->hide();
    // Each of the two has half of what shows the window: type 7 without success, then success with
    // another type.
    fireLogin(7, false);
    fireLogin(1, true);
    // Longer than the 300 ms show timeout, so a window that was merely delayed would be visible by
    // now.
    QTest::qWait(500);
    EXPECT_FALSE(app->getMainWindow()->isVisible());
}

TEST_F(HandshakeTest, ReadyEventIsSetAndTheWindowWaitsForTheShowEvent) {
    app->getMainWindow()->hide();
    platform::NamedEvent::Result result;
    // The test takes the launcher's side and holds both events before the login is reported, so
    // that the application can find them by name.
    auto ready = platform::NamedEvent::create("Global\\ZqLiteReadyEvent", false, false, result);
    auto show = platform::NamedEvent::create("Global\\ZqLiteShowEvent", false, false, result);
    ASSERT_TRUE(ready && show);
    LogCapture log;
    fireLogin(7, true);
    ASSERT_TRUE(ready->wait(std::chrono::seconds(10)));
    // Not signalled: the window appears after the (shortened) wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->getMainWindow()->isVisible(); }, 10000));
    EXPECT_EQ(log.count("ZqLiteApplication: SetEvent ZqLiteReadyEvent"), 1);
}

TEST_F(HandshakeTest, ApplicationGoneDuringTheWaitIsNotReached) {
    app->setShowWaitTimeout(400);
    platform::NamedEvent::Result result;
    auto show = platform::NamedEvent::create("Global\\ZqLiteShowEvent", false, false, result);
    ASSERT_TRUE(show);
    fireLogin(7, true);
    // Long enough for the wait to begin and far short of its 400 ms, so the application goes away
    // in the middle of it.
    QTest::qWait(50);
    // The application's end waits for the pool; the worker then finds the
    // guard cleared and reaches nothing.
    app.reset();
    // There is no value to compare: the test passes by getting here without a crash.
    SUCCEED();
}

} // namespace
