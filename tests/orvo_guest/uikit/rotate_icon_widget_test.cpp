#include <QAbstractAnimation>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/spin_icon_widget.h"

namespace {

using UiKit::RotateIconWidget;

TEST(RotateIconWidget, WindsBackPausesAndTurnsOnce) {
    RotateIconWidget icon;
    icon.loadSvgImage(QSize(16, 16), "devicelist/offline_loading");
    EXPECT_EQ(icon.size(), QSize(16, 16));
    EXPECT_FALSE(icon.pixmap().isNull());
    icon.setRotation(10);
    icon.startRotation();
    QAbstractAnimation *group = icon.animation();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->state(), QAbstractAnimation::Running);
    EXPECT_EQ(group->duration(), 80 + 50 + 300);

    // The time line is driven directly: 80 ms wind-back, 50 ms pause, 300 ms turn.
    const struct {
        int ms;
        double angle;
    } timeline[] = {{0, 10}, {40, -5}, {80, -20}, {100, -20}, {130, 10}, {280, 190}};
    for (const auto &t : timeline) {
        group->setCurrentTime(t.ms);
        EXPECT_NEAR(icon.rotation(), t.angle, 1e-6) << t.ms;
    }

    // A call while it runs changes nothing.
    icon.startRotation();
    EXPECT_EQ(group->currentTime(), 280);
    group->setCurrentTime(430);
    EXPECT_NEAR(icon.rotation(), 370, 1e-6);
    EXPECT_EQ(group->state(), QAbstractAnimation::Stopped);

    // Replayed with the angle of the first build, not the current one.
    icon.startRotation();
    EXPECT_EQ(icon.animation(), group);
    EXPECT_EQ(group->state(), QAbstractAnimation::Running);
    group->setCurrentTime(80);
    EXPECT_NEAR(icon.rotation(), -20, 1e-6);
}

TEST(RotateIconWidget, MissingImageAndDestructionWhileRunning) {
    auto *icon = new RotateIconWidget;
    icon->loadSvgImage(QSize(16, 16), "no/such_image");
    icon->grab(); // paints nothing visible, does not fail
    icon->startRotation();
    delete icon; // the running group is stopped with the widget
}

} // namespace
