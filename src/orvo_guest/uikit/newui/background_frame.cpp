/*
 * Paints the card behind the kit's boxes: one image is cut into nine slices and composed to the
 * widget's size in device pixels. The widget includes a shadow margin on each side, so content has
 * to sit shadowWidth() in from the edges. The message box variant lets the base paint first and
 * then lays its header over the card.
 */
#include "orvo_guest/uikit/newui/background_frame.h"

#include <QPainter>
#include <QPainterPath>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

BackgroundFrame::BackgroundFrame(QWidget *parent, bool asWindow) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | (asWindow ? Qt::Window : Qt::Widget));
    setAttribute(Qt::WA_TranslucentBackground);
}

int BackgroundFrame::shadowWidth() {
    return Common::scaled(20);
}

void BackgroundFrame::setContentFixedSize(int width, int height) {
    setFixedSize(width + 2 * shadowWidth(), height + 2 * shadowWidth());
}

QPixmap BackgroundFrame::buildBackgroundPixmap(QWidget *widget) {
    const int d = Common::getDevicePixelRatioInt(widget);
    const QPixmap image(d == 1 ? ":/OrvoGuest/resource/images/message_box_bk.png"
                               : ":/OrvoGuest/resource/images/message_box_bk@2x.png");
    NineSliceGeometry sliceGeometry;
    sliceGeometry.corner = Common::scaled(30) * d;
    sliceGeometry.sampleOffset = Common::scaled(d * 50);
    sliceGeometry.sampleThickness = Common::scaled(1);
    // The target is in device pixels: a 340 x 140 widget at a ratio of 2 is composed as 680 x 280.
    const NineSliceLayout layout =
        computeNineSlice(image.size(), QSizeF(widget->width() * d, widget->height() * d), sliceGeometry);
    return composeNineSlice(image, layout, d, Qt::white);
}

void BackgroundFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(0, 0, buildBackgroundPixmap(this));
}

BackgroundMessageBox::BackgroundMessageBox(QWidget *parent, bool asWindow) : BackgroundFrame(parent, asWindow) {}

void BackgroundMessageBox::paintEvent(QPaintEvent *e) {
    BackgroundFrame::paintEvent(e);
    const int r = Common::scaled(8);
    const int s = Common::scaled(20);
    const int hh = Common::scaled(30);
    const int one = Common::scaled(1);
    // Unscaled, a 340-wide widget gives 298: the band runs from x 21 to 318, one pixel inside the
    // card's 20 to 319.
    const int iw = width() - 2 * s - Common::scaled(2);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor(0, 0, 0, 38));
    painter.drawLine(s + one, s + hh + one, s + one + iw, s + hh + one);
    const QRect header(s + one, s + one, iw, hh);
    QPainterPath clip;
    // The two small squares fill out the band's lower corners, leaving the upper ones round; with
    // the default odd-even rule their overlap with the rounded rectangle would be cut out.
    clip.setFillRule(Qt::WindingFill);
    clip.addRoundedRect(header, r, r);
    clip.addRect(s, s + hh - r, r, r);
    clip.addRect(s + iw - r, s + hh - r, r, r);
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(241, 243, 246));
    painter.drawRect(header);
}

} // namespace UiKit
