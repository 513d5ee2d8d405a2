/*
 * Hosts one content widget and funnels every way of closing through close(). The constructor picks
 * the window type, then setContentWidget() adopts the content, connects its signals and shows the
 * frame. Escape, the timer and the content's own signal end in closeWindow(), while Return may
 * take confirmAndClose(); both emit sigCloseWindow before closing. closeEvent() then reports the
 * end, and the frame deletes itself.
 */
#include "orvo_guest/uikit/newui/global_message_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include "base/log/log.h"
#include "orvo_guest/uikit/newui/corner_style.h"
#include "orvo_guest/uikit/newui/message_content_widget.h"

namespace UiKit {

GlobalMessageFrame::GlobalMessageFrame(bool modal, bool followParent, const QSize &size, QWidget *parent)
    : QWidget(parent), modal_(modal), followParent_(followParent) {
    // Modal wins over followParent when the flags are chosen. Qt::Dialog makes a top-level window
    // even with a parent, and so does Qt::Window for a follower; without either, a frame with a
    // parent stays a child drawn inside it.
    if (modal) {
        setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        setWindowModality(Qt::WindowModal);
    } else {
        Qt::WindowFlags flags = windowFlags() | Qt::FramelessWindowHint;
        if (followParent) {
            flags |= Qt::Window;
        }
        setWindowFlags(flags);
    }
    setFixedSize(size);
    setAttribute(Qt::WA_TranslucentBackground);
    // An accepted close deletes the frame, so it must be created with new, and callers must not
    // use their pointer after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    legacyCorners_ = useLegacyCorners();
}

GlobalMessageFrame::~GlobalMessageFrame() {
    if (autoCloseTimer_ && autoCloseTimer_->isActive()) {
        autoCloseTimer_->stop();
    }
}

void GlobalMessageFrame::setContentWidget(MessageContentWidget *content, bool show, bool autoClose) {
    if (content == nullptr) {
        return;
    }
    // Reparenting passes ownership to the frame and comes before the move, because positions are
    // relative to the parent. setParent() also hides the widget, hence the show() further down.
    content->setParent(this);
    if (modal_) {
        // The content sits at 0,0, so its drag area can be compared directly with the frame's
        // mouse positions.
        dragArea_ = content->dragArea();
        content->move(0, 0);
    } else {
        // A content larger than the frame starts at its edge, never outside it.
        content->move(qMax(0, (width() - content->width()) / 2), qMax(0, (height() - content->height()) / 2));
    }
    // Unique connections keep a second call with the same content from running these slots twice
    // per signal.
    connect(content, &MessageContentWidget::sigCloseWindow, this, &GlobalMessageFrame::closeWindow,
            Qt::UniqueConnection);
    connect(content, &MessageContentWidget::sigBlockMove, this, &GlobalMessageFrame::onSetBlockMove,
            Qt::UniqueConnection);
    content->show();
    // The timer is created once, so a later call does not restart a running countdown. It starts
    // here even if show is false.
    if (autoClose && autoCloseTimer_ == nullptr) {
        autoCloseTimer_ = new QTimer(this);
        autoCloseTimer_->setInterval(kAutoCloseMs);
        // Queued: the frame never closes from inside the call that armed it.
        connect(autoCloseTimer_, &QTimer::timeout, this, &GlobalMessageFrame::onTimer, Qt::QueuedConnection);
        autoCloseTimer_->start();
    }
    setVisible(show);
    setFocus();
}

void GlobalMessageFrame::closeWindow() {
    emit sigCloseWindow();
    close();
}

void GlobalMessageFrame::confirmAndClose() {
    emit sigOkBtnClicked(okParam_);
    emit sigCloseWindow();
    close();
}

void GlobalMessageFrame::setEnterKeyConfirm(bool enabled, int param) {
    enterConfirms_ = enabled;
    okParam_ = param;
}

void GlobalMessageFrame::enableNewMoveFeature(bool enable) {
    newMoveFeature_ = enable;
    LOG_INFO(LogModule::Global) << "enable new move feature, enable:" << enable;
}

int GlobalMessageFrame::maskRadius() const {
    if (followParent_) {
        if (modal_) {
            return -1;
        }
        return legacyCorners_ ? 0 : 8;
    }
    return roundedCorners_ && !legacyCorners_ ? 7 : 0;
}

// Stopping the repeating timer makes it fire once. sigTimeOutClose comes ahead of sigCloseWindow,
// so a listener can tell a timeout from other closings.
void GlobalMessageFrame::onTimer() {
    if (autoCloseTimer_) {
        autoCloseTimer_->stop();
    }
    emit sigTimeOutClose();
    closeWindow();
}

// Only mouseMoveEvent() checks this flag: blocking pauses a manual drag without ending it.
void GlobalMessageFrame::onSetBlockMove(bool block) {
    moveBlocked_ = block;
}

void GlobalMessageFrame::onRefreshPosition() {
    if (followParent_ && parentWidget()) {
        move(parentWidget()->pos());
    }
}

void GlobalMessageFrame::mousePressEvent(QMouseEvent *event) {
    if (modal_ && event->button() == Qt::LeftButton && dragArea_.contains(event->pos())) {
        if (!newMoveFeature_) {
            dragging_ = true;
            // Remembers where the frame was grabbed. With the cursor at 500,300 and the frame at
            // 400,250 the offset is 100,50, so moving the cursor to 510,300 puts the frame at
            // 410,250.
            dragOffset_ = event->globalPos() - pos();
        } else if (QWidget *top = window(); top && top->windowHandle()) {
            // The window system may refuse (no window manager); then nothing moves.
            top->windowHandle()->startSystemMove();
        }
    }
    QWidget::mousePressEvent(event);
}

void GlobalMessageFrame::mouseMoveEvent(QMouseEvent *event) {
    if (modal_ && !newMoveFeature_ && dragging_ && !moveBlocked_ && (event->buttons() & Qt::LeftButton)) {
        const QPoint target = event->globalPos() - dragOffset_;
        if (target.manhattanLength() > 3) {
            move(target);
        }
    }
    QWidget::mouseMoveEvent(event);
}

void GlobalMessageFrame::mouseReleaseEvent(QMouseEvent *event) {
    if (modal_ && !newMoveFeature_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
    }
    QWidget::mouseReleaseEvent(event);
}

void GlobalMessageFrame::keyPressEvent(QKeyEvent *event) {
    // A blocked frame passes Escape and Return on to the base class like other keys. Handled keys
    // return early, so the base class never sees them.
    if (!keyboardCloseBlocked_) {
        if (event->key() == Qt::Key_Escape) {
            closeWindow();
            return;
        }
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && enterConfirms_) {
            confirmAndClose();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void GlobalMessageFrame::paintEvent(QPaintEvent *) {
    const int radius = maskRadius();
    if (radius < 0) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 77));
    painter.drawRoundedRect(rect(), radius, radius, Qt::AbsoluteSize);
}

void GlobalMessageFrame::closeEvent(QCloseEvent *event) {
    // Alt+F4 must not close a frame whose keyboard close is blocked.
    if (keyboardCloseBlocked_ && QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier) {
        event->ignore();
        return;
    }
    if (!followParent_) {
        emit sigWebViewVisible(true);
    }
    // Despite its name this is emitted while the frame still exists; deletion follows the accepted
    // close.
    emit sigWindowDestroyed();
    QWidget::closeEvent(event);
}

void GlobalMessageFrame::showEvent(QShowEvent *event) {
    if (!followParent_) {
        emit sigWebViewVisible(false);
    }
    QWidget::showEvent(event);
}

} // namespace UiKit
