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
    if (parent) {
        parent->installEventFilter(this);
    }
}

bool ZqLiteOverlay::eventFilter(QObject *watched, QEvent *event) {
    // Qt redraws a widget that carries an effect (the shadowed card, the
    // dialog's own shadow) over the bounding rectangle of what changed, and a
    // plain widget such as this dim layer only over the changed spots. When
    // two separate spots under the layer change at once, the rectangle
    // between them is drawn again without the dim layer on top, or with a
    // second shadow. While the layer shows, a pending repaint of the window
    // is done whole instead: one rectangle that every widget repaints alike.
    // The whole repaint runs right here, so it leaves nothing pending and
    // asks for no further repaint.
    if (watched == parentWidget() && event->type() == QEvent::UpdateRequest && isVisible() && !repaintingWhole_) {
        repaintingWhole_ = true;
        parentWidget()->repaint();
        repaintingWhole_ = false;
    }
    return QWidget::eventFilter(watched, event);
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
