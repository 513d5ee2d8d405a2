/*
 * A slider moves along one axis of its parent, and its position converts to a ratio of the travel
 * and back. A drag runs from the press, which stores the cursor's offset, through mouseMoveEvent
 * to moveToPosition, which clamps, moves and reports. setScrollRatio goes the other way and skips
 * the report, so a view can update the slider without being called back. hoverState_ (0 idle, 1
 * hovered, 2 dragged) selects the colour at the next paint.
 */
#include "orvo_guest/uikit/scrollsliderbase.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

namespace UiKit {

// The clamped value is written back through position, so the caller places the slider with it.
// With a travel of 200, 50 gives 0.25, while 250 becomes 200 and gives 1.0.
double clampScrollPosition(int &position, int travel) {
    if (position < 0) {
        position = 0;
        return 0.0;
    }
    if (position > travel) {
        position = travel;
        return 1.0;
    }
    return travel > 0 ? double(position) / double(travel) : 0.0;
}

int scrollPositionForRatio(double ratio, int travel) {
    // NaN would pass both range comparisons and reach the int conversion, which is undefined for
    // it. Infinity also ends at 0 here, not at travel.
    if (!std::isfinite(ratio) || ratio <= 0) {
        return 0;
    }
    if (ratio >= 1) {
        return travel;
    }
    return std::min(travel, std::max(0, int(travel * ratio)));
}

ScrollSliderBase::ScrollSliderBase(Qt::Orientation orientation, int length, int travel, int nearMargin, QWidget *parent)
    : QWidget(parent), orientation_(orientation), length_(length), travel_(travel), nearMargin_(nearMargin) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

bool ScrollSliderBase::isCursorNear() const {
    // The margin widens the slider's own rectangle on all four sides: with a margin of 50, a
    // slider 10 px wide accepts x from -50 to 59.
    const QRect near = rect().adjusted(-nearMargin_, -nearMargin_, nearMargin_, nearMargin_);
    return near.contains(mapFromGlobal(QCursor::pos()));
}

void ScrollSliderBase::placeAt(int position) {
    // The coordinate across the track is forced to 0, so a sideways drag cannot pull the slider
    // off its line.
    move(orientation_ == Qt::Horizontal ? QPoint(position, 0) : QPoint(0, position));
}

void ScrollSliderBase::setScrollRatio(double ratio) {
    placeAt(scrollPositionForRatio(ratio, travel_));
}

void ScrollSliderBase::moveToPosition(int position) {
    const double ratio = clampScrollPosition(position, travel_);
    placeAt(position);
    reportRatio(ratio);
}

void ScrollSliderBase::jumpTowards(int position) {
    const int start = along(pos());
    // With a length of 40 and the slider at 100, a click at 60 moves it to 60 and a click at 200
    // moves it to 160, so its far end meets the click. A click from 100 to 140 does nothing.
    if (position < start) {
        moveToPosition(position);
    } else if (position > start + length_) {
        moveToPosition(position - length_);
    }
}

bool ScrollSliderBase::event(QEvent *e) {
    if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) {
        hoverState_ = e->type() == QEvent::Enter ? 1 : 0;
        update();
        return true;
    }
    return QWidget::event(e);
}

void ScrollSliderBase::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) {
        return;
    }
    pressed_ = true;
    // Screen position minus parent position: pressed at 530 with the slider at 30 the offset is
    // 500, so a cursor at 560 asks for 60. It holds as long as the parent stays where it is during
    // the drag.
    pressOffset_ = e->globalPos() - pos();
    hoverState_ = 2;
    update();
}

void ScrollSliderBase::mouseMoveEvent(QMouseEvent *e) {
    if (!pressed_ || !(e->buttons() & Qt::LeftButton)) {
        return;
    }
    // pressed_ and the offset survive this exit, so the drag resumes without a new press.
    if (!isCursorNear()) {
        hoverState_ = 0;
        update();
        return;
    }
    const QPoint p = e->globalPos() - pressOffset_;
    // Tiny candidate positions are jitter around the origin, not a drag.
    if (std::abs(p.x()) + std::abs(p.y()) > 3) {
        moveToPosition(along(p));
    }
    hoverState_ = 2;
    update();
}

void ScrollSliderBase::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) {
        return;
    }
    pressed_ = false;
    hoverState_ = isCursorNear() ? 1 : 0;
    update();
}

void ScrollSliderBase::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colourFor(hoverState_));
    const int radius = cornerRadius();
    painter.drawRoundedRect(rect(), radius, radius);
}

} // namespace UiKit
