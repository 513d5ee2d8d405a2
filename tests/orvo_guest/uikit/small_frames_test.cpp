#include <QImage>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/tinybackgroundframe.h"
#include "orvo_guest/uikit/trianglemessagewidget.h"

namespace {

using UiKit::TinyBackgroundFrame;
using UiKit::TriangleMessageWidget;

TEST(TinyBackgroundFrame, SizeAndCardAroundTheWhiteCentre) {
    TinyBackgroundFrame frame;
    frame.setContentSize(200, 40);
    EXPECT_EQ(frame.size(), QSize(232, 72));
    EXPECT_TRUE(frame.windowFlags() & Qt::FramelessWindowHint);

    frame.setFixedSize(100, 80);
    const QImage card = frame.backgroundPixmap().toImage();
    ASSERT_EQ(card.size(), QSize(100, 80));
    // The 48 x 28 centre at (26, 24) is white; outside the shadow it is transparent.
    EXPECT_EQ(card.pixelColor(26, 24), QColor(Qt::white));
    EXPECT_EQ(card.pixelColor(73, 51), QColor(Qt::white));
    EXPECT_EQ(card.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(card.pixelColor(99, 79).alpha(), 0);
    // The card's own edge (the artwork's white) continues along the stretched sides.
    EXPECT_EQ(card.pixelColor(50, 18), QColor(Qt::white));
}

TEST(TinyBackgroundFrame, NarrowerThanItsBordersDropsEdgesAndCentre) {
    TinyBackgroundFrame frame;
    frame.setFixedSize(40, 40);
    const QImage card = frame.backgroundPixmap().toImage();
    EXPECT_EQ(card.size(), QSize(40, 40));
}

TEST(TriangleMessageWidget, WidthsAndThePointerInTheMiddle) {
    TriangleMessageWidget bubble;
    const QSize unsized = bubble.size();
    bubble.setContentWidth(40);
    EXPECT_TRUE(bubble.bubblePixmap().isNull());
    EXPECT_EQ(bubble.size(), unsized);

    struct Case {
        int width;
        QSize size;
        int pointerX;
    } cases[] = {{41, {57, 71}, 18}, {200, {216, 71}, 98}};
    for (const Case &c : cases) {
        bubble.setContentWidth(c.width);
        EXPECT_EQ(bubble.size(), c.size);
        const QImage image = bubble.bubblePixmap().toImage();
        ASSERT_EQ(image.size(), c.size);
        // The pointer's tip is the only opaque pixel of its column near the top.
        const int tip = c.pointerX + 10;
        EXPECT_GT(image.pixelColor(tip, 5).alpha(), 200) << c.width;
        EXPECT_LT(image.pixelColor(tip - 9, 5).alpha(), 100) << c.width;
    }
}

} // namespace
