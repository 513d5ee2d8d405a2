/*
 * Stacks the entries in a layout and turns their number into the widget's height, which the owning
 * combo box follows through sizeChanged. An entry reports a press or a removal by signal: a press
 * is passed straight on, while a removal first takes the entry out and recomputes the height.
 * Height 0 stands for an empty list and lets the combo box shrink back to its field.
 */
#include "orvo_guest/uikit/newui/combox_content.h"

#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/combox_content_item.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

ComboxContent::ComboxContent(int width, QWidget *parent) : QWidget(parent) {
    setFixedWidth(width);
    setMaximumHeight(186);
    layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 4, 20, 24);
    layout->setSpacing(4);
}

ComboxContent::~ComboxContent() = default;

void ComboxContent::addItem(const QString &text) {
    // Counts the entry about to be added. Each takes 32 px, 28 for itself and 4 for spacing, so
    // three give 116; from five on the height stays at 180.
    const int n = layout->count() + 1;
    auto *item = new ComboxContentItem(this);
    connect(item, &ComboxContentItem::itemRemove, this, &ComboxContent::onItemRemove);
    connect(
        item, &ComboxContentItem::itemClicked, this, [this](const QString &chosen) { emit sigItemChoose(chosen); },
        Qt::DirectConnection);
    item->setText(text);
    layout->addWidget(item);
    setFixedHeight(n >= 5 ? 180 : 32 * n + 20);
}

void ComboxContent::setItems(const QStringList &items) {
    for (const QString &text : items) {
        addItem(text);
    }
}

void ComboxContent::clear() {
    // takeAt hands over the layout item but does not delete the widget in it, so both are disposed
    // of here. deleteLater lets a widget finish an event it is still handling.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
    setFixedHeight(0);
}

int ComboxContent::count() const {
    return layout->count();
}

void ComboxContent::onItemRemove() {
    auto *item = qobject_cast<ComboxContentItem *>(sender());
    if (!item) {
        return;
    }
    const QString text = item->getText();
    layout->removeWidget(item);
    // The entry is still emitting its own signal, so an immediate delete would destroy the sender
    // in the middle of the call.
    item->deleteLater();
    int visible = 0;
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *widget = layout->itemAt(i)->widget();
        // isHidden asks about the entry itself, whereas isVisible would also depend on the list
        // being shown.
        if (widget && !widget->isHidden()) {
            ++visible;
        }
    }
    setFixedHeight(visible == 0 ? 0 : (visible >= 5 ? 186 : 32 * visible + 26));
    emit sigDeleteItem(text);
    emit sigItemChanged(visible > 0);
}

QPixmap ComboxContent::createBackgroundPixmap(double r) const {
    QPixmap source(":/OrvoGuest/resource/images/remoteassist/bk_combox@2x.png");
    // At ratio 1.5 the source becomes 294 x 279, and the 27 px corner is cut from 40.5 to 40.
    source = source.scaled(static_cast<int>(196 * r), static_cast<int>(186 * r), Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    // Whole-pixel corners: every piece then starts where the one before ends.
    const NineSliceGeometry sliceGeometry{static_cast<double>(static_cast<int>(27 * r)),
                                          Common::scaled(static_cast<int>(50 * r)), Common::scaled(1), 0};
    const NineSliceLayout pieces = computeNineSlice(source.size(), QSizeF(width() * r, height() * r), sliceGeometry);
    return composeNineSlice(source, pieces, r);
}

void ComboxContent::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), createBackgroundPixmap(Common::getDevicePixelRatio(this, true)));
}

void ComboxContent::resizeEvent(QResizeEvent *e) {
    emit sizeChanged(e->size());
    QWidget::resizeEvent(e);
}

} // namespace UiKit
