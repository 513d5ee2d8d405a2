/*
 * Sizes a card to the form it hosts and paints the shadow, body and footer band behind that form.
 * `setContent` places the form in a layout and filters its events, so a resize of the form reaches
 * `eventFilter`, which stores the new size in `contentSize_` and resizes the card. `paintEvent`
 * works from that stored size and `footerHeight_`.
 */
#include "orvo_guest/uikit/newui/common_content_box.h"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "orvo_guest/uikit/newui/shadow_pixmap.h"

namespace UiKit {

namespace {
constexpr int kPadding = 40;
} // namespace

CommonContentBox::CommonContentBox(const QSize &contentSize, QWidget *parent)
    : MessageContentWidget(contentSize + QSize(2 * kPadding, 2 * kPadding), parent), contentSize_(contentSize) {}

void CommonContentBox::setContent(QWidget *widget, int footerHeight) {
    footerHeight_ = footerHeight;
    if (widget == nullptr) {
        return;
    }
    if (content_ != nullptr && content_ != widget) {
        content_->removeEventFilter(this);
    }
    widget->setParent(this);
    content_ = widget;
    widget->installEventFilter(this);
    auto *box = qobject_cast<QVBoxLayout *>(layout());
    if (box == nullptr) {
        box = new QVBoxLayout(this);
        box->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
        box->setSpacing(0);
    }
    box->addWidget(widget);
    // `setParent` hides a widget, so the form has to be shown again.
    widget->show();
}

bool CommonContentBox::eventFilter(QObject *watched, QEvent *event) {
    if (watched == content_ && content_ != nullptr && event->type() == QEvent::Resize) {
        const QSize size = static_cast<QResizeEvent *>(event)->size();
        // Skips a size that is already stored, so a relayout caused by `setFixedSize` does not
        // start another round. A form growing to 400 x 300 makes a 480 x 380 card.
        if (size != contentSize_) {
            contentSize_ = size;
            setFixedSize(size + QSize(2 * kPadding, 2 * kPadding));
            update();
        }
    }
    return QObject::eventFilter(watched, event);
}

void CommonContentBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), buildShadowPixmap(this));
    // With a 400 x 300 form and a 64 px footer, h is 236: white fills from y 48 up to 276, grey
    // from 276 up to 332, and the line is drawn at y 276.
    const int h = contentSize_.height() - footerHeight_;
    if (footerHeight_ <= 0 || h <= 8) {
        return;
    }
    const int w = contentSize_.width();
    painter.setPen(Qt::NoPen);
    painter.fillRect(QRect(41, 48, w - 2, h - 8), Qt::white);
    painter.fillRect(QRect(41, h + kPadding, w - 2, footerHeight_ - 8), QColor(248, 251, 253));
    painter.setPen(QColor(0, 0, 0, 15));
    painter.drawLine(kPadding, h + kPadding, w + kPadding, h + kPadding);
}

} // namespace UiKit
