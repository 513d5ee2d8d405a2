/*
 * Tests the round menu, the triangle menu with its second-level menus, a slider style, and the
 * press source that tells a triangle menu when to close. Menus are filled from MenuItemInfo lists,
 * and events go straight to their rows, which report a click as an index. GlobalPressSource passes
 * presses and the loss of activation to its registered consumers; the menu closes when the point
 * lies outside both itself and its open second-level menu. Closed menus are deleted late, so tests
 * flush those deletes before they expect a null QPointer.
 */
#include <QApplication>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "orvo_guest/common/global_press_source.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/round_menu.h"
#include "orvo_guest/uikit/triangle_menu.h"

namespace {

using namespace UiKit;

// deleteLater() posts an event that is normally handled back in the event loop. Sending it here
// makes the QPointers null at once, without spinning the loop and letting timers or input in.
void flushMenuDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Sends one event and has its effect done on return. The default point (-1, -1) means that no
// point was given and selects the widget's center, so that exact point cannot be sent. A point
// outside the widget is passed on as it is.
void sendToMenu(QWidget *w, QEvent::Type type, Qt::MouseButton button = Qt::LeftButton, QPoint local = QPoint(-1, -1)) {
    if (type == QEvent::Enter || type == QEvent::Leave) {
        QEvent e(type);
        QApplication::sendEvent(w, &e);
        return;
    }
    if (local == QPoint(-1, -1)) {
        local = QPoint(w->width() / 2, w->height() / 2);
    }
    // The buttons held are those after the event, as Qt defines them: the button itself on a
    // press, none on a release.
    QMouseEvent e(type, local, w->mapToGlobal(local), button,
                  type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::MouseButtons(Qt::NoButton),
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void click(QWidget *w) {
    sendToMenu(w, QEvent::MouseButtonPress);
    sendToMenu(w, QEvent::MouseButtonRelease);
}

// The icon name follows from the text: "Copy" gives "menu/Copy". Neither the disabled flag nor a
// second-level menu is set here; tests add those themselves.
MenuItemInfo entry(const QString &text, bool visible = true) {
    MenuItemInfo info;
    info.iconName = "menu/" + text;
    info.text = text;
    info.visible = visible;
    return info;
}

QVector<MenuItemInfo> entries(const QStringList &texts) {
    QVector<MenuItemInfo> out;
    for (const QString &t : texts) {
        out << entry(t);
    }
    return out;
}

TEST(RoundMenu, RowsReportTheirIndexAndDisabledRowsIgnoreTheMouse) {
    QPointer<RoundMenuWidget> menu = new RoundMenuWidget;
    QVector<MenuItemInfo> items = entries({"Copy", "Paste", "Delete"});
    items[1].disabled = true;
    menu->setMenuItems(items);
    QSignalSpy clicked(menu.data(), &RoundMenuWidget::clicked);
    const QList<RoundMenuItem *> rows = menu->findChildren<RoundMenuItem *>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->height(), 28);
    // The last row reports 2, so the disabled row before it keeps its place in the numbering even
    // though its own click is dropped.
    click(rows[2]);
    click(rows[1]);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 2);

    // Disabled: masked, transparent, deaf.
    EXPECT_EQ(rows[1]->state(), 3);
    ASSERT_NE(rows[1]->mask(), nullptr);
    EXPECT_TRUE(rows[1]->mask()->isVisibleTo(rows[1]));
    sendToMenu(rows[1], QEvent::Enter);
    EXPECT_EQ(rows[1]->state(), 3);
    EXPECT_EQ(menuRowColor(3).alpha(), 0);
    MenuMaskWidget *mask = rows[1]->mask();
    // Enabling hides the mask without deleting it, and disabling shows the same object again, so
    // repeated switching does not pile up masks.
    rows[1]->setItemEnabled(true);
    EXPECT_FALSE(mask->isVisibleTo(rows[1]));
    rows[1]->setItemEnabled(false);
    EXPECT_EQ(rows[1]->mask(), mask); // one mask only
    EXPECT_TRUE(mask->isVisibleTo(rows[1]));

    // Pressed, dragged out and released outside: nothing, until Leave resets it.
    sendToMenu(rows[0], QEvent::MouseButtonPress);
    EXPECT_EQ(rows[0]->state(), 2);
    // y = 200 is far below a row of 28 pixels. The release neither reports a click nor resets the
    // pressed state.
    sendToMenu(rows[0], QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(-5, 200));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(rows[0]->state(), 2);
    sendToMenu(rows[0], QEvent::Leave);
    EXPECT_EQ(rows[0]->state(), 0);
    // The right button does not even lead to the pressed state, so there is nothing to reset
    // afterwards.
    sendToMenu(rows[0], QEvent::MouseButtonPress, Qt::RightButton);
    sendToMenu(rows[0], QEvent::MouseButtonRelease, Qt::RightButton);
    EXPECT_EQ(rows[0]->state(), 0);
    EXPECT_EQ(clicked.count(), 1);
    // The menu was not shown or closed here, so it has not deleted itself and the test has to.
    delete menu;
}

TEST(RoundMenu, PopsUpWhereAskedAndDeletesItselfOnFocusOut) {
    QWidget anchor;
    anchor.move(200, 150);
    anchor.resize(100, 40);
    anchor.show();
    QPointer<RoundMenuWidget> menu = new RoundMenuWidget;
    menu->setMenuItems(entries({"Copy"}));
    menu->popup(QPoint(10, 20), &anchor);
    // With an anchor the point is in the anchor's coordinates; with a null anchor, as further
    // down, it is taken as a global position.
    EXPECT_EQ(menu->pos(), anchor.mapToGlobal(QPoint(10, 20)));
    EXPECT_TRUE(menu->isVisible());
    menu->close();
    flushMenuDeletes();
    EXPECT_TRUE(menu.isNull());
    QPointer<RoundMenuWidget> global = new RoundMenuWidget;
    global->setMenuItems(entries({"Copy"}));
    global->popup(QPoint(10, 20), nullptr);
    EXPECT_EQ(global->pos(), QPoint(10, 20));
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    // Losing the focus is enough to close the menu: no close() is called, and the pointer is null
    // after the flush.
    QApplication::sendEvent(global, &out);
    flushMenuDeletes();
    EXPECT_TRUE(global.isNull());
}

TEST(SliderClickStyle, AnyButtonJumpsToThePressedPosition) {
    SliderClickStyle style;
    // The hint is a mask of buttons. With all three in it, a press with any of them sets the
    // slider to the pressed position instead of moving it by a page.
    EXPECT_EQ(style.styleHint(QStyle::SH_Slider_AbsoluteSetButtons),
              int(Qt::LeftButton | Qt::RightButton | Qt::MiddleButton));
    QSlider slider(Qt::Horizontal);
    QProxyStyle plain;
    // The neighboring hint must come out as in a plain proxy style, which shows that the override
    // is limited to the one hint.
    EXPECT_EQ(style.styleHint(QStyle::SH_Slider_PageSetButtons, nullptr, &slider),
              plain.styleHint(QStyle::SH_Slider_PageSetButtons, nullptr, &slider));
}

// A menu on its own press source, with the indexes it reports.
struct TriangleFixture {
    // Declared before the menu, because the menu's constructor is given its address. The
    // destructor deletes the menu while the source is still alive.
    Common::GlobalPressSource source;
    // A menu that closed itself leaves a null pointer here, so the delete in the destructor does
    // nothing. Tests that look for that must flush the deferred deletes first.
    QPointer<TriangleMenuWidget> menu = new TriangleMenuWidget(true, &source);
    QSignalSpy clicked{menu.data(), &TriangleMenuWidget::clicked};
    QSignalSpy closed{menu.data(), &TriangleMenuWidget::sendClose};
    ~TriangleFixture() { delete menu; }
    // Lists the reported indexes in the order of the clicks, taken from the first argument of the
    // signal.
    QList<int> indexes() const {
        QList<int> out;
        for (const auto &args : clicked) {
            out << args.at(0).toInt();
        }
        return out;
    }
};

TEST(TriangleMenu, FlatIndexesAcrossASecondLevelMenu) {
    TriangleFixture f;
    f.menu->setMenuItems(entries({"A", "B", "C", "D"}));
    f.menu->setSecondMenu(1, entries({"b1", "b2", "b3"}));
    const auto &rows = f.menu->items();
    SecondMenuWidget *second = f.menu->secondMenu(1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(rows[1]->hasSecondMenu());
    // The rows of a second-level menu take the place of their owner in the numbering: A is 0, b1
    // to b3 are 1 to 3, and C and D move from 2 and 3 to 4 and 5. The owner B has no index of its
    // own.
    for (QWidget *w : std::initializer_list<QWidget *>{rows[0], second->rows()[0], second->rows()[1], second->rows()[2],
                                                       rows[2], rows[3]}) {
        click(w);
    }
    EXPECT_EQ(f.indexes(), (QList<int>{0, 1, 2, 3, 4, 5}));
    click(rows[1]); // the owner row never reports a click
    EXPECT_EQ(f.clicked.count(), 6);
}

TEST(TriangleMenu, HiddenEntriesAndSeveralSecondMenusKeepIndexesDistinct) {
    TriangleFixture f;
    QVector<MenuItemInfo> items = entries({"A", "X", "B", "C", "D"});
    // A hidden entry gets no row but keeps its index. The owner given to setSecondMenu() counts
    // the visible rows, so 1 means B and 3 means D.
    items[1].visible = false;
    f.menu->setMenuItems(items);
    ASSERT_EQ(f.menu->items().size(), 4);
    f.menu->setSecondMenu(1, entries({"b1", "b2"}));       // B
    f.menu->setSecondMenu(3, entries({"d1", "d2", "d3"})); // D
    f.menu->setSecondMenu(9, entries({"z"}));              // no such row: refused
    f.menu->setSecondMenu(-1, entries({"z"}));
    f.menu->show();
    const auto &rows = f.menu->items();
    SecondMenuWidget *b = f.menu->secondMenu(1);
    SecondMenuWidget *d = f.menu->secondMenu(3);
    ASSERT_TRUE(b && d);
    for (QWidget *w : std::initializer_list<QWidget *>{rows[0], b->rows()[0], b->rows()[1], rows[2], d->rows()[0],
                                                       d->rows()[1], d->rows()[2]}) {
        click(w);
    }
    // A is 0 and the hidden X keeps 1. B's two rows take 2 and 3, C follows with 4, and D's three
    // rows take 5 to 7.
    EXPECT_EQ(f.indexes(), (QList<int>{0, 2, 3, 4, 5, 6, 7}));

    // Each owner opens its own menu, whatever the numbering did to its index.
    sendToMenu(rows[3], QEvent::Enter);
    EXPECT_EQ(f.menu->openSecondMenu(), d);
    EXPECT_TRUE(d->isVisible());
    // Entering another owner swaps the menus: D's is hidden and its row loses the highlight before
    // B's counts as the open one.
    sendToMenu(rows[1], QEvent::Enter);
    EXPECT_EQ(f.menu->openSecondMenu(), b);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(rows[3]->state(), 0);
}

TEST(TriangleMenu, HoverOpensBesideTheRowAndOutsidePressClosesBothOnce) {
    TriangleFixture f;
    f.menu->setMenuItems(entries({"A", "B", "C", "D"}));
    f.menu->setSecondMenu(1, entries({"b1", "b2", "b3"}));
    f.menu->adjustSize();
    f.menu->updateBackground();
    f.menu->popup(QPoint(300, 200), nullptr);
    const auto &rows = f.menu->items();
    QPointer<SecondMenuWidget> second = f.menu->secondMenu(1);

    sendToMenu(rows[1], QEvent::Enter);
    ASSERT_TRUE(second->isVisible());
    const QPoint rowCorner = rows[1]->mapToGlobal(QPoint(0, 0));
    // The second-level menu opens to the left. Its right edge reaches scaled(4) over the row's
    // left edge, and its top lies scaled(12) above the row. The 1 is added because QRect::right()
    // is the last pixel column inside.
    EXPECT_EQ(second->geometry().right() + 1, rowCorner.x() + Common::scaled(4));
    EXPECT_EQ(second->y(), rowCorner.y() - Common::scaled(12));
    sendToMenu(rows[1], QEvent::Enter); // again: nothing changes
    EXPECT_TRUE(second->isVisible());
    // Into the second-level menu: it stays open and keeps its owner highlighted.
    QCursor::setPos(second->mapToGlobal(QPoint(5, 5)));
    sendToMenu(rows[1], QEvent::Leave);
    sendToMenu(second, QEvent::Enter);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(rows[1]->state(), 1);
    // Hovering C closes it and opens nothing.
    sendToMenu(rows[2], QEvent::Enter);
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(rows[1]->state(), 0);
    EXPECT_EQ(f.menu->openSecondMenu(), nullptr);

    // Opens the second-level menu again, so that the presses below are tested against both
    // windows.
    sendToMenu(rows[1], QEvent::Enter);
    f.source.reportPress(rows[0]->mapToGlobal(QPoint(2, 2))); // inside the menu
    f.source.reportPress(second->mapToGlobal(QPoint(2, 2)));  // inside the open second-level menu
    QPoint other(5, 5);
    // The point is the same as that of the closing press below, so what makes the difference is
    // the kind: 2 is ignored, while a reported press closes the menu.
    f.menu->onEvent(2, &other); // other kinds change nothing
    EXPECT_EQ(f.closed.count(), 0);
    f.source.reportPress(QPoint(5, 5));
    EXPECT_EQ(f.closed.count(), 1);
    // One press takes down the menu together with its second-level menu, and the source is left
    // without a consumer.
    flushMenuDeletes();
    EXPECT_TRUE(f.menu.isNull());
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(f.source.consumerCount(), 0);
}

TEST(TriangleMenu, APressInAnotherWindowOrLeavingTheApplicationClosesIt) {
    QWidget other;
    other.setGeometry(600, 400, 200, 100);
    other.show();
    // The press below goes through the window handle, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // Both ways of losing the menu must give the same result: one close signal, then deletion. The
    // fixture is created inside the loop because the menu does not survive a round.
    for (bool deactivate : {false, true}) {
        SCOPED_TRACE(deactivate);
        TriangleFixture f;
        f.menu->setMenuItems(entries({"A", "B"}));
        f.menu->adjustSize();
        f.menu->popup(QPoint(100, 100), nullptr);
        if (deactivate) {
            // Emitted by hand, since a test cannot reliably make the whole application inactive.
            emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        } else {
            // Sent to the QWindow and not to the widget, so it takes the path of real input
            // through the application, where the source can see it. The release that follows must
            // not cause a second close signal.
            QTest::mousePress(other.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
            QTest::mouseRelease(other.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        }
        EXPECT_EQ(f.closed.count(), 1);
        flushMenuDeletes();
        EXPECT_TRUE(f.menu.isNull());
    }
}

TEST(TriangleMenu, DisabledRowsAndHighlighting) {
    TriangleFixture f;
    QVector<MenuItemInfo> items = entries({"A", "B"});
    items[0].disabled = true;
    // The menu itself is created for icons; leaving out the name affects this row alone, which is
    // then scaled(32) high.
    items[1].iconName.clear(); // no icon: a text-only row
    f.menu->setMenuItems(items);
    TriangleMenuItem *a = f.menu->items()[0];
    EXPECT_EQ(a->state(), 3);
    click(a);
    sendToMenu(a, QEvent::Enter);
    EXPECT_EQ(f.clicked.count(), 0);
    EXPECT_EQ(a->state(), 3);
    a->setHighlighted(false); // handles input again, the mask stays
    EXPECT_EQ(a->state(), 0);
    EXPECT_TRUE(a->mask()->isVisibleTo(a));
    click(a);
    EXPECT_EQ(f.clicked.count(), 1);
    EXPECT_EQ(f.menu->items()[1]->height(), Common::scaled(32));
}

TEST(TriangleMenu, BackgroundBandsAndWindowKind) {
    Common::GlobalPressSource source;
    for (bool withIcon : {true, false}) {
        SCOPED_TRACE(withIcon);
        // Lives on the stack, so it must not be closed here: a closed menu deletes itself.
        TriangleMenuWidget menu(withIcon, &source);
        menu.setMenuItems(entries({"A", "B"}));
        menu.resize(180, 120);
        menu.updateBackground();
        EXPECT_EQ(menu.backgroundImagePath(), withIcon ? ":/OrvoGuest/resource/images/arrow_menu_bk.png"
                                                       : ":/OrvoGuest/resource/images/arrow_menu_no_icon_bk.png");
        // The middle part takes what 24 and 16 pixels leave of the height: 120 - 24 - 16 = 80.
        EXPECT_EQ(menu.middleHeight(), 120 - 24 - 16);
        EXPECT_EQ(menu.windowType(), withIcon ? Qt::Window : Qt::Popup);
    }
}

TEST(TriangleMenu, OutlivingItsSourceLeavesItAlone) {
    auto source = std::make_unique<Common::GlobalPressSource>();
    QPointer<TriangleMenuWidget> menu = new TriangleMenuWidget(true, source.get());
    // Constructing the menu is enough to register it and to install the source; neither show() nor
    // popup() is needed.
    EXPECT_EQ(source->consumerCount(), 1);
    EXPECT_TRUE(source->isInstalled());
    // The consumer interface is a separate base class, so its address can differ from that of the
    // menu. The cast on the right makes the same adjustment before the two are compared.
    EXPECT_EQ(menu->qt_metacast("Common::IRegisterConsumer"), static_cast<Common::IRegisterConsumer *>(menu.data()));
    EXPECT_EQ(menu->qt_metacast("UiKit::TriangleMenuWidget"), menu.data());
    // Reverses the fixture's order of destruction: the source goes first and the menu must notice
    // that when it unregisters.
    source.reset();
    delete menu; // would touch the freed source without the lifetime check
    EXPECT_TRUE(menu.isNull());
}

TEST(GlobalPressSource, ReportsPressesInOurWindowsAndDeactivationAsOutside) {
    struct Recorder : Common::IRegisterConsumer {
        QList<QPoint> presses;
        QList<int> kinds;
        // The data is read as a QPoint and copied during the call, so the recorder does not depend
        // on how long the source keeps it.
        void onEvent(int kind, void *data) override {
            kinds << kind;
            presses << *static_cast<QPoint *>(data);
        }
    } recorder;
    Common::GlobalPressSource source;
    EXPECT_FALSE(source.isInstalled());
    source.registerConsumer(&recorder);
    // A duplicate entry would be called twice, and the single press below would then be recorded
    // as two.
    source.registerConsumer(&recorder); // once only
    source.start();
    QWidget window;
    window.resize(200, 100);
    window.move(40, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    ASSERT_EQ(recorder.presses.size(), 1);
    // Kind 1 stands for the press. The release has been sent as well and adds no entry.
    EXPECT_EQ(recorder.kinds, QList<int>{1});
    // The press is given in the window's coordinates and arrives as a global position.
    EXPECT_EQ(recorder.presses[0], window.mapToGlobal(QPoint(10, 20)));

    // Deactivation has no position of its own, so a fixed point is reported with it, which
    // consumers can handle like a press outside.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    ASSERT_EQ(recorder.presses.size(), 2);
    EXPECT_EQ(recorder.presses[1], Common::GlobalPressSource::kOutsidePoint);

    // The source stays started, so the unchanged count shows that unregistering by itself stops
    // the delivery.
    source.unregisterConsumer(&recorder);
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    EXPECT_EQ(recorder.presses.size(), 2);
}

} // namespace
