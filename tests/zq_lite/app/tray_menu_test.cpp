/*
 * Checks the tray menu in two parts: the pure function that places it, with plain numbers, and the
 * widget itself, with events sent to it. The widget deletes itself when it closes, so the tests
 * hold it through a QPointer and read its end from the pointer turning null. A test that never
 * closes its menu deletes it by hand.
 */
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "app_fixture.h"
#include "zq_lite/app/tray_menu_widget.h"

namespace {

// The menu's left edge goes to the point and its bottom edge sits on it; a menu that would leave
// the area is moved back in.
TEST(TrayMenuPlacement, OpensAboveThePointInsideTheAvailableArea) {
    const QRect available(0, 0, 1920, 1040);
    const QSize menu(120, 64);
    struct Case {
        const char *name;
        QPoint point;
        QPoint expected;
    };
    // With a menu of 120 by 64, the middle case gives 500 - 64 = 436. In the bottom-right corner
    // 1915 + 120 passes 1920, so x becomes 1920 - 120 = 1800. Near the top 10 - 64 is negative, so
    // the menu opens downwards from y = 10.
    const Case cases[] = {
        {"middle: above the point", {500, 500}, {500, 436}},
        // Right edge on the available edge, bottom at the cursor.
        {"bottom-right corner", {1915, 1035}, {1800, 971}},
        {"top of the screen: below the point", {500, 10}, {500, 10}},
        {"left of the area", {-30, 500}, {0, 436}},
        {"top-left corner", {0, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayMenuPosition(c.point, menu, available), c.expected);
    }
    // An area that does not start at the origin (a second screen).
    EXPECT_EQ(trayMenuPosition({2500, 300}, menu, QRect(1920, 100, 800, 600)), QPoint(2500, 236));
    // The limits are those of the area, not zero: 120 - 64 = 56 lies above its top at 100, so the
    // menu opens below the point, and x is held at 1920 + 800 - 120 = 2600.
    EXPECT_EQ(trayMenuPosition({2700, 120}, menu, QRect(1920, 100, 800, 600)), QPoint(2600, 120));
}

class TrayMenuTest : public AppFixture {
protected:
    // The menu has no parent, so it lives until it closes or the test deletes it.
    QPointer<TrayMenuWidget> makeMenu(bool secondDisabled) {
        auto *menu = new TrayMenuWidget();
        menu->setItems({{":/zq_lite/tray/app_show_window.svg", QString::fromUtf8("显示主界面"), false},
                        {":/zq_lite/tray/app_quit.svg", QString::fromUtf8("退出"), secondDisabled}});
        return menu;
    }
    // Deletion may come only after the closing call has returned; the wait runs the event loop
    // that carries it out.
    static bool deleted(const QPointer<TrayMenuWidget> &menu) {
        return QTest::qWaitFor([&] { return menu.isNull(); }, 5000);
    }
};

TEST_F(TrayMenuTest, ItemsAreLaidOutAndSized) {
    QPointer<TrayMenuWidget> menu = makeMenu(false);
    const auto items = menu->findChildren<TrayMenuItem *>();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->height(), 28);
    EXPECT_EQ(menu->size(), menu->sizeHint());
    // Two items of 28 and 8 beyond them make 64, the height used in the placement test.
    EXPECT_EQ(menu->height(), 2 * 28 + 8);
    EXPECT_TRUE(menu->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(menu->windowFlags() & Qt::Popup);
    delete menu.data();
}

TEST_F(TrayMenuTest, ClickEmitsTheIndexAndClosesTheMenu) {
    QPointer<TrayMenuWidget> menu = makeMenu(false);
    QSignalSpy clicked(menu.data(), &TrayMenuWidget::itemClicked);
    menu->popupAt(QPoint(200, 300));
    const auto items = menu->findChildren<TrayMenuItem *>();
    QTest::mouseClick(items[1], Qt::LeftButton);
    ASSERT_EQ(clicked.count(), 1);
    // Indexes count from 0, so the second item reports 1. The spy keeps its own copy of the
    // argument, whatever happens to the menu.
    EXPECT_EQ(clicked.first().first().toInt(), 1);
    EXPECT_TRUE(deleted(menu));
}

TEST_F(TrayMenuTest, HoverAndPressColourOnlyEnabledItems) {
    QPointer<TrayMenuWidget> menu = makeMenu(true);
    QSignalSpy clicked(menu.data(), &TrayMenuWidget::itemClicked);
    const auto items = menu->findChildren<TrayMenuItem *>();
    TrayMenuItem *enabled = items[0];
    TrayMenuItem *disabled = items[1];
    EXPECT_EQ(disabled->state(), TrayMenuItem::Disabled);

    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(enabled, &enter);
    EXPECT_EQ(enabled->state(), TrayMenuItem::Hover);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(enabled, &leave);
    EXPECT_EQ(enabled->state(), TrayMenuItem::Normal);

    // A disabled item keeps its state through both hover and click, and the click emits nothing.
    QApplication::sendEvent(disabled, &enter);
    QTest::mouseClick(disabled, Qt::LeftButton);
    EXPECT_EQ(disabled->state(), TrayMenuItem::Disabled);
    EXPECT_EQ(clicked.count(), 0);

    // Pressed inside, released outside: nothing.
    QTest::mousePress(enabled, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(enabled->state(), TrayMenuItem::Pressed);
    // An item is 28 high, so y = 200 is well outside it.
    QTest::mouseRelease(enabled, Qt::LeftButton, {}, QPoint(5, 200));
    EXPECT_EQ(clicked.count(), 0);
    // A press that was called off also leaves the menu open.
    EXPECT_FALSE(menu.isNull());
    delete menu.data();
}

TEST_F(TrayMenuTest, LosingTheFocusClosesAndDeletesWithoutAClick) {
    QPointer<TrayMenuWidget> menu = makeMenu(false);
    QSignalSpy clicked(menu.data(), &TrayMenuWidget::itemClicked);
    menu->popupAt(QPoint(200, 300));
    // Sent by hand, so the test does not depend on a window manager moving the focus.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(menu, &focusOut);
    EXPECT_TRUE(deleted(menu));
    EXPECT_EQ(clicked.count(), 0);
}

} // namespace
