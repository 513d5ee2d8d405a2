#pragma once

// Nine-slice cutting shared by the kit's painted frames: a source image whose
// corners stay unscaled and whose edges and centre are stretched to a target.
//
//   UiKit::NineSliceGeometry sliceGeometry{4.0 * dpr, Common::scaled(int(8 * dpr)), Common::scaled(1),
//   Common::scaled(10)}; auto pieces = UiKit::computeNineSlice(source.size(), QSizeF(w * dpr, h * dpr), sliceGeometry);
//   QPixmap card = UiKit::composeNineSlice(source, pieces, dpr, Qt::transparent);
//
// Pure geometry first (tested by table), drawing second; sizes are device pixels.

#include <array>

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QSizeF>

namespace UiKit {

struct NineSliceGeometry {
    // Corner side in source pixels; fractional at fractional ratios. Corners are
    // int(corner) square, the far corners start at int(size - corner).
    double corner = 0;
    // Where the one-pixel edge samples are taken, and their thickness.
    int sampleOffset = 0;
    int sampleThickness = 1;
    // Side of the centre sample; 0: no centre piece (the caller fills the inside).
    int centreSample = 0;
};

enum NineSlicePart { TopLeft, Top, TopRight, Left, Centre, Right, BottomLeft, Bottom, BottomRight };

struct NineSlicePiece {
    QRect source;
    QRect target; // empty: not drawn
};

struct NineSliceLayout {
    std::array<NineSlicePiece, 9> pieces;
    QSize targetPixels;
    QRect inner; // the rectangle between the corners
};

NineSliceLayout computeNineSlice(const QSize &sourcePixels, const QSizeF &targetPixels,
                                 const NineSliceGeometry &sliceGeometry);

// Draws the pieces onto a transparent image of the target size; the inside is
// filled with `innerFill` when valid (frames without a centre piece).
QPixmap composeNineSlice(const QPixmap &source, const NineSliceLayout &layout, double devicePixelRatio,
                         const QColor &innerFill = QColor());

} // namespace UiKit
