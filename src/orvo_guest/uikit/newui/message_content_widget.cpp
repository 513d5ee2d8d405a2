/*
 * Supplies the defaults for message contents: no drag area, plain centring, and move blocking
 * passed on as a signal.
 */
#include "orvo_guest/uikit/newui/message_content_widget.h"

namespace UiKit {

MessageContentWidget::MessageContentWidget(const QSize &size, QWidget *parent) : MessageContentWidget(parent) {
    setFixedSize(size);
}

MessageContentWidget::MessageContentWidget(QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

QRect MessageContentWidget::dragArea() {
    return QRect();
}

QPoint MessageContentWidget::centeredPosition(int width, int height) {
    // Negative when the area is smaller: a widget 300 wide in 200 gets x = -50.
    return QPoint((width - this->width()) / 2, (height - this->height()) / 2);
}

void MessageContentWidget::setMoveBlocked(bool block) {
    emit sigBlockMove(block);
}

} // namespace UiKit
