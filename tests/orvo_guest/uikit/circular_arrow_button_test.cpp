/*
 * Checks the round arrow button, which keeps an expanded value and turns an SVG arrow between 0
 * and -180 degrees. init sets the angle at once, while setExpanded and toggle run the rotation
 * animation. A click only emits a signal and leaves the turning to the caller.
 */
#include <QGraphicsSvgItem>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTest>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/circular_arrow_button.h"

namespace {

using UiKit::CircularArrowButton;

TEST(CircularArrowButton, InitialRotationFollowsExpanded) {
    for (bool expanded : {true, false}) {
        CircularArrowButton button;
        button.init("circular_arrow.svg", expanded);
        EXPECT_EQ(button.size(), QSize(28, 28));
        ASSERT_NE(button.arrowItem(), nullptr);
        EXPECT_TRUE(button.arrowItem()->renderer()->isValid());
        // The arrow has to turn about its own centre; about the default origin, its top left
        // corner, it would swing out of place.
        EXPECT_EQ(button.arrowItem()->transformOriginPoint(), button.arrowItem()->boundingRect().center());
        EXPECT_DOUBLE_EQ(button.arrowItem()->rotation(), expanded ? 0.0 : -180.0);
        EXPECT_EQ(button.expanded(), expanded ? 1 : 0);
    }
}

TEST(CircularArrowButton, OnlyOneCountsAsExpanded) {
    CircularArrowButton button;
    button.init("circular_arrow.svg", true);
    auto *anim = button.rotationAnimation();
    const struct {
        // Only 1 turns the arrow to 0 degrees; 0 and 2 both end at -180, though the value is
        // stored as given.
        int value;
        double start, end;
    } cases[] = {{0, 0, -180}, {1, -180, 0}, {2, 0, -180}};
    for (const auto &c : cases) {
        button.setExpanded(c.value);
        EXPECT_EQ(button.expanded(), c.value);
        EXPECT_DOUBLE_EQ(anim->startValue().toDouble(), c.start) << c.value;
        EXPECT_DOUBLE_EQ(anim->endValue().toDouble(), c.end) << c.value;
        // Checked right after the call, while the 100 ms turn is still under way. Each call starts
        // from the fixed start angle, even when the previous turn has not finished.
        EXPECT_EQ(anim->state(), QAbstractAnimation::Running);
    }
    // After 2, toggle stores 0 and turns towards -180 again.
    button.toggle();
    EXPECT_EQ(button.expanded(), 0);
    EXPECT_DOUBLE_EQ(anim->endValue().toDouble(), -180.0);
    button.toggle();
    EXPECT_EQ(button.expanded(), 1);
    EXPECT_DOUBLE_EQ(anim->endValue().toDouble(), 0.0);
    EXPECT_EQ(anim->duration(), 100);
}

TEST(CircularArrowButton, ClicksWithoutTurning) {
    CircularArrowButton button;
    button.init("circular_arrow.svg", true);
    button.show();
    QSignalSpy clicked(&button, &CircularArrowButton::buttonClicked);
    // Mouse events of a graphics view arrive at its viewport, so the clicks are sent there.
    QTest::mouseClick(button.viewport(), Qt::LeftButton, {}, QPoint(14, 14));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(button.expanded(), 1);
    EXPECT_EQ(button.rotationAnimation()->state(), QAbstractAnimation::Stopped);
    QTest::mouseClick(button.viewport(), Qt::RightButton, {}, QPoint(14, 14));
    QTest::mousePress(button.viewport(), Qt::LeftButton, {}, QPoint(14, 14));
    // x = 60 is outside the 28 px button, so neither this release nor the right click above
    // counts.
    QTest::mouseRelease(button.viewport(), Qt::LeftButton, {}, QPoint(60, 14));
    EXPECT_EQ(clicked.count(), 1);
}

} // namespace
