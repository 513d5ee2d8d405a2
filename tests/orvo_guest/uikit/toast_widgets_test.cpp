/*
 * Tests two toast kinds: one managed through static calls and a registry keyed by anchor widget,
 * the other owned directly by its caller. Showing a toast for an anchor replaces the one already
 * registered there, and a null anchor is a key of its own. Closing may delete the widget later, so
 * tests hold toasts in QPointer and call settle() before looking. Expected positions are computed
 * from measured text widths, so they don't depend on the installed font.
 */
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/toastwidget.h"
#include "orvo_guest/uikit/toastwidget2.h"
#include "support/log_capture.h"

namespace {

using UiKit::ToastWidget;
using UiKit::ToastWidget2;

// Measures with the pixel size and weight used for the layout: 16 px for messages and 14 px for
// button captions.
int tw(const QString &text, int px = 16) {
    return Common::getTextWidth(text, px, QFont::Normal);
}

// The registry is static and outlives a test. Toasts shown with a negative time would stay in it,
// and a later anchor at the same address could match an old key.
class ToastWidgets : public ::testing::Test {
protected:
    void TearDown() override {
        // Entries may hold a null pointer after their toast was closed; deleting null does
        // nothing. The map is cleared only after the loop, so it isn't changed while being walked.
        for (auto &toast : ToastWidget::toastRegistry) {
            delete toast.data();
        }
        ToastWidget::toastRegistry.clear();
    }
    // Runs the event loop briefly and then delivers the deferred deletions explicitly, so a toast
    // released with deleteLater is gone before the next check.
    static void settle() {
        QTest::qWait(1);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(ToastWidgets, CardLayoutPlainAndFull) {
    ToastWidget plain(0, "Copied", QString(), QPoint(-1, -1), false, {}, nullptr, true);
    // The text has 40 px on either side and 20 px above and below: 40 + text + 40 wide and 20 + 48
    // + 20 = 88 high.
    EXPECT_EQ(plain.size(), QSize(tw("Copied") + 80, 88));
    auto *text = plain.findChild<QLabel *>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->geometry(), QRect(40, 20, tw("Copied"), 48));
    EXPECT_EQ(plain.findChild<UiKit::Svglabel *>(), nullptr);

    // The parts are laid out left to right: icon from 32 to 56, text from 64, button 12 px after
    // the text, close button 22 px after that, then 34 px to the card's edge.
    ToastWidget full(2, "Offline", "Retry", QPoint(-1, -1), true, {}, nullptr, true);
    const int t = tw("Offline");
    const int b = tw("Retry", 14);
    EXPECT_EQ(full.findChild<UiKit::Svglabel *>()->geometry(), QRect(32, 32, 24, 24));
    EXPECT_EQ(full.findChild<QLabel *>()->geometry().x(), 64);
    auto *button = full.findChild<QPushButton *>();
    EXPECT_EQ(button->geometry(), QRect(64 + t + 12, 30, b + 24, 28));
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    auto *close = full.findChild<UiKit::SvgPushButton *>();
    // QRect::right() is the last pixel inside, so 1 is added to get the true edge.
    EXPECT_EQ(close->geometry(), QRect(button->geometry().right() + 1 + 22, 32, 24, 24));
    EXPECT_EQ(full.width(), close->geometry().right() + 1 + 14 + 20);

    ToastWidget2 second(7, "Offline", QString(), QPoint(-1, -1), false, true, nullptr);
    // Unknown kinds keep a blank icon slot; the text box is 10 px wider.
    EXPECT_NE(second.findChild<UiKit::Svglabel *>(), nullptr);
    EXPECT_EQ(second.findChild<QLabel *>()->width(), t + 10);
}

// Toasts on different anchors live side by side, while a second one on the same anchor removes the
// first.
TEST_F(ToastWidgets, OneToastPerAnchorAndTheNullAnchorIsItsOwnKey) {
    QWidget a;
    QWidget b;
    a.resize(400, 300);
    b.resize(400, 300);
    ToastWidget::showToast(1, "one", QPoint(-1, -1), &a, -1, true);
    QPointer<ToastWidget> first = ToastWidget::toastOf(&a);
    ToastWidget::showToast(1, "two", QPoint(-1, -1), &a, -1, true);
    ToastWidget::showToast(1, "three", QPoint(-1, -1), &b, -1, true);
    ToastWidget::showToast(1, "four", QPoint(-1, -1), nullptr, -1, true);
    settle();
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(ToastWidget::toastOf(&a), nullptr);
    EXPECT_EQ(ToastWidget::toastOf(&a)->findChild<QLabel *>()->text(), "two");
    EXPECT_NE(ToastWidget::toastOf(&b), nullptr);
    EXPECT_NE(ToastWidget::toastOf(nullptr), nullptr);

    // An anchor without a toast closes the null anchor's.
    QWidget c;
    // Closing an unregistered anchor falls back to the entry of the null anchor. The toast of a
    // must survive both calls.
    ToastWidget::closeToast(&c);
    settle();
    EXPECT_EQ(ToastWidget::toastOf(nullptr), nullptr);
    ToastWidget::closeToast(&c); // nothing left to close
    EXPECT_NE(ToastWidget::toastOf(&a), nullptr);
}

// The close button deletes the toast but leaves its registry entry with a null pointer, so code
// reading the registry has to check the pointer and not just the key.
TEST_F(ToastWidgets, ClosedByItsButtonThenShownAgainLogsTheEmptyEntry) {
    QWidget anchor;
    anchor.resize(300, 200);
    ToastWidget::showToastEx(0, "Saved", QString(), QPoint(10, 10), true, {}, &anchor, -1, true);
    QPointer<ToastWidget> toast = ToastWidget::toastOf(&anchor);
    ASSERT_TRUE(toast);
    QTest::mouseClick(toast->findChild<UiKit::SvgPushButton *>(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(toast.isNull());
    EXPECT_TRUE(ToastWidget::toastRegistry.contains(&anchor)) << "the entry stays behind";

    quillon::test::LogCapture log;
    // The next toast finds that empty entry, logs it and takes its place, instead of failing on
    // the null pointer.
    ToastWidget::showToastEx(0, "Again", QString(), QPoint(10, 10), false, {}, &anchor, -1, true);
    EXPECT_TRUE(log.has("info", "find parent"));
    EXPECT_TRUE(log.has("info", "pToast is null"));
    EXPECT_NE(ToastWidget::toastOf(&anchor), nullptr);
}

// Zero seconds still goes through the event loop, so the toast exists right after the call and can
// be captured. Any negative value, here -3, means no timeout.
TEST_F(ToastWidgets, SecondsZeroClosesAtTheNextPassAndNegativeStays) {
    QWidget a;
    QWidget b;
    ToastWidget::showToast(0, "soon", QPoint(0, 0), &a, 0, true);
    ToastWidget::showToast(0, "stays", QPoint(0, 0), &b, -3, true);
    QPointer<ToastWidget> soon = ToastWidget::toastOf(&a);
    EXPECT_TRUE(QTest::qWaitFor([&] { return soon.isNull(); }, 1000));
    EXPECT_FALSE(ToastWidget::toastRegistry.contains(&a)) << "the timer path erases the entry";
    EXPECT_NE(ToastWidget::toastOf(&b), nullptr);
}

TEST_F(ToastWidgets, ActionButtonClosesThenRunsTheCallbackOnce) {
    int runs = 0;
    bool closedFirst = false;
    QWidget anchor;
    ToastWidget::showToastEx(
        1, "Update", "Install", QPoint(0, 0), false,
        [&] {
            ++runs;
            // Inside the callback the toast may be gone or just hidden, since its deletion can be
            // deferred; both count as closed.
            closedFirst = !ToastWidget::toastOf(&anchor) || !ToastWidget::toastOf(&anchor)->isVisible();
        },
        &anchor, -1, true);
    QTest::mouseClick(ToastWidget::toastOf(&anchor)->findChild<QPushButton *>(), Qt::LeftButton);
    // The callback runs within the click itself, so no event loop pass is needed before counting.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(closedFirst);
}

TEST_F(ToastWidgets, PlacementAgainstTheAnchorAndTheScreen) {
    QWidget anchor;
    anchor.setGeometry(100, 80, 600, 400);
    anchor.show();
    ToastWidget::showToast(0, "centred", QPoint(-1, -1), &anchor, -1, true);
    ToastWidget *toast = ToastWidget::toastOf(&anchor);
    const QPoint g = anchor.mapToGlobal(QPoint(0, 0));
    // An offset of (-1, -1) means centred: half of the free space on each axis, here (400 - 88) /
    // 2 = 156 px below the anchor's top.
    EXPECT_EQ(toast->pos(), QPoint(g.x() + (600 - toast->width()) / 2, g.y() + (400 - 88) / 2));
    // The first number is the vertical offset and the last the horizontal one, so 5 and 7 land at
    // (7, 5). updateToastPosition below then centres the toast again.
    ToastWidget::moveToAnchor(5, &anchor, true, 7);
    EXPECT_EQ(toast->pos(), g + QPoint(7, 5));
    ToastWidget::updateToastPosition(&anchor);
    EXPECT_EQ(toast->pos(), QPoint(g.x() + (600 - toast->width()) / 2, g.y() + (400 - 88) / 2));

    // Without an anchor the toast is centred on the primary screen.
    ToastWidget::showToast(0, "screen", QPoint(-1, -1), nullptr, -1, true);
    ToastWidget *onScreen = ToastWidget::toastOf(nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(onScreen->pos(), QPoint((screen.width() - onScreen->width()) / 2, (screen.height() - 88) / 2));
}

TEST_F(ToastWidgets, SecondKindPlacesItselfFollowsItsAnchorAndHides) {
    QWidget anchor;
    anchor.setGeometry(50, 60, 500, 300);
    anchor.show();
    ToastWidget2 windowed(1, "Moved", "Undo", QPoint(-1, -1), true, true, &anchor);
    // Half sizes are subtracted separately, which matters for odd widths: with 201, 250 - 100 =
    // 150, whereas (500 - 201) / 2 would give 149.
    const QPoint offset(250 - windowed.width() / 2, 150 - windowed.height() / 2);
    EXPECT_EQ(windowed.offset(), offset);
    EXPECT_EQ(windowed.pos(), anchor.mapToGlobal(offset));
    // Construction only places the toast; it becomes visible through showToast(), and following
    // the anchor starts from there.
    EXPECT_FALSE(windowed.isVisible());
    const QPoint before = windowed.pos();
    anchor.move(80, 90);
    windowed.onParentMoved(); // hidden: nothing
    EXPECT_EQ(windowed.pos(), before);
    windowed.showToast(0);
    windowed.onParentMoved();
    // The stored offset is reused, so the toast keeps its place relative to the anchor's new
    // position.
    EXPECT_EQ(windowed.pos(), anchor.mapToGlobal(QPoint(0, 0)) + offset);

    QSignalSpy clicked(&windowed, &ToastWidget2::sendBtnClicked);
    QTest::mouseClick(windowed.findChild<QPushButton *>(), Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_FALSE(windowed.isVisible());

    ToastWidget2 child(0, "Inside", QString(), QPoint(12, -1), false, false, &anchor);
    // Each axis is handled on its own: x 12 is taken as given, and y -1 is centred at 150 - 88 / 2
    // = 106. As a child widget its position is relative to the anchor, not to the screen.
    EXPECT_EQ(child.pos(), QPoint(12, 150 - 44));
    // With neither anchor nor window mode there is nothing to centre on, so the position stays at
    // the origin and a move notice changes nothing.
    ToastWidget2 orphan(0, "Nowhere", QString(), QPoint(-1, -1), false, false, nullptr);
    EXPECT_EQ(orphan.pos(), QPoint(0, 0));
    orphan.onParentMoved();
    EXPECT_EQ(orphan.pos(), QPoint(0, 0));
}

} // namespace
