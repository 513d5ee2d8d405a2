/*
 * Reports left clicks and runs a countdown on a one-second timer that is created on first use and
 * then reused. startCountDown() stores the texts and the count, onTick() redraws the caption and
 * ends the run, and mouseReleaseEvent() drops left clicks while the timer is active.
 */
#include "orvo_guest/uikit/clickablelabel.h"

#include <QMouseEvent>
#include <QTimer>

namespace UiKit {

ClickableLabel::ClickableLabel(QWidget *parent) : QLabel(parent) {}

ClickableLabel::~ClickableLabel() {
    if (countDownTimer_ && countDownTimer_->isActive()) {
        countDownTimer_->stop();
    }
}

void ClickableLabel::startCountDown(int seconds, const QString &prefix, const QString &finishedText) {
    if (!countDownTimer_) {
        countDownTimer_ = new QTimer(this);
        countDownTimer_->setInterval(1000);
        connect(countDownTimer_, &QTimer::timeout, this, &ClickableLabel::onTick, Qt::DirectConnection);
    }
    if (countDownTimer_->isActive()) {
        countDownTimer_->stop();
    }
    // Each countdown shows the texts it was started with.
    prefix_ = prefix;
    finishedText_ = finishedText;
    setClickable(false);
    remainingSeconds_ = seconds;
    countDownTimer_->start();
}

bool ClickableLabel::isCountingDown() const {
    return countDownTimer_ && countDownTimer_->isActive();
}

void ClickableLabel::setClickable(bool clickable) {
    if (clickable == clickable_) {
        return;
    }
    clickable_ = clickable;
    setStyleSheet(clickable ? "font-family:Microsoft YaHei UI;font-size:14px;color:#3A7BFC;"
                            : "font-family:Microsoft YaHei UI;font-size:14px;color:#8A8D91;");
}

void ClickableLabel::onTick() {
    // The text first changes one second after the start. With 2 seconds the ticks show 2, then 1,
    // and the third ends the countdown; zero or less ends on the first tick.
    if (remainingSeconds_ <= 0) {
        // Stopped before the signal, so a slot can start a new countdown without it being
        // cancelled here.
        countDownTimer_->stop();
        setClickable(true);
        setText(finishedText_);
        emit countDownFinished();
        return;
    }
    setClickable(false);
    setText(prefix_ + " " + QString::number(remainingSeconds_));
    --remainingSeconds_;
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) {
        if (isCountingDown()) {
            return;
        }
        emit clicked();
    }
    QLabel::mouseReleaseEvent(e);
}

} // namespace UiKit
