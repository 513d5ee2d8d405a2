#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app_fixture.h"
#include "zq_lite/app/tray_menu_widget.h"
#include "zq_lite/homepage/zq_controller_info_view.h"
#include "zq_lite/homepage/zq_lite_main_window.h"
#include "zq_lite/homepage/zq_lite_quit_dialog.h"
#include "zq_lite/official/zq_lite_overlay.h"
#include "zq_lite/screen_vs_render.h"

namespace {

// The windows as they stand on screen. With SHELL_SHOT_DIR set each picture is
// saved there for a look (run under Xvfb with QT_QPA_PLATFORM=xcb).
void save(const QImage &image, const char *name) {
    const QByteArray dir = qgetenv("SHELL_SHOT_DIR");
    if (!dir.isEmpty()) {
        image.save(QString::fromLocal8Bit(dir) + "/" + name);
    }
}

using ShellScreenshot = AppFixture;

TEST_F(ShellScreenshot, QuitDialogOverTheMainWindow) {
    app->init();
    app->getMainWindow()->show();
    app->showQuitDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->getMainWindow()));
    const QImage shot = app->getMainWindow()->grab().toImage();
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(680, 480));
    // Dimmed outside the card, white inside its upper part.
    const QColor outside = shot.pixelColor(20, 460);
    EXPECT_LT(outside.red(), 248);
    EXPECT_GT(qGray(shot.pixel(116 + 300, 152 + 60)), 240);
    save(shot, "quit_dialog.png");
}

// The clock in the controlled page's header and the duration in its card tick
// together under the quit dialog: on screen the dim layer still covers the
// whole window, as a fresh render of it does.
TEST_F(ShellScreenshot, QuitDialogStaysDimOverTheTickingControlledPage) {
    app->init();
    ZqLiteMainWindow *window = app->getMainWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ZqControllerInfo info;
    info.alias = "Alice";
    info.joinType = 2;
    window->switchToControlled(info);
    app->showQuitDialog();
    QTest::qWait(50);
    for (int i = 0; i < 3; ++i) {
        QMetaObject::invokeMethod(window->getInfoView(), "onTimer", Qt::DirectConnection);
        QTest::qWait(50);
    }
    const quillon::test::StalePixels stale = quillon::test::stalePixels(window);
    save(window->screen()->grabWindow(window->winId()).toImage(), "quit_dialog_controlled_screen.png");
    EXPECT_EQ(stale.count, 0) << quillon::test::describe(stale).toStdString();
}

// Counts the repaints a window asks for.
struct UpdateRequests : QObject {
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        count += event->type() == QEvent::UpdateRequest ? 1 : 0;
        return false;
    }
};

// New codes and the reconnect countdown change three separate spots of the
// idle page under the dialog's shadow; the layer stays whole, and a still
// window asks for no repaint once it is drawn.
TEST_F(ShellScreenshot, QuitDialogStaysDimOverTheIdlePageWhenItsCodesChange) {
    app->init();
    ZqLiteMainWindow *window = app->getMainWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->updateRemoteAssistInfo("123456789", "abcdefgh");
    window->showDisconnectBar(15);
    app->showQuitDialog();
    QTest::qWait(50);
    window->updateRemoteAssistInfo("987654321", "hgfedcba");
    window->showDisconnectBar(14);
    QTest::qWait(50);
    const quillon::test::StalePixels stale = quillon::test::stalePixels(window);
    EXPECT_EQ(stale.count, 0) << quillon::test::describe(stale).toStdString();
    window->hideDisconnectBar();
    QTest::qWait(50);
    UpdateRequests requests;
    window->installEventFilter(&requests);
    QTest::qWait(300);
    window->removeEventFilter(&requests);
    EXPECT_EQ(requests.count, 0);
}

TEST_F(ShellScreenshot, TrayMenu) {
    auto *menu = new TrayMenuWidget();
    menu->setItems({{":/zq_lite/tray/app_show_window.svg", QString::fromUtf8("显示主界面"), false},
                    {":/zq_lite/tray/app_quit.svg", QString::fromUtf8("退出"), false}});
    menu->popupAt(QPoint(400, 400));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QImage shot(menu->size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(QColor(90, 110, 140));
    QPainter painter(&shot);
    painter.drawPixmap(0, 0, menu->grab());
    painter.end();
    EXPECT_GT(qGray(shot.pixel(menu->width() / 2, menu->height() / 2)), 200);
    save(shot.scaled(shot.size() * 3), "tray_menu.png");
    delete menu;
}

} // namespace
