/*
 * Turns a group's SVG mark between 0 and -90 degrees. A start method sets the angle and runs a 10
 * ms timer; each tick moves the angle one step and repaints, and the step past the end flips the
 * state, stops the timer and emits the new state.
 */
#include "orvo_guest/uikit/groupiconwidget.h"

#include <QPainter>
#include <QTimer>

#include "orvo_guest/common/help.h"

namespace UiKit {

GroupIconWidget::GroupIconWidget(const QSize &size, QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(size);
    icon_ = Common::renderSvgForWidget(this, size, ":/OrvoGuest/resource/images/alldevice/group_icon.svg");
    rotateTimer_ = new QTimer(this);
    rotateTimer_->setInterval(10);
    connect(rotateTimer_, &QTimer::timeout, this, &GroupIconWidget::onTimer, Qt::QueuedConnection);
}

bool GroupIconWidget::isAnimating() const {
    return rotateTimer_->isActive();
}

void GroupIconWidget::startAnimation() {
    if (rotateTimer_->isActive()) {
        rotateTimer_->stop();
    }
    // Starts from the resting angle of the current state, so a turn cut off halfway snaps back
    // first.
    angle_ = expanded_ ? 0 : -90;
    rotateTimer_->start();
}

void GroupIconWidget::startAnimationFromZero() {
    angle_ = 0;
    rotateTimer_->start();
}

void GroupIconWidget::stopAnimation() {
    rotateTimer_->stop();
}

void GroupIconWidget::onTimer() {
    if (expanded_) {
        angle_ -= 10;
        // Nine ticks go from 0 to -90; the tenth reaches -100, is clamped to -90 and ends the
        // turn.
        if (angle_ < -90) {
            angle_ = -90;
            expanded_ = false;
            rotateTimer_->stop();
            emit sigAnimationFinished(false);
        }
    } else {
        angle_ += 10;
        if (angle_ > 0) {
            angle_ = 0;
            expanded_ = true;
            rotateTimer_->stop();
            emit sigAnimationFinished(true);
        }
    }
    update();
}

void GroupIconWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double halfWidth = width() / 2.0;
    const double halfHeight = height() / 2.0;
    // With the origin at the centre the icon turns in place: at 16 x 16 it is drawn from (-8, -8).
    painter.translate(halfWidth, halfHeight);
    painter.rotate(angle_);
    painter.drawPixmap(QRect(int(-halfWidth), int(-halfHeight), width(), height()), icon_);
}

} // namespace UiKit
