/*
 * Draws a slim track and the slider child that moves along it. The bar turns clicks and wheel
 * turns into target positions for the slider; ScrollSliderBase does the moving, and ratios come
 * back through reportRatio() as a signal that the bar passes on.
 */
#include "orvo_guest/uikit/horizontalscrollbar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "orvo_guest/common/help.h"

namespace UiKit {

namespace {
// At scale 1 a ratio of 0.25 gives a slider of 30 and leaves 90 of the 120 free, so the ratio is
// expected within 0..1.
int sliderWidthFor(double ratio) {
    return int(Common::scaled(120) * ratio);
}
} // namespace

HorizontalScrollSlider::HorizontalScrollSlider(double ratio, QWidget *parent)
    : ScrollSliderBase(Qt::Horizontal, sliderWidthFor(ratio), Common::scaled(120) - sliderWidthFor(ratio),
                       Common::scaled(10), parent) {
    setFixedSize(sliderLength(), Common::scaled(4));
}

QColor HorizontalScrollSlider::colourFor(int hoverState) const {
    switch (hoverState) {
    case 1:
        return QColor(255, 255, 255, 255);
    case 2:
        return QColor(255, 255, 255, 230);
    default:
        return QColor(255, 255, 255, 128);
    }
}

int HorizontalScrollSlider::cornerRadius() const {
    return Common::scaled(2);
}

HorizontalScrollBar::HorizontalScrollBar(double ratio, QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(Common::scaled(120), Common::scaled(4));
    slider_ = new HorizontalScrollSlider(ratio, this);
    connect(slider_, &HorizontalScrollSlider::sendHorizontalScroll, this, &HorizontalScrollBar::sendHorizontalScroll);
    slider_->move(0, 0);
}

void HorizontalScrollBar::mousePressEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) {
        slider_->moveTowards(e->pos().x());
    }
}

void HorizontalScrollBar::wheelEvent(QWheelEvent *e) {
    // A positive delta, the wheel turned away from the user, lowers the target x and so aims left;
    // the usual notch of 120 aims 120 pixels away.
    slider_->moveTowards(slider_->x() - e->angleDelta().y());
}

void HorizontalScrollBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(4, 11, 24, 77));
    const int radius = Common::scaled(2);
    painter.drawRoundedRect(rect(), radius, radius);
}

} // namespace UiKit
