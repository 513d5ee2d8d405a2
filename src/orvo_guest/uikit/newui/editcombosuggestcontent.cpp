/*
 * Shows the suggestions as a frameless window of its own, one row per non-empty entry, with at
 * most five visible. The constructor builds the rows and registers with the event source, whose
 * events arrive in `onEvent` and can close the window. Closing deletes the object, and the
 * destructor then ends the registration. `items`, `itemWidgets` and `contentHeight` describe the
 * same list, so `onItemRemove` updates them together.
 */
#include "orvo_guest/uikit/newui/editcombosuggestcontent.h"

#include <QPainter>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/editcombobox.h"
#include "orvo_guest/uikit/newui/editcomboxcontentitem.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/nine_slice.h"

namespace UiKit {

namespace {
constexpr int kRowStep = 30;
constexpr int kVisibleRows = 5;
} // namespace

EditComboSuggestContent::EditComboSuggestContent(const QStringList &list, Common::IRegisterSource *source,
                                                 QWidget *parent)
    : QWidget(parent), registry(source), items(list) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    // For a 300 px wide box the window is 328 px wide and its rows 296 px, starting at x 16. Three
    // entries give a height of 28 + 3 * 30 - 1 = 117.
    contentWidth = (parent ? parent->width() : 0) + 28;
    contentHeight = 28;
    int y = 5;
    for (int i = 0; i < items.size(); ++i) {
        if (items[i].isEmpty()) {
            continue;
        }
        auto *row = new EditComboxContentItem(contentWidth - 32, this);
        row->setText(items[i]);
        connect(row, &EditComboxContentItem::itemRemove, this, &EditComboSuggestContent::onItemRemove);
        connect(
            row, &EditComboxContentItem::itemClicked, this, [this](const QString &text) { emit sigItemChoose(text); },
            Qt::DirectConnection);
        // Rows beyond the fifth are created hidden, ready to move up when one above them is
        // removed.
        row->setVisible(i < kVisibleRows);
        row->move(16, y);
        itemWidgets.append(row);
        y += kRowStep;
        if (i < kVisibleRows) {
            contentHeight += kRowStep;
        }
    }
    if (!items.isEmpty()) {
        contentHeight -= 1;
    }
    setFixedSize(contentWidth, contentHeight);
    if (registry) {
        // Taken while the source is known to exist, so the destructor can tell whether it still
        // does.
        registryAlive = registry->aliveToken();
        registry->addConsumer(this);
        registry->activate();
    }
    setAttribute(Qt::WA_DeleteOnClose);
}

EditComboSuggestContent::~EditComboSuggestContent() {
    // A source destroyed first must not be called.
    if (registry && !registryAlive.expired()) {
        registry->removeConsumer(this);
    }
}

void EditComboSuggestContent::showAt(const QPoint &globalPos) {
    // Half of the 28 px of extra width goes to the left, which centres the window on the box.
    move(globalPos.x() - 14, globalPos.y() - 2);
    show();
}

void EditComboSuggestContent::onEvent(int kind, void *data) {
    if (kind == 1 || kind == 2) {
        if (!data) {
            return;
        }
        // For kinds 1 and 2 the data must point to a `QPoint` in screen coordinates; it is read
        // without a type check.
        const QPoint p = *static_cast<const QPoint *>(data);
        auto *box = qobject_cast<EditComboBox *>(parentWidget());
        // Closing here on the press would reset the box's expanded flag, and the click that
        // follows would open the list again.
        if (box && box->isPointInDropButton(p)) {
            // The drop button's own click closes the window.
            LOG_INFO(LogModule::Global) << "click drop btn";
            return;
        }
        if (!rect().contains(mapFromGlobal(p))) {
            close();
        }
    } else if (kind == 5) {
        close();
    }
}

// Must be reached through a row's signal, since the row is taken from `sender`.
void EditComboSuggestContent::onItemRemove() {
    auto *row = static_cast<EditComboxContentItem *>(sender());
    const int j = itemWidgets.indexOf(row);
    if (j < 0) {
        LOG_INFO(LogModule::Global) << "not find item";
        return;
    }
    // The count before removal; the height and `sigItemChanged` below depend on it.
    const int n = itemWidgets.size();
    itemWidgets.removeAt(j);
    const QString text = row->getText();
    row->close();
    // The row is still emitting its signal, so it must not be deleted on the spot.
    row->deleteLater();
    items.removeOne(text);
    for (int k = j; k < itemWidgets.size(); ++k) {
        EditComboxContentItem *moved = itemWidgets[k];
        moved->move(moved->x(), moved->y() - kRowStep);
        // With seven rows and the third removed, the former sixth gets index 4 and becomes
        // visible.
        moved->setVisible(k < kVisibleRows);
    }
    // With more than five rows a hidden one fills the gap, so the height stays; with four it
    // shrinks by 30.
    if (n <= kVisibleRows) {
        contentHeight -= kRowStep;
    }
    // The box may close this window in response, but a closing widget is deleted later, from the
    // event loop, so the lines below still run on a live object.
    emit sigDeleteItem(text);
    emit sigItemChanged(n != 1);
    setFixedSize(contentWidth, contentHeight);
}

// Works in device pixels: at r = 2 the image is scaled to 396 x 372 and a 328 px wide window asks
// for 656. The pixmap is loaded and composed anew on each repaint.
QPixmap EditComboSuggestContent::createBackgroundPixmap(double r) const {
    QPixmap source(":/OrvoGuest/resource/images/remoteassist/bk_combox@2x.png");
    source = source.scaled(static_cast<int>(198 * r), static_cast<int>(186 * r), Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    const NineSliceGeometry sliceGeometry{static_cast<double>(static_cast<int>(28 * r)),
                                          Common::scaled(static_cast<int>(50 * r)), Common::scaled(1), 0};
    const NineSliceLayout pieces = computeNineSlice(source.size(), QSizeF(width() * r, height() * r), sliceGeometry);
    return composeNineSlice(source, pieces, r, QColor(248, 251, 253, 255));
}

void EditComboSuggestContent::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), createBackgroundPixmap(Common::getDevicePixelRatio(this, true)));
}

} // namespace UiKit
