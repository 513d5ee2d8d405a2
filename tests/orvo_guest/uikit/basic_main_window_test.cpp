/*
 * Checks how a window that handles its own frame decides what a point hits, how mouse input then
 * moves, resizes or maximises it, and how it keeps its native style and size in step with the
 * host. The hit test and the drag limit are plain functions run over tables, while the window
 * tests send mouse events to a shown window on top of a fake host. That host must exist first,
 * because building a window already registers for session changes. The last test reads the system
 * version from the host's configuration file instead.
 */
#include <fstream>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "platform/sysroot.h"
#include "platform/window_host.h"
#include "support/fake_window_host.h"
#include "support/log_capture.h"

namespace {

using Hit = BasicMainWindow::HitTestInput;
using Result = BasicMainWindow::HitTestResult;
using quillon::test::LogCapture;

void pumpEvents() {
    // Handling one event can post others, so a single round may leave work such as a state change
    // half done.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

void sendWindowMouse(QWidget *w, QEvent::Type type, const QPoint &pos, Qt::MouseButtons buttons) {
    // A move event names no button of its own; the held ones are in buttons. The position is
    // relative to the window and is mapped to the screen at the moment of the call, so the same
    // pos means another screen point once the window has moved.
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void writeWindowHostIni(const std::string &body) {
    // Opening the stream truncates the file, so each call replaces the earlier settings instead of
    // adding to them.
    std::ofstream(platform::hostConfigPath()) << "[host]\n" << body;
}

// A 200 x 100 window with a 4 px frame and a 200 x 40 title bar, varied per row.
Hit base(QPoint p) {
    Hit in;
    // Physical and logical positions are equal here, as on a screen without scaling.
    in.physical = p;
    in.physicalSize = QSize(200, 100);
    in.frame = 4;
    in.logical = p;
    in.logicalWidth = 200;
    in.hasTitleBar = true;
    in.titleBarSize = QSize(200, 40);
    return in;
}

TEST(BasicMainWindowHitTest, Table) {
    struct Row {
        const char *what;
        Hit in;
        Result expected;
    };
    // Takes the input by value, so a change made for one row cannot leak into another.
    auto with = [](Hit in, auto change) {
        change(in);
        return in;
    };
    // With a 4 px frame x = 2 and x = 198 hit the side edges, but x = 4 and x = 196 are already
    // inside. A corner wins over the two edges that meet there. The top strip is at least 3 px
    // high, so y = 2 still counts as the top with a 2 px frame. Fixed and full-screen windows have
    // no resize edges.
    const std::vector<Row> rows{
        {"top-left corner", base({2, 2}), {HTTOPLEFT, true}},
        {"corner before edge", base({198, 98}), {HTBOTTOMRIGHT, true}},
        {"top-right", base({198, 2}), {HTTOPRIGHT, true}},
        {"bottom-left", base({2, 98}), {HTBOTTOMLEFT, true}},
        {"top", base({100, 2}), {HTTOP, true}},
        {"bottom", base({100, 98}), {HTBOTTOM, true}},
        {"left", base({2, 60}), {HTLEFT, true}},
        {"right", base({198, 60}), {HTRIGHT, true}},
        {"exactly b from the left is inside", base({4, 60}), {HTNOWHERE, false}},
        {"exactly b from the right is inside", base({196, 60}), {HTNOWHERE, false}},
        {"caption", base({100, 20}), {HTCAPTION, true}},
        {"top strip of 3 px with a thin frame", with(base({100, 2}), [](Hit &h) { h.frame = 2; }), {HTTOP, true}},
        {"fixed: no edges, caption", with(base({2, 2}), [](Hit &h) { h.fixed = true; }), {HTCAPTION, true}},
        {"fixed outside the title bar", with(base({100, 80}), [](Hit &h) { h.fixed = true; }), {HTCLIENT, true}},
        {"fixed with hit test disabled",
         with(base({2, 2}), [](Hit &h) { h.fixed = h.hitTestDisabled = true; }),
         {HTCLIENT, true}},
        {"full screen", with(base({2, 2}), [](Hit &h) { h.fullScreen = true; }), {HTCLIENT, true}},
        {"caption child", with(base({100, 20}), [](Hit &h) { h.child = Hit::CaptionChild; }), {HTCAPTION, true}},
        {"bound min button", with(base({100, 20}), [](Hit &h) { h.child = Hit::MinButton; }), {HTMINBUTTON, true}},
        {"bound max button", with(base({100, 20}), [](Hit &h) { h.child = Hit::MaxButton; }), {HTMAXBUTTON, true}},
        {"bound close button", with(base({100, 20}), [](Hit &h) { h.child = Hit::CloseButton; }), {HTCLOSE, true}},
        {"other child", with(base({100, 20}), [](Hit &h) { h.child = Hit::OtherChild; }), {HTNOWHERE, false}},
        {"maximised shifts the caption by 4",
         with(base({100, 5}), [](Hit &h) { h.maximized = true; }),
         {HTCAPTION, true}},
        {"title bar deleted, strip height",
         with(base({100, 20}),
              [](Hit &h) {
                  // Without a title bar widget, titleBarHeight alone marks the caption: with 30, y
                  // = 20 lies in it and y = 35 does not.
                  h.hasTitleBar = false;
                  h.titleBarHeight = 30;
              }),
         {HTCAPTION, true}},
        {"title bar deleted, below the strip",
         with(base({100, 35}),
              [](Hit &h) {
                  h.hasTitleBar = false;
                  h.titleBarHeight = 30;
              }),
         {HTNOWHERE, false}},
        {"title bar deleted, no strip",
         with(base({100, 20}), [](Hit &h) { h.hasTitleBar = false; }),
         {HTNOWHERE, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Result got = BasicMainWindow::hitTest(row.in);
        EXPECT_EQ(got.code, row.expected.code);
        // Throughout the table, consumed is false exactly where the code is HTNOWHERE.
        EXPECT_EQ(got.consumed, row.expected.consumed);
    }
}

TEST(BasicMainWindowHitTest, DragClampTable) {
    struct Row {
        int top;
        bool moved;
        int expectedTop;
    };
    // Work area bottom 1040, title strip 40.
    for (const Row &row : std::vector<Row>{
             {900, false, 900}, {999, false, 999}, {1000, true, 1000}, {1030, true, 1000}, {5000, true, 1000}}) {
        QRect rect(10, row.top, 300, 200);
        // The lowest allowed top is 1040 - 40 = 1000, which keeps the title strip in view. The
        // result tells whether the limit was reached rather than whether the rectangle changed: a
        // top of exactly 1000 gives true and stays 1000.
        EXPECT_EQ(BasicMainWindow::clampDragRect(rect, 1040, 40), row.moved) << row.top;
        EXPECT_EQ(rect.top(), row.expectedTop);
        // The rectangle is shifted as a whole; its height must not shrink at the limit.
        EXPECT_EQ(rect.height(), 200);
    }
}

class BasicMainWindowTest : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so it outlives the windows that tests
    // create as locals.
    quillon::test::FakeWindowHost host;
};

TEST_F(BasicMainWindowTest, CaptionDragMovesTheWindowAndStopsAtTheWorkArea) {
    BasicMainWindow window;
    window.setTitleBarHeight(40);
    window.setGeometry(100, 100, 300, 200);
    window.show();
    pumpEvents();
    sendWindowMouse(&window, QEvent::MouseButtonPress, QPoint(50, 10), Qt::LeftButton);
    // The press was at screen point (150, 110) and this move is at (180, 130), so the window
    // follows by (30, 20) from (100, 100) to (130, 120).
    sendWindowMouse(&window, QEvent::MouseMove, QPoint(80, 30), Qt::LeftButton);
    EXPECT_EQ(window.pos(), QPoint(130, 120));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Far below the screen on purpose: the window must stop where its 40 px title strip just fits
    // above the bottom of the work area.
    sendWindowMouse(&window, QEvent::MouseMove, QPoint(50, 10 + area.height() * 2), Qt::LeftButton);
    EXPECT_EQ(window.y(), area.y() + area.height() - 40);
    LogCapture log;
    sendWindowMouse(&window, QEvent::MouseButtonRelease, QPoint(50, 10), Qt::NoButton);
    EXPECT_TRUE(log.has("info", "WM_EXITSIZEMOVE"));
    // After the release the mouse no longer drags.
    const QPoint at = window.pos();
    // No button is held in this move, and the window must stay where the drag left it.
    sendWindowMouse(&window, QEvent::MouseMove, QPoint(90, 90), Qt::NoButton);
    EXPECT_EQ(window.pos(), at);
}

TEST_F(BasicMainWindowTest, EdgeDragResizes) {
    BasicMainWindow window;
    window.setTitleBarHeight(40);
    window.setGeometry(100, 100, 300, 200);
    window.show();
    pumpEvents();
    // In a 300 x 200 window this point is 2 px from the right and bottom edges, so it grabs the
    // bottom-right corner. The drag by (20, 30) then gives 320 x 230 with the top-left corner in
    // place.
    sendWindowMouse(&window, QEvent::MouseButtonPress, QPoint(298, 198), Qt::LeftButton);
    sendWindowMouse(&window, QEvent::MouseMove, QPoint(318, 228), Qt::LeftButton);
    sendWindowMouse(&window, QEvent::MouseButtonRelease, QPoint(318, 228), Qt::NoButton);
    EXPECT_EQ(window.geometry(), QRect(100, 100, 320, 230));
}

TEST_F(BasicMainWindowTest, CaptionDoubleClickMaximisesIntoTheWorkAreaUnlessFixed) {
    BasicMainWindow window;
    window.setTitleBarHeight(40);
    window.setGeometry(100, 100, 300, 200);
    window.show();
    pumpEvents();
    sendWindowMouse(&window, QEvent::MouseButtonDblClick, QPoint(50, 10), Qt::LeftButton);
    pumpEvents();
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(window.geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    // Restoring brings back the geometry from before the double click, so maximising must not
    // overwrite it.
    window.toggleMaximized();
    pumpEvents();
    EXPECT_EQ(window.geometry(), QRect(100, 100, 300, 200));

    BasicMainWindow fixed;
    fixed.setFixedWindowSize(QSize(680, 480));
    fixed.setTitleBarHeight(40);
    fixed.show();
    pumpEvents();
    sendWindowMouse(&fixed, QEvent::MouseButtonDblClick, QPoint(50, 10), Qt::LeftButton);
    // The system uses the low four bits of a command for itself, so they have to be masked off:
    // 0xF032 & 0xFFF0 is 0xF030. True means that the fixed window swallows the command; the
    // resizable one returns false.
    EXPECT_TRUE(fixed.handleSystemCommand(0xF032)); // SC_MAXIMIZE with the caption's low bits
    EXPECT_FALSE(window.handleSystemCommand(0xF030));
    // The state can also be set directly, past the command handler. The window undoes it while
    // events are processed, hence the pump before the checks.
    fixed.setWindowState(Qt::WindowMaximized);
    pumpEvents();
    EXPECT_FALSE(fixed.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(fixed.size(), QSize(680, 480));
}

TEST_F(BasicMainWindowTest, StyleWordReadModifyWrite) {
    BasicMainWindow window;
    const uint64_t id = window.hostWindowId();
    const uint32_t frameBits =
        platform::window::WS_CAPTION | platform::window::WS_THICKFRAME | platform::window::WS_MAXIMIZEBOX;
    // The default host is Windows 10: the native frame bits are set.
    EXPECT_EQ(host.styles[id], frameBits);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    host.styles[id] |= 0x10000000; // another bit the window must keep
    window.setNativeFrameStyle(false);
    // Turning the frame off clears just the three frame bits. Writing a whole new style word
    // instead would lose bits that others have set.
    EXPECT_EQ(host.styles[id], 0x10000000u);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    window.setNativeFrameStyle(true);
    EXPECT_EQ(host.styles[id], 0x10000000u | frameBits);

    // Drops the writes made so far, so that only those caused by the screen change are counted.
    host.styleWrites.clear();
    // Called by name through the meta-object, so the method has to stay a slot or invokable;
    // renaming it would only show at run time, as missing writes.
    QMetaObject::invokeMethod(&window, "onScreenChanged", Q_ARG(QScreen *, QGuiApplication::primaryScreen()));
    ASSERT_EQ(host.styleWrites.size(), 2u);
    // The first write takes the caption and the thick frame away but keeps the maximise box, and
    // the second puts both back. The style ends as it began, with the foreign bit kept in both
    // steps.
    EXPECT_EQ(host.styleWrites[0].second, 0x10000000u | platform::window::WS_MAXIMIZEBOX);
    EXPECT_EQ(host.styleWrites[1].second, 0x10000000u | frameBits);
    EXPECT_EQ(host.frameExtensions, 1);
}

TEST_F(BasicMainWindowTest, UnlockedSessionRefreshesTheSize) {
    BasicMainWindow resizable;
    resizable.resize(300, 200);
    BasicMainWindow fixed;
    fixed.setFixedWindowSize(QSize(680, 480));
    LogCapture log;
    host.fireSessionChange(platform::window::WTS_SESSION_UNLOCK);
    EXPECT_TRUE(log.has("info", "Width: 300, height: 200"));
    EXPECT_TRUE(log.has("info", "refreshSize: 680, 480"));
    EXPECT_EQ(resizable.size(), QSize(300, 200));
    // The fixed window grows by one pixel each way and returns to 680 x 480 only when events are
    // processed, so the order of these checks around pumpEvents() matters.
    EXPECT_EQ(fixed.size(), QSize(681, 481));
    pumpEvents();
    EXPECT_EQ(fixed.size(), QSize(680, 480));

    // Other changes, and a maximised window, are left alone.
    log.clear();
    host.fireSessionChange(7);
    resizable.setWindowState(Qt::WindowMaximized);
    host.fireSessionChange(platform::window::WTS_SESSION_UNLOCK);
    // Counts only the line a resizable window writes. The fixed window is still alive and its
    // refreshSize line does not match this text.
    EXPECT_EQ(log.count("Width: "), 0);
}

TEST_F(BasicMainWindowTest, SessionRegistrationFailureIsLogged) {
    // Has to be set before the window exists, since registration takes place while it is built.
    host.sessionRegistrationWorks = false;
    LogCapture log;
    BasicMainWindow window;
    EXPECT_TRUE(log.has("error", "register session notification failed"));
}

TEST_F(BasicMainWindowTest, TitleBarDeletedFallsBackToTheStripHeight) {
    BasicMainWindow window;
    window.resize(300, 200);
    auto *bar = new QWidget(&window);
    bar->setGeometry(0, 0, 300, 40);
    auto *close = new QPushButton(bar);
    close->setGeometry(250, 0, 48, 40);
    window.setTitleBar(bar);
    window.setCloseButton(close);
    EXPECT_EQ(window.hitTestAt(QPoint(100, 20)), (Result{HTCAPTION, true}));
    EXPECT_EQ(window.hitTestAt(QPoint(260, 20)), (Result{HTCLOSE, true}));
    // Also deletes the close button, its child. The window must forget both: titleBar() gives
    // null, and the hit test falls back to the strip height, which is not set yet.
    delete bar;
    EXPECT_EQ(window.titleBar(), nullptr);
    EXPECT_EQ(window.hitTestAt(QPoint(100, 20)), (Result{HTNOWHERE, false}));
    window.setTitleBarHeight(30);
    EXPECT_EQ(window.hitTestAt(QPoint(100, 20)), (Result{HTCAPTION, true}));
}

TEST_F(BasicMainWindowTest, WindowDeletedWithItsTitleBarChildCallsNoSlotOfTheDeadWindow) {
    // The bar goes among QWidget's children after the window's own destructor;
    // UBSan's vptr check stops the test if the window's slot still runs then.
    auto *window = new BasicMainWindow;
    auto *bar = new QWidget(window);
    window->setTitleBar(bar);
    // Becomes null when the bar is destroyed, which shows that deleting the window took the child
    // with it.
    QPointer<QWidget> watched(bar);
    delete window;
    EXPECT_TRUE(watched.isNull());
}

TEST_F(BasicMainWindowTest, ToolButtonReplaysClicksOnTheBoundButton) {
    QPushButton close;
    int clicks = 0;
    QObject::connect(&close, &QPushButton::clicked, [&clicks] { ++clicks; });
    BasicWindowToolButton tool;
    // Starts at -1 so that the check for 0 proves the call wrote it, even though the press was not
    // handled.
    long result = -1;
    EXPECT_FALSE(tool.onNcButtonDown(&result)); // unbound
    EXPECT_EQ(result, 0);
    tool.setButton(&close);
    // Press on the caption button, release over it: one click.
    tool.setHovered(true);
    EXPECT_TRUE(tool.onNcButtonDown(&result));
    EXPECT_TRUE(tool.onNcButtonUp(&result, true));
    EXPECT_EQ(clicks, 1);
    // Pressed, then released elsewhere: the release lands outside the button.
    EXPECT_TRUE(tool.onNcButtonDown(&result));
    tool.setHovered(false);
    // The release still belongs to the earlier press and is consumed, but without the hover it
    // does not click. It also ends the press, so the next release returns false.
    EXPECT_TRUE(tool.onNcButtonUp(&result, true));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(tool.onNcButtonUp(&result, true)); // nothing pressed
}

TEST(BasicModelWinBackWidget, RoundedOnlyFromBuild22000) {
    struct Row {
        const char *ini;
        int radius;
    };
    // The radius depends on the build reaching 22000. In the last row the build is high enough,
    // but the version cannot be read, and the corners stay square.
    for (const Row &row : std::vector<Row>{{"os_version=10.0.19045\n", 0},
                                           {"os_version=10.0.22000\n", 8},
                                           {"os_version=10.0.22631\n", 8},
                                           {"os_version=6.1.7601\n", 0},
                                           {"os_version=10.0.22631\nunavailable=RtlGetNtVersionNumbers\n", 0}}) {
        SCOPED_TRACE(row.ini);
        writeWindowHostIni(row.ini);
        EXPECT_EQ(BasicModelWinBackWidget::cornerRadius(), row.radius);
    }
    // Relies on the file left by the last row, where the version function is unavailable. Moving
    // that row or adding one after it would break this check; the sevens are just marks that must
    // come back unchanged.
    uint32_t major = 7, minor = 7, build = 7;
    getNtVersionNumbers(major, minor, build);
    EXPECT_EQ(major, 7u); // unavailable: the caller's values stay
}

} // namespace
