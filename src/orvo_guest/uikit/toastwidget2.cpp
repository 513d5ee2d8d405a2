/*
 * This variant keeps no registry: the caller holds the pointer, and one card can be shown again
 * after it closes. The constructor builds the card and then calls moveToAnchor, which turns the
 * requested offset into a fixed position kept in offset_. showToast displays the card and restarts
 * the countdown, and onParentMoved reuses the stored position when the anchor moves.
 */
#include "orvo_guest/uikit/toastwidget2.h"

#include <algorithm>
#include <limits>

#include <QPushButton>
#include <QTimer>

#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/toastcard.h"

namespace UiKit {

ToastWidget2::ToastWidget2(int type, const QString &text, const QString &buttonText, const QPoint &offset,
                           bool showClose, bool isWindow, QWidget *anchor)
    : BackgroundFrame(anchor, isWindow), anchor_(anchor), isWindow_(isWindow), offset_(offset) {
    // The text box is a little wider than the text so that it never clips.
    const ToastCard card = buildToastCard(this, type, text, buttonText, showClose, 10);
    if (card.button) {
        connect(card.button, &QPushButton::clicked, this, [this] {
            close();
            emit sendBtnClicked();
        });
    }
    if (card.close) {
        connect(card.close, &SvgPushButton::btnClicked, this, &QWidget::close);
    }
    setFocusPolicy(Qt::NoFocus);
    // Placement comes after the card is built, since centring reads this widget's width and
    // height.
    moveToAnchor(offset.y(), anchor, isWindow, offset.x());
}

ToastWidget2::~ToastWidget2() {
    if (closeTimer_) {
        if (closeTimer_->isActive()) {
            closeTimer_->stop();
        }
        closeTimer_->deleteLater();
        closeTimer_ = nullptr;
    }
}

void ToastWidget2::showToast(int seconds) {
    show();
    raise();
    // Zero and negative counts become 3 seconds, so unlike ToastWidget a negative value does not
    // keep the toast open.
    startCloseTimer(seconds <= 0 ? 3 : seconds);
}

void ToastWidget2::closeToast() {
    if (closeTimer_ && closeTimer_->isActive()) {
        closeTimer_->stop();
    }
    close();
}

// Closing through a button leaves the countdown running. Restarting it here keeps that old
// countdown from cutting short the next showing.
void ToastWidget2::startCloseTimer(int seconds) {
    if (!closeTimer_) {
        closeTimer_ = new QTimer(this);
        connect(closeTimer_, &QTimer::timeout, this, &ToastWidget2::toastTimeout);
    } else if (closeTimer_->isActive()) {
        closeTimer_->stop();
    }
    closeTimer_->start(std::min(seconds, std::numeric_limits<int>::max() / 1000) * 1000);
}

void ToastWidget2::moveToAnchor(int offsetY, QWidget *anchor, bool isWindow, int offsetX) {
    QPoint target;
    if (anchor) {
        const int x = offsetX == -1 ? anchor->width() / 2 - width() / 2 : offsetX;
        const int y = offsetY == -1 ? anchor->height() / 2 - height() / 2 : offsetY;
        // The resolved position replaces the -1 marker: with an anchor 800 wide and a toast 200
        // wide, x becomes 400 - 100 = 300. Later moves keep that distance even if the anchor is
        // resized; centring again needs a new call with -1.
        offset_ = QPoint(x, y);
        // A top-level window is moved in global coordinates, a child widget in those of its
        // parent.
        target = isWindow ? anchor->mapToGlobal(offset_) : offset_;
    } else {
        // Without an anchor there is nothing to centre on, so -1 becomes 0.
        offset_ = QPoint(offsetX == -1 ? 0 : offsetX, offsetY == -1 ? 0 : offsetY);
        target = offset_;
    }
    move(target);
}

void ToastWidget2::toastTimeout() {
    closeTimer_->stop();
    close();
}

void ToastWidget2::onParentMoved() {
    if (isVisible() && anchor_) {
        move(anchor_->mapToGlobal(QPoint(0, 0)) + offset_);
    }
}

int ToastWidget2::textWidth(const QString &text, int pixelSize) const {
    return toastTextWidth(text, pixelSize);
}

} // namespace UiKit
