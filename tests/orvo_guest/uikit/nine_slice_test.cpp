/*
 * Checks how a stretchable image is cut into corners, edges and centre, first as numbers and then
 * as pixels. The table test passes each row's source size, target size and slice geometry to
 * computeNineSlice and compares the resulting rectangles. The second test feeds such a layout to
 * composeNineSlice and samples the finished card. Both rely on the same rule: corners keep their
 * pixel size, while edges and centre absorb the remaining width and height.
 */
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/nine_slice.h"

namespace {

using namespace UiKit;

// One case of the table. Sizes are in device pixels, so a row for a higher ratio carries scaled
// numbers; the target may be fractional, as in 149 * 1.25 = 186.25.
struct Row {
    const char *what;
    NineSliceGeometry sliceGeometry;
    QSize source;
    QSizeF target;
    // The source is a strip one pixel wide taken at the sample offset; the target is that strip
    // stretched between the corners, so 148 - 2 * 4 gives 140.
    QRect top[2];         // source, target
    QRect bottomRight[2]; // source, target
    // Rows whose last geometry value is 0 expect no centre piece, yet their inner rectangle is
    // still reported.
    QRect centreTarget;   // empty: no centre piece
    QRect inner;
};

// The text button (4 px corners of a 68x32 image) and the shadow card (30 px corners,
// samples at 50) at device-pixel ratios 1, 1.25, 1.5 and 2.
const Row kRows[] = {
    {"button dpr 1",
     {4.0, 8, 1, 10},
     {68, 32},
     {148, 32},
     {QRect(8, 0, 1, 4), QRect(4, 0, 140, 4)},
     {QRect(64, 28, 4, 4), QRect(144, 28, 4, 4)},
     QRect(4, 4, 140, 24),
     QRect(4, 4, 140, 24)},
    {"button dpr 1.25 truncates",
     {5.0, 10, 1, 10},
     {85, 40},
     {149 * 1.25, 32 * 1.25},
     {QRect(10, 0, 1, 5), QRect(5, 0, 176, 5)},
     {QRect(80, 35, 5, 5), QRect(181, 35, 5, 5)},
     QRect(5, 5, 176, 30),
     QRect(5, 5, 176, 30)},
    {"button dpr 100/96: the edges meet the far corners",
     {4.0 * 100 / 96, 8, 1, 10},
     {71, 33},
     {148 * 100.0 / 96, 32 * 100.0 / 96},
     {QRect(8, 0, 1, 4), QRect(4, 0, 146, 4)},
     {QRect(66, 28, 4, 4), QRect(150, 29, 4, 4)},
     QRect(4, 4, 146, 25),
     QRect(4, 4, 146, 25)},
    {"button dpr 1.5",
     {6.0, 12, 1, 10},
     {102, 48},
     {222, 48},
     {QRect(12, 0, 1, 6), QRect(6, 0, 210, 6)},
     {QRect(96, 42, 6, 6), QRect(216, 42, 6, 6)},
     QRect(6, 6, 210, 36),
     QRect(6, 6, 210, 36)},
    {"button dpr 2",
     {8.0, 16, 1, 10},
     {136, 64},
     {296, 64},
     {QRect(16, 0, 1, 8), QRect(8, 0, 280, 8)},
     {QRect(128, 56, 8, 8), QRect(288, 56, 8, 8)},
     QRect(8, 8, 280, 48),
     QRect(8, 8, 280, 48)},
    {"button narrower than two corners",
     {4.0, 8, 1, 10},
     {68, 32},
     {6, 6},
     {QRect(8, 0, 1, 4), QRect(4, 0, 0, 4)},
     {QRect(64, 28, 4, 4), QRect(2, 2, 4, 4)},
     QRect(4, 4, 0, 0),
     QRect(4, 4, 0, 0)},
    {"card dpr 1",
     {30.0, 50, 1, 0},
     {120, 120},
     {340, 140},
     {QRect(50, 0, 1, 30), QRect(30, 0, 280, 30)},
     {QRect(90, 90, 30, 30), QRect(310, 110, 30, 30)},
     QRect(),
     QRect(30, 30, 280, 80)},
    {"card dpr 2",
     {60.0, 100, 1, 0},
     {240, 240},
     {680, 280},
     {QRect(100, 0, 1, 60), QRect(60, 0, 560, 60)},
     {QRect(180, 180, 60, 60), QRect(620, 220, 60, 60)},
     QRect(),
     QRect(60, 60, 560, 160)},
    {"card smaller than two corners",
     {30.0, 50, 1, 0},
     {120, 120},
     {40, 40},
     {QRect(50, 0, 1, 30), QRect(30, 0, 0, 30)},
     {QRect(90, 90, 30, 30), QRect(10, 10, 30, 30)},
     QRect(),
     QRect(30, 30, 0, 0)},
};

TEST(NineSlice, PieceRectanglesByTable) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.what);
        const NineSliceLayout layout = computeNineSlice(row.source, row.target, row.sliceGeometry);
        // Fractional targets are truncated, not rounded: 186.25 x 40 becomes 186 x 40, and the top
        // edge is then 186 - 2 * 5 = 176 wide.
        EXPECT_EQ(layout.targetPixels, QSize(int(row.target.width()), int(row.target.height())));
        EXPECT_EQ(layout.pieces[TopLeft].source,
                  QRect(0, 0, int(row.sliceGeometry.corner), int(row.sliceGeometry.corner)));
        EXPECT_EQ(layout.pieces[TopLeft].target, layout.pieces[TopLeft].source);
        EXPECT_EQ(layout.pieces[Top].source, row.top[0]);
        EXPECT_EQ(layout.pieces[Top].target, row.top[1]);
        // The far corner's origin is truncated after the fractional corner is subtracted: at
        // 100/96, 71 - 4.17 = 66.83 gives 66, not 71 - 4 = 67.
        EXPECT_EQ(layout.pieces[BottomRight].source, row.bottomRight[0]);
        EXPECT_EQ(layout.pieces[BottomRight].target, row.bottomRight[1]);
        EXPECT_EQ(layout.pieces[Centre].target, row.centreTarget);
        EXPECT_EQ(layout.inner, row.inner);
        // The left and right edges share the inner height; top and bottom the inner width.
        EXPECT_EQ(layout.pieces[Left].target.height(), row.inner.height());
        EXPECT_EQ(layout.pieces[Bottom].target.width(), row.inner.width());
        // When the target is narrower than two corners the middle is clamped to zero and the
        // corners overlap, so the seam check can't hold: for width 6 the top edge ends at 4 but
        // the right corner starts at 2.
        if (!row.inner.isEmpty()) {
            // No seam between the middle pieces and the far corners.
            EXPECT_EQ(layout.pieces[Top].target.right() + 1, layout.pieces[TopRight].target.left());
            EXPECT_EQ(layout.pieces[Left].target.bottom() + 1, layout.pieces[BottomLeft].target.top());
        }
    }
}

TEST(NineSlice, ComposedCardKeepsCornersAndFillsTheInside) {
    // A source whose corners are red and everything else blue.
    QImage source(20, 20, QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::blue);
    QPainter painter(&source);
    for (const QPoint &corner : {QPoint(0, 0), QPoint(16, 0), QPoint(0, 16), QPoint(16, 16)}) {
        painter.fillRect(QRect(corner, QSize(4, 4)), Qt::red);
    }
    painter.end();
    // The sample column 8 lies between the red corners (0 to 3 and 16 to 19), so the stretched
    // edges must come out blue.
    NineSliceGeometry sliceGeometry{4.0, 8, 1, 0};
    const NineSliceLayout layout = computeNineSlice(source.size(), QSizeF(100, 50), sliceGeometry);
    const QImage card = composeNineSlice(QPixmap::fromImage(source), layout, 2.0, Qt::white).toImage();
    // The layout is already in device pixels; the ratio 2.0 is only recorded on the result and
    // doesn't scale it.
    EXPECT_EQ(card.size(), QSize(100, 50));
    EXPECT_DOUBLE_EQ(card.devicePixelRatio(), 2.0);
    // The bottom right corner starts at (96, 46), so this pixel is inside its 4 x 4 red square.
    EXPECT_EQ(card.pixelColor(97, 47), QColor(Qt::red));
    EXPECT_EQ(card.pixelColor(50, 1), QColor(Qt::blue));
    // With no centre piece, the inside shows the fill colour passed in, not the blue of the
    // source.
    EXPECT_EQ(card.pixelColor(50, 25), QColor(Qt::white));
}

} // namespace
