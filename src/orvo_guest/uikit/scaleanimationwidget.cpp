/*
 * Mouse events become state numbers here: 0 after Leave, 1 after Enter or a left release inside, 2
 * after a left press. Each change goes through startAnimation, which empties the one reusable
 * group, lets the subclass refill it in buildAnimations and starts it. While running_ is set, new
 * states collect in pendingStatuses_, and onAnimationFinished either replays the last of them or
 * goes idle.
 */
#include "orvo_guest/uikit/scaleanimationwidget.h"

#include <QMouseEvent>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"

namespace UiKit {

ScaleAnimationWidget::ScaleAnimationWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

ScaleAnimationWidget::~ScaleAnimationWidget() {
    if (animationGroup_) {
        disconnect(animationGroup_, nullptr, this, nullptr);
        if (animationGroup_->state() == QAbstractAnimation::Running) {
            animationGroup_->stop();
        }
        animationGroup_->deleteLater();
    }
}

bool ScaleAnimationWidget::event(QEvent *e) {
    // Status 3 switches the mouse handling off: no animation starts and onClicked is not called.
    // No event can end it, only setStatus with another value.
    if (status_ == 3) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            status_ = 2;
            startAnimation(2, false);
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton && Common::isCursorInWidget(this)) {
            status_ = 1;
            startAnimation(1, false);
            // An override must not delete this widget directly, because QWidget::event still runs
            // on it below; deleteLater is fine.
            onClicked();
        }
        break;
    case QEvent::Enter:
        status_ = 1;
        startAnimation(1, false);
        break;
    case QEvent::Leave:
        status_ = 0;
        startAnimation(0, false);
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

void ScaleAnimationWidget::startAnimation(const int &status, bool fromQueue) {
    // running_ stays true from start() until the queued finished slot has run, so a change in that
    // gap is buffered too. The replay comes while the flag is still set and passes fromQueue to
    // get through.
    if (!fromQueue && running_) {
        LOG_INFO(LogModule::Global) << "AnimationGroup is running, buffer";
        pendingStatuses_.append(status);
        return;
    }
    if (animationGroup_) {
        // clear() deletes the animations of the previous state, so buildAnimations has to create
        // new ones each time.
        animationGroup_->clear();
    } else {
        animationGroup_ = new QParallelAnimationGroup(this);
        connect(animationGroup_, &QAbstractAnimation::finished, this, &ScaleAnimationWidget::onAnimationFinished,
                Qt::QueuedConnection);
    }
    buildAnimations(status);
    running_ = true;
    animationGroup_->start();
}

void ScaleAnimationWidget::stopAnimation() {
    if (animationGroup_) {
        disconnect(animationGroup_, &QAbstractAnimation::finished, this, &ScaleAnimationWidget::onAnimationFinished);
        animationGroup_->stop();
        animationGroup_->deleteLater();
        // With the pointer null, the next startAnimation creates and connects a new group.
        animationGroup_ = nullptr;
    }
    running_ = false;
    pendingStatuses_.clear();
}

void ScaleAnimationWidget::onAnimationFinished() {
    if (pendingStatuses_.isEmpty()) {
        // Cleared before the hook, so an override that calls startAnimation plays at once instead
        // of being buffered.
        running_ = false;
        onAnimationGroupFinished();
        return;
    }
    // The states in between are stale: only the latest one is played.
    const int last = pendingStatuses_.last();
    pendingStatuses_.clear();
    startAnimation(last, true);
}

} // namespace UiKit
