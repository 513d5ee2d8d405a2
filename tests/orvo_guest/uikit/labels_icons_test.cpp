/*
 * Drives the label and icon widgets by hand and compares their state with the signals they sent.
 * Timer steps are invoked directly through tick() and tickTimer(), so a countdown, a spin or a
 * turn becomes a counted number of steps instead of a wait. Mouse, enter and leave events are sent
 * straight to the widgets. A QSignalSpy has to exist before the step it observes, and takeFirst()
 * empties it so that the next phase of a test counts from zero again.
 */
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/circlelabel.h"
#include "orvo_guest/uikit/clickablelabel.h"
#include "orvo_guest/uikit/customlinklabel.h"
#include "orvo_guest/uikit/groupiconwidget.h"

namespace {

using namespace UiKit;

// Looks the slot up by name and runs it before returning, so the next line can check its effect.
// If the object has no such slot, the assertion leaves this helper, not the calling test, which
// goes on with the failure recorded.
void tick(QObject *object, const char *slot = "onTimer") {
    ASSERT_TRUE(QMetaObject::invokeMethod(object, slot, Qt::DirectConnection));
}

// QTimer::timeout is a private signal that outside code cannot emit, hence the call by name. The
// connected slots have run when this returns. A null timer is recorded as a failure and not
// dereferenced.
void tickTimer(QTimer *timer) {
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
}

TEST(ClickableLabel, CountdownShowsSecondsThenTheFinishedText) {
    ClickableLabel label;
    label.setText("Send");
    QSignalSpy finished(&label, &ClickableLabel::countDownFinished);
    label.startCountDown(3, "Resend in", "Resend");
    EXPECT_TRUE(label.isCountingDown());
    EXPECT_FALSE(label.isClickable());
    EXPECT_EQ(label.text(), "Send") << "unchanged until the first tick";
    EXPECT_EQ(label.countDownTimer()->interval(), 1000);
    // A count of 3 takes four ticks: they show 3, 2 and 1, and the fourth puts up the finished
    // text and emits the signal.
    for (const char *shown : {"Resend in 3", "Resend in 2", "Resend in 1"}) {
        tickTimer(label.countDownTimer());
        EXPECT_EQ(label.text(), shown);
    }
    EXPECT_TRUE(finished.isEmpty());
    tickTimer(label.countDownTimer());
    EXPECT_EQ(label.text(), "Resend");
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(label.isCountingDown());
    EXPECT_TRUE(label.isClickable());
    EXPECT_EQ(label.styleSheet(), "font-family:Microsoft YaHei UI;font-size:14px;color:#3A7BFC;");
}

TEST(ClickableLabel, EachCountdownUsesItsOwnTextsAndZeroEndsAtTheFirstTick) {
    ClickableLabel label;
    label.startCountDown(5, "first", "first done");
    // Restarting replaces the running countdown: the single tick below shows the second text,
    // although the first start asked for 5. The spy is created after both starts, so its one
    // signal comes from that tick.
    label.startCountDown(0, "second", "second done");
    QSignalSpy finished(&label, &ClickableLabel::countDownFinished);
    tickTimer(label.countDownTimer());
    EXPECT_EQ(label.text(), "second done");
    EXPECT_EQ(finished.count(), 1);
    // A negative count never shows a number.
    label.startCountDown(-2, "third", "third done");
    tickTimer(label.countDownTimer());
    EXPECT_EQ(label.text(), "third done");
}

TEST(ClickableLabel, ClicksAreIgnoredWhileCountingDown) {
    ClickableLabel label;
    label.resize(80, 20);
    QSignalSpy clicked(&label, &ClickableLabel::clicked);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    label.startCountDown(2, "wait", "go");
    // The same click counted before the countdown, so the unchanged total is due to the countdown
    // alone.
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(CircleLabel, ClickSpinsThirteenTicksAndIgnoresTheMouseMeanwhile) {
    CircleLabel label;
    label.setImage(QSize(16, 16), "devicelist/circular_arrow");
    label.show();
    QSignalSpy clicked(&label, &CircleLabel::btnClicked);
    QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(label.isRotating());
    QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_EQ(clicked.count(), 1) << "a spinning label ignores clicks";
    // Twelve ticks leave the label rotating and the thirteenth ends the turn. The tick count then
    // stays at 13 until the next click sets it back to 0.
    for (int i = 0; i < 12; ++i) {
        tick(&label);
        EXPECT_TRUE(label.isRotating()) << i;
    }
    tick(&label); // 360 degrees
    EXPECT_FALSE(label.isRotating());
    EXPECT_EQ(label.tickCount(), 13);
    QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_EQ(clicked.count(), 2);
    EXPECT_EQ(label.tickCount(), 0) << "a new turn starts from 0";
}

TEST(CircleLabel, ReleaseOutsideDoesNotClick) {
    CircleLabel label;
    label.setImage(QSize(16, 16), "devicelist/circular_arrow");
    QSignalSpy clicked(&label, &CircleLabel::btnClicked);
    QTest::mousePress(&label, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    // The press lands inside the 16 pixel wide image, but x = 30 lies beyond it, so press and
    // release do not form a click.
    QTest::mouseRelease(&label, Qt::LeftButton, Qt::NoModifier, QPoint(30, 8));
    EXPECT_TRUE(clicked.isEmpty());
}

TEST(CustomLinkLabel, ReportsOnlyInsideTheLinkRectAndEveryLeave) {
    CustomLinkLabel label;
    label.resize(200, 20);
    QSignalSpy hovered(&label, &CustomLinkLabel::customLinkHovered);
    QTest::mousePress(&label, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&label, &leave);
    ASSERT_EQ(hovered.count(), 1) << "a null link rectangle reports only the leave";
    // Leaving is reported as an empty string. Taking the entry out lets the indexes below start at
    // 0.
    EXPECT_EQ(hovered.takeFirst().first().toString(), QString());

    // The rectangle covers x from 100 to 149. The enter at 120 and the press at 110 fall inside
    // and are reported, the latter with the right button; the press at 10 falls outside and is
    // not.
    label.setLinkRect(QRect(100, 0, 50, 20));
    QEnterEvent enterInside(QPointF(120, 10), QPointF(120, 10), QPointF(120, 10));
    QApplication::sendEvent(&label, &enterInside);
    QTest::mousePress(&label, Qt::RightButton, Qt::NoModifier, QPoint(110, 5));
    QTest::mousePress(&label, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    ASSERT_EQ(hovered.count(), 2);
    EXPECT_EQ(hovered.at(0).first().toString(), "Enter");
    EXPECT_EQ(hovered.at(1).first().toString(), "Press");
}

TEST(GroupIconWidget, QuarterTurnsBetweenZeroAndMinusNinety) {
    GroupIconWidget icon(QSize(16, 16));
    QSignalSpy finished(&icon, &GroupIconWidget::sigAnimationFinished);
    icon.startAnimation();
    EXPECT_TRUE(icon.isAnimating());
    // The turn goes 10 degrees a tick, so the ninth reaches -90, yet the end is not announced
    // until the tenth, which leaves the angle as it is.
    for (int i = 1; i <= 9; ++i) {
        tick(&icon);
        EXPECT_DOUBLE_EQ(icon.angle(), -10.0 * i);
    }
    EXPECT_TRUE(finished.isEmpty());
    tick(&icon);
    EXPECT_DOUBLE_EQ(icon.angle(), -90);
    EXPECT_FALSE(icon.isExpanded());
    EXPECT_FALSE(icon.isAnimating());
    ASSERT_EQ(finished.count(), 1);
    // The signal's argument carries the new expanded state: false here, true after the way back.
    EXPECT_FALSE(finished.takeFirst().first().toBool());

    icon.startAnimation(); // back from -90
    for (int i = 0; i < 10; ++i) {
        tick(&icon);
    }
    EXPECT_DOUBLE_EQ(icon.angle(), 0);
    EXPECT_TRUE(icon.isExpanded());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.takeFirst().first().toBool());
}

TEST(GroupIconWidget, FromZeroWhileCollapsedEndsAtOnce) {
    GroupIconWidget icon(QSize(16, 16));
    icon.startAnimation();
    for (int i = 0; i < 10; ++i) {
        tick(&icon);
    }
    ASSERT_FALSE(icon.isExpanded());
    QSignalSpy finished(&icon, &GroupIconWidget::sigAnimationFinished);
    // The icon is collapsed at -90, so this run turns towards 0. Starting from zero puts it at its
    // target already, and the first tick ends the run instead of the tenth.
    icon.startAnimationFromZero();
    tick(&icon);
    EXPECT_DOUBLE_EQ(icon.angle(), 0);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.first().first().toBool());
}

} // namespace
