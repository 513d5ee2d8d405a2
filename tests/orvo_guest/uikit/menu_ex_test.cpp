/*
 * Tests popup menus whose rows are built from QActions: radio groups, independent rows,
 * separators, child menus and the closing of the whole cascade. Rows come from addAction() or
 * addMenu(), showPos() places the menu, and clicks in it or in a child menu surface as triggered
 * on the top menu. Closing is announced by willClose, mostly after a short delay in the event
 * loop, so tests first see it missing and then wait for it. A top menu deletes itself once closed,
 * so its pointers are good only until events run after that.
 */
#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/menuex.h"
#include "orvo_guest/uikit/newui/svg_label.h"

namespace {

using UiKit::MenuEx;
using UiKit::MenuItemEx;

class PopupMenu : public ::testing::Test {
protected:
    // The delays are static and shared by menus in other tests. TearDown() sets them back to 200
    // and 100.
    void SetUp() override { MenuEx::setCloseDelaysForTesting(20, 10); }
    void TearDown() override {
        // The menu goes before the actions its rows were built from. If it has deleted itself, the
        // QPointer is null and the delete does nothing.
        delete menu_.data();
        MenuEx::setCloseDelaysForTesting(200, 100);
        qDeleteAll(actions_);
    }

    // The action has no parent. It is listed for TearDown() to delete, so a test must not delete
    // it.
    QAction *action(const QString &text, bool checkable = false, bool checked = false) {
        auto *a = new QAction(text);
        a->setCheckable(checkable);
        a->setChecked(checked);
        actions_.append(a);
        return a;
    }
    // A second top menu that the test deletes itself.
    static MenuEx *newMenuOwnedByTest() {
        // With delete-on-close left on, a close would free the menu and the test's own delete
        // would free it again.
        auto *menu = new MenuEx(nullptr, true);
        menu->setAttribute(Qt::WA_DeleteOnClose, false);
        return menu;
    }
    // The QPointer turns null when the menu deletes itself. Call this once in a test: a second
    // call would drop the first menu without deleting it.
    MenuEx *newMenu() {
        menu_ = new MenuEx(nullptr, true);
        menu_->setRadioIcons("checkbox_selected", "checkbox_no_selected");
        return menu_;
    }
    // Sends the hover straight to the row, so the real cursor need not move. The global point is
    // derived from the same local (5, 5) to keep both positions consistent.
    static void enter(QWidget *row) {
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), row->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(row, &e);
    }

    QPointer<MenuEx> menu_;
    QList<QAction *> actions_;
};

TEST_F(PopupMenu, RadioRowsFormAGroupAndTheCascadeClosesAfterALeafClick) {
    MenuEx *menu = newMenu();
    menu->addAction({action("Low", true, false), action("High", true, true), action("Auto", true, false)});
    menu->showPos(QPoint(100, 100), 0, nullptr);
    const QList<MenuItemEx *> rows = menu->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[1]->isChecked());
    EXPECT_EQ(rows[0]->pos(), QPoint(4, 4));
    EXPECT_EQ(rows[1]->pos(), QPoint(4, 36));
    // With a margin of 4 and rows of 32 the three rows start at 4, 36 and 68, and the menu is 104
    // high. The radio icon of 18 is centered in its row: (32 - 18) / 2 = 7.
    EXPECT_EQ(menu->height(), 4 + 3 * 32 + 4);
    EXPECT_EQ(rows[0]->width(), menu->width() - 8) << "rows share the widest row's width";
    EXPECT_EQ(rows[0]->radioLabel()->geometry(), QRect(8, 7, 18, 18));

    QSignalSpy triggered(menu, &MenuEx::triggered);
    QSignalSpy willClose(menu, &MenuEx::willClose);
    QSignalSpy actionTriggered(actions_[0], &QAction::triggered);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered.first().first().value<QAction *>(), actions_[0]);
    EXPECT_EQ(actionTriggered.count(), 1);
    EXPECT_TRUE(rows[0]->isChecked());
    EXPECT_FALSE(rows[1]->isChecked());
    EXPECT_TRUE(willClose.isEmpty()) << "the close waits a moment";
    ASSERT_TRUE(willClose.wait(1000));
    EXPECT_EQ(willClose.count(), 1);
    // From here on neither the menu nor its rows may be used. The action spy stays usable, since
    // TearDown() deletes the actions later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu_.isNull(); }, 1000)) << "a top menu deletes itself on close";
}

TEST_F(PopupMenu, CheckedRadioRowClosesAtOnceAndIndependentRowToggles) {
    MenuEx *menu = newMenu();
    QAction *independent = action("Sound", true, true);
    // The property takes the row out of the radio group, so toggling it leaves the checked row
    // "On" alone.
    independent->setProperty("independent", true);
    menu->addAction({action("On", true, true), independent});
    menu->showPos(QPoint(10, 10), 0, nullptr);
    QSignalSpy willClose(menu, &MenuEx::willClose);
    QTest::mouseClick(menu->rows()[1], Qt::LeftButton);
    EXPECT_FALSE(menu->rows()[1]->isChecked()) << "an independent row toggles on its own";
    EXPECT_TRUE(menu->rows()[0]->isChecked());
    EXPECT_TRUE(willClose.isEmpty());
    // The first click's close is still pending. Clicking the row that is already checked emits
    // willClose within the click itself.
    QTest::mouseClick(menu->rows()[0], Qt::LeftButton);
    EXPECT_EQ(willClose.count(), 1) << "the checked radio row closes at once";
    EXPECT_TRUE(menu->rows()[0]->isChecked());
    // The pending close of the first click does not announce a second close.
    QTest::qWait(60);
    EXPECT_EQ(willClose.count(), 1);
}

TEST_F(PopupMenu, DoubleClickOnARowDoesNothing) {
    MenuEx *menu = newMenu();
    menu->addAction({action("One", true, false)});
    QSignalSpy triggered(menu, &MenuEx::triggered);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(QApplication::sendEvent(menu->rows()[0], &dbl)) << "consumed";
    const int before = 0;
    EXPECT_EQ(triggered.count(), before);
}

TEST_F(PopupMenu, HoverOpensTheChildMenuBesideItsRowAndAboveItNearTheBottom) {
    MenuEx *menu = newMenu();
    menu->setRightArrowIcon("devicelist/circular_arrow");
    QAction *more = action("More");
    QAction *plain = action("Plain");
    // An entry with actions of its own gets a child menu and the right arrow property; one with an
    // empty list stays a plain row.
    menu->addMenu({{more, {action("A"), action("B"), action("C"), action("D")}}, {plain, {}}});
    const QList<MenuItemEx *> rows = menu->rows();
    ASSERT_EQ(rows.size(), 2);
    MenuEx *child = menu->childMenuOf(rows[0]);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(menu->childMenuOf(rows[1]), nullptr);
    EXPECT_TRUE(more->property("needShowRightArrow").toBool());

    menu->showPos(QPoint(100, 100), 0, nullptr);
    enter(rows[0]);
    ASSERT_TRUE(child->isVisible());
    EXPECT_EQ(menu->shownChildMenu(), child);
    // The offset is the menu's margin of 4 plus a gap of 2, counted from the row's last pixel
    // column, which is what QRect::topRight() returns.
    const QPoint expected = menu->mapToGlobal(rows[0]->geometry().topRight() + QPoint(4 + 2, 0));
    EXPECT_EQ(child->pos(), expected);

    // Entering a plain row of the top menu hides the child.
    enter(rows[1]);
    EXPECT_FALSE(child->isVisible());
    EXPECT_EQ(menu->shownChildMenu(), nullptr);

    // Near the screen's bottom the child's bottom lines up with the row's (plus
    // one pixel), when the row lies low enough in its menu for that.
    QList<MenuEx::Entry> entries;
    for (int i = 0; i < 5; ++i) {
        entries.append(MenuEx::Entry(action(QString("Row %1").arg(i)), {}));
    }
    entries.append(MenuEx::Entry(action("Last"), {action("A"), action("B"), action("C"), action("D")}));
    MenuEx *low = newMenuOwnedByTest();
    low->addMenu(entries);
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    // Leaves 2 pixels below the menu. With the row sizes checked earlier, the last row starts at 4
    // + 5 * 32 = 164 and four child rows need 136, so a child opening downward would end at 300 in
    // a menu of 200. Lined up with the row's bottom it starts at 196 - 136 = 60.
    low->showPos(QPoint(100, screenHeight - low->height() - 2), 0, nullptr);
    MenuItemEx *lastRow = low->rows()[5];
    MenuEx *lowChild = low->childMenuOf(lastRow);
    enter(lastRow);
    ASSERT_TRUE(lowChild->isVisible());
    const int rowBottom = lastRow->geometry().bottom();
    // QRect::bottom() is the last pixel row inside the rectangle, so the edge below it is one
    // further down.
    EXPECT_EQ(lowChild->pos().y(), low->mapToGlobal(QPoint(0, rowBottom + 1 - lowChild->height())).y());
    EXPECT_EQ(lowChild->geometry().bottom(), low->mapToGlobal(QPoint(0, rowBottom)).y());
    delete low;

    // A leaf of the child closes the whole cascade once.
    QSignalSpy willClose(menu, &MenuEx::willClose);
    QSignalSpy triggered(menu, &MenuEx::triggered);
    // The child was hidden when the plain row was entered, yet a click sent to its row still
    // travels up to the top menu.
    QTest::mouseClick(child->rows()[2], Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1) << "clicks reach the top menu";
    ASSERT_TRUE(willClose.wait(1000));
    EXPECT_EQ(willClose.count(), 1);
}

TEST_F(PopupMenu, ShowPosDirections) {
    MenuEx *menu = newMenu();
    menu->addMenu({{action("More"), {action("A")}}});
    MenuEx *child = menu->childMenuOf(menu->rows()[0]);
    // Direction 1 puts the menu above the point: its bottom edge lies at y = 300, where direction
    // 0 would put its top.
    menu->showPos(QPoint(300, 300), 1, nullptr);
    EXPECT_EQ(menu->pos(), QPoint(300, 300 - menu->height()));
    child->showPos(QPoint(0, 0), 2, menu);
    EXPECT_EQ(child->pos(), menu->mapToGlobal(QPoint(-menu->width() - 2 - child->width(), 0)));
}

TEST_F(PopupMenu, LosingActivationClosesTheCascadeExceptTheFirstTime) {
    MenuEx *menu = newMenu();
    menu->addAction({action("One", true)});
    menu->showPos(QPoint(100, 100), 0, nullptr);
    QSignalSpy willClose(menu, &MenuEx::willClose);
    // Moves the cursor away from the menu at (100, 100), so that its position is known during both
    // activation changes.
    QCursor::setPos(QPoint(700, 500));
    QEvent change(QEvent::ActivationChange);
    QApplication::sendEvent(menu, &change);
    EXPECT_TRUE(menu->isVisible()) << "the first activation change after showing is ignored";
    // The menu is hidden at once, whereas willClose follows after the delay.
    QApplication::sendEvent(menu, &change);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_TRUE(willClose.isEmpty());
    ASSERT_TRUE(willClose.wait(1000));
    EXPECT_EQ(willClose.count(), 1);
}

TEST_F(PopupMenu, SeparatorAndDisabledRows) {
    MenuEx *menu = newMenu();
    QAction *separator = action(QString());
    separator->setSeparator(true);
    separator->setProperty("padding", 6);
    QAction *disabled = action("Off");
    disabled->setEnabled(false);
    menu->addMenu({{separator, {}}, {disabled, {}}});
    const QList<MenuItemEx *> rows = menu->rows();
    // The height of 13 is twice the padding of 6 plus 1.
    EXPECT_EQ(rows[0]->size(), QSize(152, 13));
    EXPECT_FALSE(rows[0]->isEnabled());
    EXPECT_FALSE(rows[1]->isEnabled());
    QSignalSpy triggered(menu, &MenuEx::triggered);
    QTest::mouseClick(rows[1], Qt::LeftButton);
    EXPECT_TRUE(triggered.isEmpty());
}

} // namespace
