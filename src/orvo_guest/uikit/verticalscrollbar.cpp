/*
 * Pairs a track with a slider child and turns presses and wheel steps on the track into slider
 * jumps; the slider's ratio signal is passed on unchanged as the track's own.
 */
#include "orvo_guest/uikit/verticalscrollbar.h"

#include <QMouseEvent>
#include <QWheelEvent>

#include "orvo_guest/common/help.h"

namespace UiKit {

// Ratio 0.25 on a track of 300 gives 75 and 225. The second is found by subtraction, so cutting
// off fractions never makes the two miss the track height.
VerticalScrollSlider::VerticalScrollSlider(double ratio, int trackHeight, QWidget *parent)
    : ScrollSliderBase(Qt::Vertical, int(trackHeight * ratio), trackHeight - int(trackHeight * ratio), 10, parent) {
    setFixedSize(Common::scaled(4), sliderLength());
}

QColor VerticalScrollSlider::colourFor(int hoverState) const {
    return hoverState == 0 ? QColor(0, 0, 0, 26) : QColor(0, 0, 0, 78);
}

int VerticalScrollSlider::cornerRadius() const {
    return Common::scaled(2);
}

VerticalScrollBar::VerticalScrollBar(double ratio, int height, QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(Common::scaled(4), height);
    slider_ = new VerticalScrollSlider(ratio, height, this);
    connect(slider_, &VerticalScrollSlider::sendVerticalScroll, this, &VerticalScrollBar::sendVerticalScroll);
    slider_->move(0, 0);
}

void VerticalScrollBar::mousePressEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) {
        slider_->jumpTo(e->pos().y());
    }
}

void VerticalScrollBar::wheelEvent(QWheelEvent *e) {
    const int d = e->angleDelta().y();
    if (d == 0) {
        return;
    }
    // Aims beyond the slider's edge on the side of the turn: at y 50 with height 75, d = -120
    // gives 245 and d = 120 gives -70.
    slider_->jumpTo(slider_->y() - d + (d < 0 ? slider_->height() : 0));
}

} // namespace UiKit
