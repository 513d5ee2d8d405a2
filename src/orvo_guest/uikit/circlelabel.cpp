/*
 * Shows one of three SVG images for the mouse state and, on a left click, turns the pressed image
 * through a full circle. setImage() has to come first, as it sets the size and paths that
 * statePixmap() renders from. event() swaps images and starts the timer, and onTimer() then
 * redraws the label on each tick until the turn is complete.
 */
#include "orvo_guest/uikit/circlelabel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "orvo_guest/common/help.h"

namespace UiKit {

CircleLabel::CircleLabel(QWidget *parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void CircleLabel::setImage(const QSize &size, const QString &name) {
    // The size is fixed first because statePixmap() renders at the label's current size.
    setFixedSize(size);
    const QString base = ":/OrvoGuest/resource/images/" + name;
    normalImage_ = base + "_normal.svg";
    hoverImage_ = base + "_hover.svg";
    clickedImage_ = base + "_clicked.svg";
    setPixmap(statePixmap(0));
}

QPixmap CircleLabel::statePixmap(int index) const {
    const QString &path = index == 1 ? hoverImage_ : index == 2 ? clickedImage_ : normalImage_;
    return Common::renderSvgForWidget(this, size(), path);
}

bool CircleLabel::isRotating() const {
    return rotateTimer_ && rotateTimer_->isActive();
}

bool CircleLabel::event(QEvent *e) {
    // Enter and Leave change no image during a turn, so onTimer() checks the cursor position when
    // it ends.
    if (isRotating()) {
        return QLabel::event(e);
    }
    switch (e->type()) {
    case QEvent::Enter:
        setPixmap(statePixmap(1));
        return true;
    case QEvent::Leave:
        setPixmap(statePixmap(0));
        return true;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            setPixmap(statePixmap(2));
            return true;
        }
        break;
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(e);
        // A release outside the label is not a click. Rotation starts before the signal, so
        // isRotating() is already true in directly connected slots.
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            startRotation();
            emit btnClicked();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QLabel::event(e);
}

void CircleLabel::startRotation() {
    if (!rotateTimer_) {
        rotateTimer_ = new QTimer(this);
        connect(rotateTimer_, &QTimer::timeout, this, &CircleLabel::onTimer);
    }
    if (!rotateTimer_->isActive()) {
        tickCount_ = 0;
        rotateTimer_->start(30);
    }
}

void CircleLabel::onTimer() {
    // Thirteen ticks make a turn: tick 0 draws 0 degrees and tick 12 draws 360, about 390 ms at 30
    // ms a tick.
    const int angle = tickCount_ * 30;
    ++tickCount_;
    const QPixmap source = statePixmap(2);
    QPixmap turned(source.size());
    turned.fill(Qt::transparent);
    {
        QPainter painter(&turned);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPointF centre(source.width() / 2.0, source.height() / 2.0);
        painter.translate(centre);
        painter.rotate(angle);
        painter.translate(-centre);
        // turned still has ratio 1 here, while drawPixmap() lays source out in logical units: at
        // ratio 2 a 32 pixel image would cover only 16 without this scale.
        painter.scale(source.devicePixelRatio(), source.devicePixelRatio());
        painter.drawPixmap(0, 0, source);
    }
    turned.setDevicePixelRatio(source.devicePixelRatio());
    setPixmap(turned);
    if (angle >= 360) {
        if (rotateTimer_) {
            rotateTimer_->stop();
        }
        setPixmap(Common::isCursorInWidget(this) ? source : statePixmap(0));
    }
}

} // namespace UiKit
