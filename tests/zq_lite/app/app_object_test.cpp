/*
 * Takes ZqLiteApplication through its life: tasks posted before init, init itself, the first show
 * of the main window, and destruction. AppFixture hands each AppObjectTest an application that is
 * built but not initialised, so a test sets intervals and fallbacks first and then calls init.
 * Start-up finishes at the first show or when the fallback runs out, and only then do the tray,
 * the heartbeat and the report thread's work begin. Results arrive through the event loop or other
 * threads, so checks wait with a time limit. The plain tests at the end need no application and
 * cover fixed names, small helpers and the process sweep.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "app_fixture.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "orvo_guest/common/upgradedatahelper.h"
#include "platform/progress_dialog.h"
#include "support/fake_processes.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"
#include "tallyx/sdk.h"
#include "zq_lite/app/server_process_sweep.h"
#include "zq_lite/clipboard/clipboard_manager.h"
#include "zq_lite/drag_drop/dragdropmanager.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

namespace {

using quillon::test::LogCapture;

using AppObjectTest = AppFixture;

// The fixture has built the application, but init has not run, so the sink has no thread to hand a
// task to. Such tasks do not run on the caller's thread either: the count is still 0 after 100 ms
// of event loop. Compare reports posted after init, which are held until start-up finishes.
TEST_F(AppObjectTest, TasksPostedBeforeTheThreadsExistNeverRun) {
    ZqLiteApplicationEvent sink(app.get());
    std::atomic<int> ran{0};
    sink.postUiTask([&] { ++ran; }, 0, false);
    sink.postWorkTask([&] { ++ran; }, 0, false);
    sink.postReportTask([&] { ++ran; }, 0, false);
    sink.postRenderTask([&] { ++ran; }, 0, false);
    sink.postSpareTask([&] { ++ran; }, 0, false);
    QTest::qWait(100);
    EXPECT_EQ(ran.load(), 0);
}

// The counting client's timer ends with the application object, not when
// the client's static instance is destroyed among static objects it uses.
TEST_F(AppObjectTest, TheCountingClientsThreadsEndWithTheApplication) {
    // A fallback of 0 finishes start-up without showing the window, which releases the report
    // thread's queued work, the counting client's start included.
    app->setFinishStartUpFallback(0);
    app->init();
    ASSERT_TRUE(QTest::qWaitFor([] { return tallyx::Sdk::GetInstance().timerRunning(); }, 20000));
    // Destroyed here and not in TearDown, so the timer can be checked while the static instance is
    // still alive. TearDown then resets an empty pointer, which does nothing.
    app.reset();
    EXPECT_FALSE(tallyx::Sdk::GetInstance().timerRunning());
}

// The flag is combined with its previous value, so a single run on a wrong thread keeps it false
// however many correct runs follow.
TEST_F(AppObjectTest, RepeatingUiTaskRunsOnTheGuiThreadThroughTheFilter) {
    app->init();
    std::atomic<int> runs{0};
    std::atomic<bool> onGuiThread{true};
    QThread *gui = app->thread();
    postUiTask(
        [&] {
            onGuiThread = onGuiThread && QThread::currentThread() == gui;
            ++runs;
        },
        5, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs.load() >= 3; }, 5000));
    EXPECT_TRUE(onGuiThread.load());
}

TEST_F(AppObjectTest, TasksPostedWhileTheThreadsStopNeverRun) {
    app->init();
    // Proves that the worker got as far as its late posts. Without it, a count of zero could
    // simply mean the task never reached them.
    std::atomic<bool> drained{false};
    std::atomic<int> latePosts{0};
    // The destructor deletes the main window right before it takes the threads.
    std::atomic<bool> windowGone{false};
    QObject::connect(app->getMainWindow(), &QObject::destroyed, [&] { windowGone = true; });
    // Still running when the destructor has taken the threads away: its own
    // posts must find no thread, whatever slot they aim at.
    postWorkTask(
        [&] {
            // The deadline ends the loop if the window is never destroyed, so a broken teardown
            // fails the test instead of hanging it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!windowGone && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Gives the destructor time to get from deleting the window to taking the threads
            // away.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            postUiTask([&] { ++latePosts; }, 0, false);
            postWorkTask([&] { ++latePosts; }, 0, false);
            postReportTask([&] { ++latePosts; }, 0, false);
            drained = true;
        },
        0, false);
    // Lets the work thread pick up the task before destruction begins.
    QTest::qWait(20);
    // The destructor has to wait for the running task, because drained is read right afterwards.
    // Processing events then gives a wrongly queued UI task its chance to run and be counted.
    app.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(latePosts.load(), 0);
}

TEST_F(AppObjectTest, HeartbeatReportsAtOnceThenOnItsIntervalWithOneTimer) {
    // Set before init, so the timer is created with the short interval and two ticks arrive
    // quickly. The timer appears only once start-up has finished after the show, hence the wait
    // below.
    app->setHeartbeatInterval(20);
    app->init();
    app->showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getHeartbeatTimer() != nullptr; }, 5000));
    QTimer *timer = app->getHeartbeatTimer();
    EXPECT_EQ(timer->interval(), 20);
    EXPECT_TRUE(timer->isActive());
    QSignalSpy ticks(timer, &QTimer::timeout);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 2; }, 5000));

    // A second start reports at once again but keeps the existing timer: the pointer is unchanged
    // and still belongs to the application. A second timer would double the reports.
    LogCapture log;
    app->startHeartbeatReport();
    EXPECT_EQ(log.count("client_heart_beat (initial) - reported to VrelBusiness & DataReport"), 1);
    EXPECT_EQ(app->getHeartbeatTimer(), timer);
    EXPECT_EQ(app->findChildren<QTimer *>().count(timer), 1);
    // The timer's reports write no line of the shell's own.
    ticks.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 2; }, 5000));
    EXPECT_EQ(log.count("client_heart_beat (initial)"), 1);
}

// The two managers are QObject children of the application and go with it. The window has no
// parent, so it is not deleted as a child and needs deleting explicitly.
TEST_F(AppObjectTest, InitBuildsTheOwnedPartsAndLeavesTheWindowHidden) {
    app->init();
    ASSERT_NE(app->getClipboardManager(), nullptr);
    ASSERT_NE(app->getDragDropManager(), nullptr);
    EXPECT_EQ(app->getClipboardManager()->parent(), app.get());
    EXPECT_EQ(app->getDragDropManager()->parent(), app.get());
    ASSERT_NE(app->getMainWindow(), nullptr);
    EXPECT_EQ(app->getMainWindow()->parent(), nullptr);
    EXPECT_FALSE(app->getMainWindow()->isVisible());
    EXPECT_EQ(app->getMainWindow()->size(), QSize(680, 480));
    EXPECT_FALSE(app->windowIcon().isNull());
}

// The icon decoded beside the start-up is the one the file gives: every size,
// the same pixels.
TEST_F(AppObjectTest, TheApplicationIconHoldsEveryImageOfTheIconFile) {
    app->init();
    const QIcon fromFile(QString::fromLatin1(ZqLiteApplication::kIconPath));
    const QList<QSize> sizes = fromFile.availableSizes();
    // Fixing the number of sizes keeps the comparison from passing on two empty lists, as it would
    // if the icon file failed to load.
    ASSERT_EQ(sizes.size(), 9);
    EXPECT_EQ(app->windowIcon().availableSizes(), sizes);
    for (const QSize &size : sizes) {
        SCOPED_TRACE(size.width());
        // Compared as images because QImage equality looks at the pixels.
        EXPECT_EQ(app->windowIcon().pixmap(size).toImage(), fromFile.pixmap(size).toImage());
    }
}

// The tray, the heartbeat and the report thread's work wait for the first show
// of the main window; what the report thread was given meanwhile runs after it,
// in the order it was given.
TEST_F(AppObjectTest, WhatTheFirstWindowDoesNotNeedWaitsForItsFirstShow) {
    // A service that is still starting: with none installed the window would
    // show at once, saying so.
    quillon::test::StandInProcess standIn("QuillonLiteService");
    ASSERT_TRUE(standIn.install(4000));
    // Both waits are far longer than the 5 seconds this test allows for a step, so only the show
    // can finish the start-up.
    app->setServiceWait(60000);
    app->setFinishStartUpFallback(60000);
    app->init();
    std::vector<int> reports;
    postReportTask([&] { reports.push_back(1); }, 0, false);
    postReportTask([&] { reports.push_back(2); }, 0, false);
    // Time in which the tray, the timer or a report would appear if one of them did not wait for
    // the show.
    QTest::qWait(100);
    EXPECT_FALSE(app->isStartUpFinished());
    EXPECT_EQ(app->getTrayIcon(), nullptr);
    EXPECT_EQ(app->getHeartbeatTimer(), nullptr);
    EXPECT_TRUE(reports.empty());

    LogCapture log;
    app->showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isStartUpFinished(); }, 5000));
    ASSERT_NE(app->getTrayIcon(), nullptr);
    EXPECT_FALSE(app->getTrayIcon()->icon().isNull());
    ASSERT_NE(app->getHeartbeatTimer(), nullptr);
    // No interval was set in this test, so this is the default: 1800000 ms, or 30 minutes.
    EXPECT_EQ(app->getHeartbeatTimer()->interval(), 1800000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.size() == 2; }, 5000));
    EXPECT_EQ(reports, (std::vector<int>{1, 2}));
    // The page view the window reported when it was built still comes after the
    // counting start that init queued before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("report event: lite_home") > 0; }, 5000)) << log.text();
    // Both lines are in the same captured text, so a smaller position means an earlier line.
    const size_t started = log.text().find("tallyx Init");
    ASSERT_NE(started, std::string::npos) << log.text();
    EXPECT_LT(started, log.text().find("report event: lite_home"));

    // A later show does not run it again.
    LogCapture again;
    app->getMainWindow()->hide();
    app->showMainWindow();
    QTest::qWait(50);
    EXPECT_EQ(again.count("finishing start-up after the first window"), 0);
    EXPECT_EQ(app->findChildren<QSystemTrayIcon *>().size(), 1);
    EXPECT_TRUE(quillon::test::stopManagedService());
}

// The window waits for the guest login of a service that is still starting.
TEST_F(AppObjectTest, AWindowThatStaysHiddenGetsTheRestOfTheStartUpAfterTheFallback) {
    quillon::test::StandInProcess standIn("QuillonLiteService");
    ASSERT_TRUE(standIn.install(4000));
    // After 50 ms start-up finishes on its own. The window stays hidden, so the tray and the
    // heartbeat cannot have come from a show.
    app->setFinishStartUpFallback(50);
    app->init();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isStartUpFinished(); }, 5000));
    EXPECT_FALSE(app->getMainWindow()->isVisible());
    EXPECT_NE(app->getTrayIcon(), nullptr);
    EXPECT_NE(app->getHeartbeatTimer(), nullptr);
    EXPECT_TRUE(quillon::test::stopManagedService());
}

// Reports queued before the report thread started are still delivered when
// the program ends first.
TEST_F(AppObjectTest, ReportsQueuedBeforeTheFirstShowRunWhenTheProgramEndsFirst) {
    // The long fallback keeps the report thread from starting before the application is destroyed.
    // The flag is read straight after the reset, so the destructor must run the queued reports
    // before it returns.
    app->setFinishStartUpFallback(60000);
    app->init();
    std::atomic<bool> ran{false};
    postReportTask([&] { ran = true; }, 0, false);
    app.reset();
    EXPECT_TRUE(ran.load());
}

// The automatic save's progress window, shown and closed before the main
// window was ever shown (no login yet), leaves the program running: closing a
// helper window never ends it, only the quit flow does.
TEST_F(AppObjectTest, ClosingTheSaveProgressWindowBeforeTheMainWindowKeepsTheProgramRunning) {
    app->init();
    ASSERT_FALSE(app->getMainWindow()->isVisible());
    // The window the program's saving thread gets.
    std::unique_ptr<platform::ProgressDialog> progress = platform::createProgressDialog();
    bool closed = false;
    bool stillRunning = false;
    // Looks every 5 ms for a visible progress dialog among the top-level widgets and stops it
    // once; closed keeps later ticks from doing so again.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!closed && qobject_cast<QProgressDialog *>(w) && w->isVisible()) {
                closed = true;
                progress->stop();
                // The loop has to survive 300 ms after the close. Had closing the last visible
                // window ended the program, exec would have returned before this timer set
                // stillRunning.
                QTimer::singleShot(300, [&stillRunning] {
                    stillRunning = true;
                    QCoreApplication::quit();
                });
            }
        }
    });
    // Runs as the first work inside exec, so the dialog opens and closes under a running event
    // loop.
    QTimer::singleShot(0, [&] {
        progress->start();
        watch.start(5);
    });
    // Ends a stuck test after 20 seconds. It also exits with code 0, so the two flags, not the
    // result of exec, tell success from a timeout.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::quit(); });
    guard.start(20000);
    EXPECT_EQ(app->exec(), 0);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stillRunning) << "the loop ended when the progress window closed";
}

// No window is shown: the fallback of 0 is enough to start the reporting. The event enters through
// a static call and is recognised by its name in the log, where it turns up some time later.
TEST_F(AppObjectTest, UpgradeEventsReachTheUsageReportOnceTheAppStartsReporting) {
    app->setFinishStartUpFallback(0);
    app->init();
    LogCapture log;
    Upgrade::UpgradeDataManager::reportUpgradeEvent("content", "upgrade_sink_probe", true, "", "", "", "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.count("report event: upgrade_sink_probe") > 0; }, 5000)) << log.text();
}

// Pins the literal values, since a changed constant would still compile. On Windows the "Global\"
// prefix makes the mutex visible to all sessions, so the single instance holds for the whole
// machine and not per login.
TEST(AppValues, FixedNamesOfTheShell) {
    EXPECT_STREQ(SingleApplication::kLocalServerName, "QuillonLite-LocalServer");
    EXPECT_STREQ(SingleApplication::kActivateMessage, "activate");
    EXPECT_STREQ(SingleApplication::kInstanceMutexName,
                 "Global\\QuillonLite-SingleApp-A1B2C3D4-E5F6-7890-ABCD-EF1234567890");
    EXPECT_STREQ(ZqLiteApplication::kServiceName, "QuillonLiteService");
    EXPECT_STREQ(ZqLiteApplication::kServiceProcessName, "QuillonService.exe");
    EXPECT_STREQ(ZqLiteApplication::kServerProcessName, "QuillonServer.exe");
    EXPECT_EQ(ZqLiteApplication::kStopServerCode, 132u);
    EXPECT_EQ(ZqLiteApplication::kStartServerCode, 133u);
    EXPECT_EQ(ZqLiteApplication::kStopSelfCode, 134u);
}

// The parent is expressed by appending "/.." and is not resolved, so the result is the folder's
// absolute path with that suffix.
TEST(FeatureFlagFolder, ParentWhenTheApplicationFolderHasNoTxt) {
    const QString withTxt = QString::fromStdString(quillon::test::makeTempDir("with").string());
    QDir(withTxt).mkdir("txt");
    const QString without = QString::fromStdString(quillon::test::makeTempDir("without").string());
    EXPECT_EQ(featureFlagFolder(withTxt), QDir(withTxt).absolutePath());
    EXPECT_EQ(featureFlagFolder(without), QDir(without).absolutePath() + "/..");
}

TEST(AbilityMaps, OnlyPresentNonEmptyKeysUpdateTheirSide) {
    // The same well-formed table serves both sides, so whether a side is updated depends only on
    // its key being present and not empty.
    const std::string table = R"([{"platform": 3, "abilitys": [{"feature": "clipboard", "original_version": "1.0.0",)"
                              R"( "final_version": "99.0.0"}]}])";
    struct Case {
        const char *name;
        std::map<std::string, std::string> answer;
        bool controlledUpdated;
        bool controllerUpdated;
    };
    const Case cases[] = {
        {"both", {{"controlled_ability_map", table}, {"controller_ability_map", table}}, true, true},
        {"no controller map", {{"controlled_ability_map", table}}, true, false},
        {"empty controlled map", {{"controlled_ability_map", ""}, {"controller_ability_map", table}}, false, true},
        {"neither", {}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because an updated flag left from the row before would hide a
        // side that was skipped.
        PublicModule::FeatureFlagConfig controlledSide(0);
        PublicModule::FeatureFlagConfig controllerSide(1);
        applyAbilityMaps(c.answer, controlledSide, controllerSide);
        EXPECT_EQ(controlledSide.isUpdated(), c.controlledUpdated);
        EXPECT_EQ(controllerSide.isUpdated(), c.controllerUpdated);
    }
}

// A process must match in both name and sysroot. 101 matches plainly; 102 matches despite
// capitals, the ".EXE" ending and a trailing slash on its path. 103 belongs to another sysroot,
// 104 has no readable environment, 105 is a different program and 106 names no sysroot, so these
// four are left running.
TEST(ServerSweep, EndsOnlyServersOfThisSysrootInAnyLetterCase) {
    quillon::test::FakeProcessApi processes;
    const std::string ours = quillon::test::currentSysroot().string();
    const std::string theirs = quillon::test::makeTempDir("other-host").string();
    processes.add(101, "QuillonServer");
    processes.environments[101] = {{"QUILLON_SYSROOT", ours}};
    processes.add(102, "QUILLONSERVER.EXE");
    processes.environments[102] = {{"QUILLON_SYSROOT", ours + "/"}};
    processes.add(103, "quillonserver");
    processes.environments[103] = {{"QUILLON_SYSROOT", theirs}};
    processes.add(104, "QuillonServer"); // environment unreadable: another user's
    processes.add(105, "QuillonService");
    processes.environments[105] = {{"QUILLON_SYSROOT", ours}};
    processes.add(106, "QuillonServer");
    processes.environments[106] = {{"HOME", "/nonexistent-home"}}; // default sysroot of another home

    LogCapture log;
    EXPECT_EQ(terminateServerProcesses(), 2);
    EXPECT_EQ(processes.terminated, (std::vector<uint32_t>{101, 102}));
    // The log uses one fixed spelling, whatever the process calls itself. The total of 2 rules out
    // a line for any further process.
    EXPECT_EQ(log.count("Terminated QuillonServer.exe, PID:101"), 1);
    EXPECT_EQ(log.count("Terminated QuillonServer.exe, PID:102"), 1);
    EXPECT_EQ(log.count("Terminated QuillonServer.exe"), 2);
}

// A result of 0 means not found: 201 has the right name but a foreign sysroot. Once 202 joins it
// is returned, although its name is in lower case and lacks ".exe", and 201 ahead of it does not
// end the search.
TEST(ServerSweep, ServiceLookupSkipsOtherSysroots) {
    quillon::test::FakeProcessApi processes;
    processes.add(201, "QuillonService");
    processes.environments[201] = {{"QUILLON_SYSROOT", quillon::test::makeTempDir("elsewhere").string()}};
    EXPECT_EQ(findProcessIdInThisSysroot("QuillonService.exe"), 0u);
    processes.add(202, "quillonservice");
    processes.environments[202] = {{"QUILLON_SYSROOT", quillon::test::currentSysroot().string()}};
    EXPECT_EQ(findProcessIdInThisSysroot("QuillonService.exe"), 202u);
}

} // namespace
