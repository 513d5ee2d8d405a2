/*
 * Stretches a framed image in two steps: computeNineSlice works out matching source and target
 * rectangles without touching pixels, and composeNineSlice cuts, scales and draws them. The layout
 * passed between them is in device pixels; the device pixel ratio comes in at the very end, on the
 * finished pixmap.
 */
#include "orvo_guest/uikit/nine_slice.h"

#include <algorithm>

#include <QImage>
#include <QPainter>

namespace UiKit {

NineSliceLayout computeNineSlice(const QSize &sourcePixels, const QSizeF &targetPixels,
                                 const NineSliceGeometry &sliceGeometry) {
    const double l = sliceGeometry.corner;
    const int m = static_cast<int>(l);
    const int sw = sourcePixels.width();
    const int sh = sourcePixels.height();
    const int farX = static_cast<int>(sw - l);
    const int farY = static_cast<int>(sh - l);
    const double dw = targetPixels.width();
    const double dh = targetPixels.height();
    // Far positions are truncated from the fractional corner. With a corner of 4.5 and a target
    // width of 30, m is 4, tx is int(25.5) = 25 and hm is 21, so the top edge covers columns 4 to
    // 24 and meets the right corner at 25.
    const int tx = static_cast<int>(dw - l);
    const int ty = static_cast<int>(dh - l);
    // The edges and the centre reach the far corners. Truncating the inner
    // size on its own, int(dw - 2l), leaves a transparent seam one pixel wide
    // in front of the far corners whenever the corner is fractional (a 4 px
    // corner at 100 dpi); at whole corners both give the same size.
    const int hm = std::max(0, tx - m);
    const int vm = std::max(0, ty - m);
    const int o = sliceGeometry.sampleOffset;
    const int t = sliceGeometry.sampleThickness;

    NineSliceLayout out;
    out.targetPixels = QSize(static_cast<int>(dw), static_cast<int>(dh));
    out.inner = QRect(m, m, hm, vm);
    out.pieces[TopLeft] = {QRect(0, 0, m, m), QRect(0, 0, m, m)};
    out.pieces[Top] = {QRect(o, 0, t, m), QRect(m, 0, hm, m)};
    out.pieces[TopRight] = {QRect(farX, 0, m, m), QRect(tx, 0, m, m)};
    out.pieces[Left] = {QRect(0, o, m, t), QRect(0, m, m, vm)};
    // Without a centre sample both rectangles are empty, which makes composeNineSlice skip the
    // piece.
    out.pieces[Centre] =
        sliceGeometry.centreSample > 0
            ? NineSlicePiece{QRect(o, o, sliceGeometry.centreSample, sliceGeometry.centreSample), QRect(m, m, hm, vm)}
            : NineSlicePiece{QRect(), QRect()};
    out.pieces[Right] = {QRect(farX, o, m, t), QRect(tx, m, m, vm)};
    out.pieces[BottomLeft] = {QRect(0, farY, m, m), QRect(0, ty, m, m)};
    out.pieces[Bottom] = {QRect(o, farY, t, m), QRect(m, ty, hm, m)};
    out.pieces[BottomRight] = {QRect(farX, farY, m, m), QRect(tx, ty, m, m)};
    return out;
}

QPixmap composeNineSlice(const QPixmap &source, const NineSliceLayout &layout, double devicePixelRatio,
                         const QColor &innerFill) {
    QImage image(layout.targetPixels, QImage::Format_ARGB32_Premultiplied);
    // An empty target size gives a null image, which cannot be painted on.
    if (image.isNull()) {
        return QPixmap();
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A new QImage holds uninitialised memory. Source mode overwrites it, whereas blending a
    // transparent colour over it would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(image.rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!source.isNull()) {
        for (const NineSlicePiece &piece : layout.pieces) {
            if (piece.target.isEmpty() || piece.source.isEmpty()) {
                continue;
            }
            QPixmap cut = source.copy(piece.source);
            // Pieces are device pixels: draw them one to one.
            cut.setDevicePixelRatio(1.0);
            // Corners are cut at their target size and stay sharp; edges and centre usually need
            // stretching.
            if (cut.size() != piece.target.size()) {
                cut = cut.scaled(piece.target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
            painter.drawPixmap(piece.target.topLeft(), cut);
        }
    }
    if (innerFill.isValid() && !layout.inner.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(innerFill);
        painter.drawRect(layout.inner);
    }
    painter.end();
    QPixmap result = QPixmap::fromImage(image);
    // Set last, so the drawing above is in plain pixels: 200 pixels at ratio 2.0 show as 100
    // units.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace UiKit
