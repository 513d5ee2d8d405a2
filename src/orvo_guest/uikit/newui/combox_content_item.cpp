/*
 * Shows one text with a remove button and restyles itself as the pointer enters, presses and
 * leaves. A press emits itemClicked at once. The remove button hides the entry before itemRemove
 * goes out, and deleting it is left to the receiver.
 */
#include "orvo_guest/uikit/newui/combox_content_item.h"

#include <QEvent>
#include <QLabel>

#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

namespace {
QString labelStyle(const char *colour) {
    return QString("QLabel{font-family:\"Microsoft YaHei UI\";font-size:14px;color:%1;padding-left:12px;}").arg(colour);
}
} // namespace

ComboxContentItem::ComboxContentItem(QWidget *parent) : QWidget(parent) {
    // The entry's own style sheet paints its hover and press background.
    setAttribute(Qt::WA_StyledBackground);
    // The 38 px are the list's side margins, 18 + 20, so a list 328 wide gives entries of 290. The
    // width is not recomputed, so the parent needs its final width before entries are made.
    setFixedSize((parent ? parent->width() : 0) - 38, 28);
    label = new QLabel(this);
    label->setFixedSize(width(), 28);
    label->setStyleSheet(labelStyle("rgba(0, 0, 0, 0.90)"));
    removeButton = new SvgPushButton(this);
    removeButton->setImage("remoteassist/combox_item_remove_item", true);
    removeButton->setFixedSize(20, 20);
    removeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Centred in height, (28 - 20) / 2 = 4, and stacked above the full-width label because it was
    // created later.
    removeButton->move(width() - 20, 4);
    // Starts with the resting look: without a sheet the styled background would
    // paint the window colour.
    setStyleSheet("UiKit--ComboxContentItem{background:transparent;}");
    connect(removeButton, &SvgPushButton::btnClicked, this, [this] {
        hide();
        emit itemRemove(getText());
    });
}

ComboxContentItem::~ComboxContentItem() = default;

QString ComboxContentItem::getText() const {
    return label->text();
}

void ComboxContentItem::setText(const QString &text) {
    label->setText(text);
}

bool ComboxContentItem::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        // Qt style sheets write the namespace separator as two hyphens. Naming the class keeps the
        // rule off the label and the button.
        setStyleSheet("UiKit--ComboxContentItem{border-radius:4px;background:rgba(0,0,0,0.03);}");
        label->setStyleSheet(labelStyle("rgba(0, 0, 0, 0.60)"));
        removeButton->setStyleSheet("background:transparent;");
        // The choice is made on press, not on release. QWidget::event still runs on this entry
        // afterwards, so a receiver must not delete it directly.
        emit itemClicked(getText());
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::Leave:
        setStyleSheet("UiKit--ComboxContentItem{background:transparent;}");
        label->setStyleSheet(labelStyle("rgba(0, 0, 0, 0.90)"));
        removeButton->setStyleSheet("background:transparent;");
        break;
    case QEvent::Enter:
        setStyleSheet("UiKit--ComboxContentItem{border-radius:4px;background:rgba(0,0,0,0.06);}");
        label->setStyleSheet(labelStyle("rgba(0, 0, 0, 0.90)"));
        removeButton->setStyleSheet("background:transparent;");
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

} // namespace UiKit
