/*
 * Builds a frameless toast from a nested layout, passes the two button clicks on as its own
 * signals and paints its own rounded background. It does not close itself on a click; that is left
 * to whoever receives the signals.
 */
#include "orvo_guest/uikit/newui/vrel_toast_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/svg_push_button_ex.h"

namespace UiKit {

VrelToastWidget::VrelToastWidget(QWidget *parent) : QWidget(parent) {
    setObjectName("VrelToastWidget");
    auto *outer = new QHBoxLayout(this);
    outer->setSpacing(20);
    outer->setContentsMargins(20, 8, 12, 8);
    auto *inner = new QHBoxLayout();
    inner->setSpacing(12);
    inner->setContentsMargins(0, 0, 0, 0);

    textLabel_ = new QLabel(this);
    textLabel_->setStyleSheet("QLabel {font-family: Microsoft YaHei UI;font-size: 16px;font-weight: 400;"
                              "color:rgba(4, 11, 24, 1);border:none;}");
    inner->addWidget(textLabel_);

    confirmButton_ = new SvgPushTextButton(this);
    confirmButton_->setFixedSize(80, 28);
    confirmButton_->setImage("uikit/vrel_toast_widget_confirm");
    connect(confirmButton_, &SvgPushButtonEx::btnClicked, this, &VrelToastWidget::sigConfirm);
    inner->addWidget(confirmButton_);

    closeButton_ = new SvgPushButton(this);
    closeButton_->setImage("uikit/vrel_toast_widget_close", true);
    connect(closeButton_, &SvgPushButton::btnClicked, this, &VrelToastWidget::sigClose);
    closeButton_->setFixedSize(24, 24);

    outer->addLayout(inner);
    outer->addWidget(closeButton_);

    setFocusPolicy(Qt::NoFocus);
    // Leaves the pixels outside the rounded corners see-through; paintEvent fills the rest.
    setAttribute(Qt::WA_TranslucentBackground);
    // Qt::Tool makes this a window of its own even with a parent, which still owns it.
    setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    adjustSize();
}

void VrelToastWidget::setText(const QString &text) {
    textLabel_->setText(text);
    // The window is not inside a layout that would resize it, so it has to be fitted to the new
    // text here.
    adjustSize();
}

void VrelToastWidget::paintEvent(QPaintEvent *e) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10, Qt::AbsoluteSize);
    painter.fillPath(path, QColor(255, 255, 255, 255));
    painter.setPen(QPen(QBrush(QColor(255, 255, 255, 51)), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawPath(path);
    // Ended by hand so that no painter is active on the widget when the base handler runs.
    painter.end();
    QWidget::paintEvent(e);
}

} // namespace UiKit
