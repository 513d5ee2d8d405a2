/*
 * Keeps a row's look in one number, state: event() sets it to 1 on enter, 2 on a left press and 0
 * on leave, and paintEvent() turns it into a fill colour. Both signals carry the label's current
 * text instead of an index, so two rows with equal text emit the same string.
 */
#include "orvo_guest/uikit/newui/editcomboxcontentitem.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

EditComboxContentItem::EditComboxContentItem(int width, QWidget *parent) : QWidget(parent) {
    setObjectName("EditComboxContentItem");
    setFixedSize(width, 28);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(15, 4, 5, 4);
    layout->setSpacing(4);
    label = new QLabel(this);
    label->setStyleSheet("QLabel{font-family:\"Microsoft YaHei UI\";font-size:14px;color:rgba(0, 0, 0, 0.90);}");
    layout->addWidget(label);
    removeButton = new SvgPushButton(this);
    removeButton->setImage("remoteassist/combox_item_remove_item", true);
    removeButton->setFixedSize(20, 20);
    removeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(removeButton);
    // The row hides itself before it emits, so it is already invisible when receivers run. Passing
    // this as the context object drops the connection when the row is destroyed.
    connect(removeButton, &SvgPushButton::btnClicked, this, [this] {
        hide();
        emit itemRemove(getText());
    });
}

EditComboxContentItem::~EditComboxContentItem() = default;

QString EditComboxContentItem::getText() const {
    return label->text();
}

void EditComboxContentItem::setText(const QString &text) {
    label->setText(text);
}

bool EditComboxContentItem::event(QEvent *e) {
    if (state == InputDisabled) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress: {
        auto *me = static_cast<QMouseEvent *>(e);
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            state = 2;
            update();
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(e);
        // Only a left release inside the row chooses it, so dragging off before letting go
        // cancels. Returning at once skips the base handler after receivers have run.
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            emit itemClicked(getText());
            return true;
        }
        break;
    }
    case QEvent::Enter:
        state = 1;
        update();
        break;
    case QEvent::Leave:
        state = 0;
        update();
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

void EditComboxContentItem::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QColor fill = state == 1 ? QColor(0, 0, 0, 15) : state == 2 ? QColor(0, 0, 0, 8) : QColor(0, 0, 0, 0);
    painter.setBrush(fill);
    // The fill is inset by 3 pixels left and right: a 200 pixel wide row paints from x 3 with
    // width 194.
    painter.drawRoundedRect(QRect(3, 0, width() - 6, height()), 4, 4);
}

} // namespace UiKit
