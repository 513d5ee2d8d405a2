#include "zq_lite/official/zq_lite_overlay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

ZqLiteOverlay::ZqLiteOverlay(QWidget *parent) : QWidget(parent) {
    if (parent) {
        setFixedSize(parent->size());
    }
    setFocusPolicy(Qt::StrongFocus);
    hide();
}

void ZqLiteOverlay::showWithContent(QWidget *content) {
    content_ = content;
    if (parentWidget()) {
        setFixedSize(parentWidget()->size());
        move(0, 0);
    }
    if (content_) {
        content_->setParent(this);
        centerContent();
        content_->show();
    }
    show();
    raise();
    setFocus();
}

void ZqLiteOverlay::hideOverlay() {
    if (content_) {
        content_->hide();
    }
    hide();
    emit overlayHidden();
}

void ZqLiteOverlay::centerContent() {
    if (!content_) {
        return;
    }
    content_->move((width() - content_->width()) / 2, (height() - content_->height()) / 2);
}

void ZqLiteOverlay::mousePressEvent(QMouseEvent *event) {
    event->accept();
}

void ZqLiteOverlay::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        hideOverlay();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ZqLiteOverlay::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.fillRect(rect(), QColor(0, 0, 0, 77));
}

void ZqLiteOverlay::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    centerContent();
}
