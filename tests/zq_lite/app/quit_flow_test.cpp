#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "connected_app_fixture.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "platform/autostart_entry.h"
#include "platform/service_control.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "zq_lite/app/tray_menu_widget.h"
#include "zq_lite/app/tray_watch.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/homepage/zq_lite_quit_dialog.h"
#include "zq_lite/homepage/zq_lite_title_bar.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"
#include "zq_lite/official/zq_lite_overlay.h"

namespace {

using quillon::test::StandInProcess;

// The sign-in start entry's Exec line; empty when there is no entry.
std::string autostartExec() {
    std::ifstream in(platform::autostart::entryPath("QuillonLite"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Exec=", 0) == 0) {
            return line.substr(5);
        }
    }
    return {};
}

// The program against a running stand-in service, connected.
class QuitFlowTest : public ConnectedAppFixture {
protected:
    // The tray comes with the rest of the start-up, which a hidden window gets at once here.
    void beforeInit() override { app->setFinishStartUpFallback(0); }
    ZqLiteQuitDialog *openQuitDialog() {
        app->getMainWindow()->show();
        app->showQuitDialog();
        return app->getQuitDialog();
    }
};

TEST_F(QuitFlowTest, DialogSitsCentredOverTheMainWindowAndIsBuiltOnce) {
    ZqLiteQuitDialog *dialog = openQuitDialog();
    ZqLiteOverlay *overlay = app->getQuitOverlay();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->parentWidget(), app->getMainWindow());
    EXPECT_EQ(overlay->geometry(), QRect(0, 0, 680, 480));
    EXPECT_EQ(dialog->parentWidget(), overlay);
    EXPECT_EQ(dialog->pos(), QPoint(116, 152));
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(dialog->isVisible());

    app->showQuitDialog();
    EXPECT_EQ(app->getQuitDialog(), dialog);
    EXPECT_EQ(app->getQuitOverlay(), overlay);

    // Escape closes both without quitting: only overlayHidden follows.
    QSignalSpy confirmed(dialog, &ZqLiteQuitDialog::confirmed);
    QSignalSpy cancelled(dialog, &ZqLiteQuitDialog::cancelled);
    QSignalSpy hidden(overlay, &ZqLiteOverlay::overlayHidden);
    QTest::keyClick(overlay, Qt::Key_Escape);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(hidden.count(), 1);
    EXPECT_EQ(confirmed.count() + cancelled.count(), 0);

    // Shown again: the same two widgets; a click on the dimmed area does nothing.
    app->showQuitDialog();
    EXPECT_EQ(app->getQuitDialog(), dialog);
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(hidden.count(), 1);

    // "取消" only hides.
    QTest::mouseClick(dialog->cancelBtn(), Qt::LeftButton);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(recordedInts(standIn, "control").empty());
}

TEST_F(QuitFlowTest, ResizingKeepsTheContentCentred) {
    ZqLiteQuitDialog *dialog = openQuitDialog();
    ZqLiteOverlay *overlay = app->getQuitOverlay();
    overlay->setFixedSize(900, 600);
    EXPECT_EQ(dialog->pos(), QPoint((900 - 448) / 2, (600 - 176) / 2));
}

TEST_F(QuitFlowTest, ConfirmStopsTheServerThenTheServiceAndEndsTheLoop) {
    auto *notices = dynamic_cast<NotifyCenter::NotifyBoxManager *>(NotifyCenter::NotifyBoxManager::instance());
    ASSERT_NE(notices, nullptr);
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyControlled;
    info.notifyBoxSubType = NotifyCenter::kSubControlledConnected;
    info.marjorName = "controller";
    info.success = true;
    notices->showNotifyBox(info);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices->isBusy() && notices->boxes().size() == 1; }, 10000));

    ZqLiteQuitDialog *dialog = openQuitDialog();
    QTimer::singleShot(0, dialog, [dialog] { QTest::mouseClick(dialog->confirmBtn(), Qt::LeftButton); });
    EXPECT_EQ(app->exec(), 0);
    EXPECT_FALSE(app->getQuitOverlay()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices->boxes().isEmpty(); }, 10000)); // notices closed
    EXPECT_TRUE(QTest::qWaitFor([&] { return recordedInts(standIn, "control").size() >= 2; }, 20000));
    EXPECT_EQ(recordedInts(standIn, "control"), (std::vector<int>{132, 134}));
    const std::vector<int> cmds = recordedInts(standIn, "cmd");
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 9), 0); // not controlled: no terminate request
}

class ControlledQuitFlowTest : public QuitFlowTest {
protected:
    QJsonObject script() const override {
        // The service reports the session on connecting and answers the state
        // query with it too: a "not controlled" answer would end it again.
        return {{"on_connect", QJsonArray{QJsonObject{{"cmd", 7}, {"data", "controller-1"}}}},
                {"replies", QJsonObject{{"25", QJsonArray{QJsonObject{{"cmd", 23}, {"is_controlled", true}}}}}}};
    }
};

TEST_F(ControlledQuitFlowTest, QuitWhileControlledEndsTheSessionFirst) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isControlled(); }, 20000));
    quillon::test::LogCapture log;
    app->stopServiceAndQuit();
    // The request travels the pipe and the codes the service manager, so the
    // service may see them in either order: the program's order is its log's.
    const std::string text = log.text();
    const size_t terminate = text.find("ZqLiteApplication: Sent terminate controlled connection request");
    const size_t stop = text.find("ZqLiteApplication::controlServerProcess, bStart:0");
    ASSERT_NE(terminate, std::string::npos);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(terminate, stop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordedInts(standIn, "control").size() >= 2; }, 20000));
    EXPECT_EQ(recordedInts(standIn, "control"), (std::vector<int>{132, 134}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<int> cmds = recordedInts(standIn, "cmd");
            return std::count(cmds.begin(), cmds.end(), 9) == 1;
        },
        20000));
}

TEST_F(QuitFlowTest, TrayDoubleClickShowsAndTheMenuQuitsOverTheWindow) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getTrayIcon() != nullptr; }, 5000));
    QSystemTrayIcon *tray = app->getTrayIcon();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), QString::fromUtf8("KelvoraOrvo远程 精简版"));
    // The guest login has shown the window; hidden again, only a double click brings it back.
    app->getMainWindow()->hide();
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(app->getMainWindow()->isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(app->getMainWindow()->isVisible());
    app->getMainWindow()->hide();

    // Each context click builds a new menu; item 1 shows the window, then the quit dialog.
    auto menus = [] {
        QList<TrayMenuWidget *> out;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *m = qobject_cast<TrayMenuWidget *>(w); m && m->isVisible()) {
                out << m;
            }
        }
        return out;
    };
    emit tray->activated(QSystemTrayIcon::Context);
    ASSERT_EQ(menus().size(), 1);
    TrayMenuWidget *menu = menus().first();
    QPointer<TrayMenuWidget> guard(menu);
    auto items = menu->findChildren<TrayMenuItem *>();
    ASSERT_EQ(items.size(), 2);
    QTest::mouseClick(items[1], Qt::LeftButton);
    EXPECT_TRUE(app->getMainWindow()->isVisible());
    ASSERT_NE(app->getQuitOverlay(), nullptr);
    EXPECT_TRUE(app->getQuitOverlay()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
    EXPECT_TRUE(recordedInts(standIn, "control").empty());
}

class AutoRunTest : public QuitFlowTest {
protected:
    void SetUp() override {
        argc = 3;
        argv[1] = option;
        argv[2] = launcher;
        QuitFlowTest::SetUp();
    }
    void TearDown() override {
        QuitFlowTest::TearDown();
        argc = 1;
        argv[1] = nullptr;
    }
    static inline char option[] = "--lite-launcher-path";
    static inline char launcher[] = "/opt/quillon/QuillonLite.exe";
};

TEST_F(AutoRunTest, TheCheckBoxWritesTheAutostartEntryOfTheLauncherAndTellsTheService) {
    ZqLiteQuitDialog *dialog = openQuitDialog();
    EXPECT_FALSE(dialog->autoRunBox()->isChecked());
    EXPECT_EQ(autostartExec(), ""); // building writes nothing
    const size_t before = recordedInts(standIn, "cmd").size();

    dialog->autoRunBox()->setChecked(true);
    EXPECT_EQ(autostartExec(), "\"/opt/quillon/QuillonLite.exe\" \"--auto-run\"");
    EXPECT_TRUE(dialog->autoRunBox()->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return recordedInts(standIn, "cmd").size() > before; }, 20000));
    EXPECT_EQ(recordedInts(standIn, "cmd").back(), 13);

    dialog->autoRunBox()->setChecked(false);
    EXPECT_EQ(autostartExec(), "");
    EXPECT_FALSE(std::filesystem::exists(platform::autostart::entryPath("QuillonLite")));
    // Removing what is not there is fine too.
    dialog->setAutoRun(false);
    EXPECT_EQ(autostartExec(), "");
}

class AutoRunOptionLastTest : public QuitFlowTest {
protected:
    void SetUp() override {
        argc = 2;
        argv[1] = option;
        QuitFlowTest::SetUp();
    }
    void TearDown() override {
        QuitFlowTest::TearDown();
        argc = 1;
        argv[1] = nullptr;
    }
    static inline char option[] = "--lite-launcher-path";
};

TEST_F(AutoRunOptionLastTest, WithoutALauncherTheEntryStartsTheProgramItself) {
    // No launcher is named (the run command's case): the running program is it.
    const QString program = QCoreApplication::applicationFilePath();
    EXPECT_EQ(ZqLiteQuitDialog::getLauncherPath(), program);
    ZqLiteQuitDialog *dialog = openQuitDialog();
    QTest::mouseClick(dialog->autoRunBox(), Qt::LeftButton, {}, QPoint(8, dialog->autoRunBox()->height() / 2));
    EXPECT_EQ(autostartExec(), "\"" + program.toStdString() + "\" \"--auto-run\"");
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->autoRunBox()->isChecked());
    // A restart reads the entry's state.
    SettingModel::resetForTesting();
    EXPECT_TRUE(SettingModel().isAutoRunEnabled());
    QTest::mouseClick(dialog->autoRunBox(), Qt::LeftButton, {}, QPoint(8, dialog->autoRunBox()->height() / 2));
    EXPECT_FALSE(dialog->autoRunBox()->isChecked());
    EXPECT_EQ(autostartExec(), "");
    SettingModel::resetForTesting();
    EXPECT_FALSE(SettingModel().isAutoRunEnabled());
}

// The desktop's tray comes and goes under a probe the test controls.
class TrayPresenceTest : public QuitFlowTest {
protected:
    void beforeInit() override {
        QuitFlowTest::beforeInit();
        TrayWatch::setProbeForTesting([this] { return tray.load(); });
        app->setTrayWatchInterval(10);
    }
    void TearDown() override {
        QuitFlowTest::TearDown();
        TrayWatch::setProbeForTesting(nullptr);
    }
    void clickMinimise() { QTest::mouseClick(app->getMainWindow()->getTitleBar()->minimizeButton(), Qt::LeftButton); }
    std::atomic<bool> tray{false};
};

TEST_F(TrayPresenceTest, WithoutATrayMinimisingIconifiesAndAVanishingTrayBringsTheWindowBack) {
    ZqLiteMainWindow *window = app->getMainWindow();
    ASSERT_TRUE(window->isVisible());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // No tray: the window goes to the task bar, still there to click.
        tray = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isTrayAvailable(); }, 5000));
        window->showNormal();
        clickMinimise();
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->isMinimized());

        // A tray appears: minimising hides to it, as ever.
        tray = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrayAvailable(); }, 5000));
        window->showNormal();
        clickMinimise();
        EXPECT_FALSE(window->isVisible());

        // The tray goes away while the window hides in it: the window comes
        // back to the task bar rather than being lost.
        tray = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 5000));
        EXPECT_TRUE(window->isMinimized());
    }
}

TEST_F(TrayPresenceTest, ClosingTheLastVisibleWindowWithoutATrayLeavesTheMainWindowReachable) {
    ZqLiteMainWindow *window = app->getMainWindow();
    // Closing the main window itself asks to quit and leaves it on screen.
    window->close();
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(app->getQuitOverlay(), nullptr);
    EXPECT_TRUE(app->getQuitOverlay()->isVisible());
    app->getQuitOverlay()->hideOverlay();

    tray = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrayAvailable(); }, 5000));
    clickMinimise();
    ASSERT_FALSE(window->isVisible());
    // The tray is gone before the watch looks again, and the program's last
    // visible window closes (Qt says so only inside its event loop).
    window->setTrayAvailable(false);
    emit app->lastWindowClosed();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
}

} // namespace
