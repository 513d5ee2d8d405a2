/*
 * Rows turn mouse events into signals, and TriangleMenuWidget answers them by opening, hiding or
 * activating second-level menus, while clicks from both levels are passed on to its own clicked
 * signal. The menu tracks one open second-level menu in openSecondMenu_ and finds the owning row
 * through secondMenus_. Items must be set before second menus, because setSecondMenu addresses
 * existing rows. The backgrounds are cut from images into a top, a stretched middle and a bottom,
 * using the widget's current height, so updateBackground has to follow any change of size.
 */
#include "orvo_guest/uikit/triangle_menu.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

const QString kPrefix = QStringLiteral(":/OrvoGuest/resource/images/");

QLabel *rowLabel(const QString &text, QWidget *row) {
    auto *label = new QLabel(text, row);
    QFont font = Common::getDefaultFont();
    font.setPixelSize(13);
    label->setFont(font);
    label->setStyleSheet("color:#040B18");
    label->setMinimumWidth(80);
    return label;
}

TriangleMenuItem *createRow(int index, const MenuItemInfo &info, QWidget *parent) {
    return info.iconName.isEmpty() ? new TriangleMenuItem(index, info.text, parent)
                                   : new TriangleMenuItem(index, info.text, info.iconName, parent);
}

QString applicationName() {
    return QString::fromStdU16String(StringTable::getString(u"STRID_APPLICATION_NAME"));
}

} // namespace

// ---- TriangleMenuItem ----

TriangleMenuItem::TriangleMenuItem(int index, const QString &text, const QString &iconName, QWidget *parent)
    : QWidget(parent), index_(index) {
    setFixedHeight(Common::scaled(32));
    auto *outer = new QHBoxLayout(this);
    outer->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    outer->setContentsMargins(12, 0, 0, 0);
    outer->setSpacing(0);
    textLayout_ = new QHBoxLayout();
    textLayout_->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    // The right margin sits on the inner layout here, so that setHasSecondMenu can give it up in
    // favour of the arrow.
    textLayout_->setContentsMargins(0, 0, 12, 0);
    textLayout_->setSpacing(0);
    auto *icon = new Svglabel(this);
    icon->setImage(iconName, false, QMargins());
    icon->setFixedSize(16, 16);
    outer->addWidget(icon);
    outer->addSpacing(12);
    outer->addLayout(textLayout_);
    QLabel *label = rowLabel(text, this);
    label->setAlignment(Qt::AlignLeft);
    textLayout_->addWidget(label);
    adjustSize();
}

TriangleMenuItem::TriangleMenuItem(int index, const QString &text, QWidget *parent) : QWidget(parent), index_(index) {
    setFixedHeight(Common::scaled(32));
    auto *outer = new QHBoxLayout(this);
    outer->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    // Without an icon the right margin belongs to the outer layout, so it remains to the right of
    // an arrow added later.
    outer->setContentsMargins(12, 0, 12, 0);
    outer->setSpacing(0);
    textLayout_ = new QHBoxLayout();
    textLayout_->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    textLayout_->setContentsMargins(0, 0, 0, 0);
    textLayout_->setSpacing(0);
    outer->addLayout(textLayout_);
    textLayout_->addWidget(rowLabel(text, this));
    adjustSize();
}

// The arrow is built once, on the first call with true; later calls only show or hide it. The flag
// also changes how event() treats presses and releases.
void TriangleMenuItem::setHasSecondMenu(bool has) {
    hasSecondMenu_ = has;
    if (has && arrow_ == nullptr) {
        arrow_ = new Svglabel(this);
        arrow_->setImage("menu_icon", false, QMargins());
        arrow_->setFixedSize(16, 16);
        textLayout_->setContentsMargins(0, 0, 0, 0);
        textLayout_->addSpacing(4);
        textLayout_->addWidget(arrow_);
        adjustSize();
    }
    if (arrow_) {
        arrow_->setVisible(has);
    }
}

void TriangleMenuItem::setItemEnabled(bool enabled) {
    // state_ is 0 for idle, 1 for hovered or highlighted, 2 for pressed and 3 for disabled. It
    // selects the row colour in paintEvent, and 3 makes event() skip its own mouse handling.
    state_ = enabled ? 0 : 3;
    setRowMask(this, mask_, !enabled);
    update();
}

// Lets the menu keep an owning row lit while the cursor is in its second-level menu, after the
// row's own Leave has already reset it to idle.
void TriangleMenuItem::setHighlighted(bool on) {
    state_ = on ? 1 : 0;
    update();
}

bool TriangleMenuItem::event(QEvent *e) {
    if (state_ != 3) {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
            // A row that owns a second-level menu never takes the pressed look, because it has no
            // click of its own.
            if (!hasSecondMenu_ && static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
                state_ = 2;
                update();
            }
            break;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
                if (hasSecondMenu_) {
                    emit sendMenuMouseRelease(index_);
                } else {
                    emit clicked(index_);
                    // Returning here keeps the release from QWidget::event, which would ignore it
                    // and let it travel on to the parent. It also means no member is touched after
                    // the slots have run.
                    return true;
                }
            }
            break;
        case QEvent::Enter: {
            state_ = 1;
            update();
            const QPoint corner = mapToGlobal(QPoint(0, 0));
            // Sent by rows without a second-level menu too, so that entering one of them hides the
            // menu opened by another row. The corner is global because the second-level menu is a
            // separate window.
            emit sendMenuActive(index_, corner.x(), corner.y());
            break;
        }
        case QEvent::Leave:
            state_ = 0;
            update();
            if (hasSecondMenu_) {
                emit sendMenuMouseLeave(index_);
            }
            break;
        default:
            break;
        }
    }
    return QWidget::event(e);
}

void TriangleMenuItem::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(menuRowColor(state_));
    const int r = Common::scaled(4);
    painter.drawRoundedRect(rect(), r, r, Qt::AbsoluteSize);
}

// ---- SecondMenuWidget ----

SecondMenuWidget::SecondMenuWidget(int parentMenuIndex, QWidget *parent)
    : QWidget(parent), parentMenuIndex_(parentMenuIndex) {
    setWindowTitle(applicationName());
    // close() deletes this menu while hide() keeps it for reuse, so the parent menu hides it when
    // the cursor moves between rows.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}

void SecondMenuWidget::setMenuItems(const QVector<MenuItemInfo> &items) {
    // Items can be set once only. To replace them, setSecondMenu builds a new widget.
    if (layout() != nullptr) {
        return;
    }
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(14, 12, 14, 12);
    box->setSpacing(4);
    for (int i = 0; i < items.size(); ++i) {
        // This index is provisional; TriangleMenuWidget::renumber gives the row its final one.
        TriangleMenuItem *row = createRow(parentMenuIndex_ + i, items[i], this);
        if (items[i].disabled) {
            row->setItemEnabled(false);
        }
        connect(row, &TriangleMenuItem::clicked, this, &SecondMenuWidget::clicked);
        box->addWidget(row);
        rows_.append(row);
    }
    adjustSize();
    updateBackground();
}

// Paints the background in device pixels: caps of height c at top and bottom, with a single source
// row stretched between them. At a ratio of 2, a height of 100 and scaled(16) equal to 16, H is
// 200, c is 32 and the middle is 136 high. If H is no more than 2 * c, or the image fails to load,
// the canvas stays transparent.
void SecondMenuWidget::updateBackground() {
    const int dpr = Common::getDevicePixelRatioInt(this);
    const int W = width() * dpr;
    const int H = height() * dpr;
    const int c = Common::scaled(16) * dpr;
    const QPixmap source(kPrefix + (dpr == 1 ? "second_menu_bk.png" : "second_menu_bk@2x.png"));
    QImage canvas(W, H, QImage::Format_ARGB32_Premultiplied);
    // The canvas is null when a side is zero or memory runs out; painting on it would fail, so the
    // background is left empty.
    if (canvas.isNull()) {
        background_ = QPixmap();
        return;
    }
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A new QImage holds uninitialised pixels, and drawing transparent over them in SourceOver
    // mode would leave them as they are. Source mode overwrites them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(canvas.rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!source.isNull() && H > 2 * c) {
        const int w = source.width();
        const int h = source.height();
        const QPixmap middle =
            source.copy(0, c + 1, w, 1).scaled(W, H - 2 * c, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap(QRect(0, 0, W, c), source.copy(0, 0, w, c));
        painter.drawPixmap(QRect(0, c, W, H - 2 * c), middle);
        painter.drawPixmap(QRect(0, H - c, W, c), source.copy(0, h - c, w, c));
    }
    painter.end();
    background_ = QPixmap::fromImage(canvas);
    background_.setDevicePixelRatio(dpr);
}

// Asks for the real cursor position instead of waiting for an Enter event, because the row's Leave
// can arrive before this window's Enter.
bool SecondMenuWidget::isCursorInside() const {
    return rect().contains(mapFromGlobal(QCursor::pos()));
}

void SecondMenuWidget::popupAt(const QPoint &globalPos) {
    move(globalPos);
    show();
    raise();
}

void SecondMenuWidget::enterEvent(QEvent *e) {
    // This is the owner's position among the visible rows, not its flat index, and renumber leaves
    // it unchanged.
    emit sendActive(parentMenuIndex_);
    QWidget::enterEvent(e);
}

void SecondMenuWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(QRect(0, 0, width(), height()), background_);
}

// ---- TriangleMenuWidget ----

TriangleMenuWidget::TriangleMenuWidget(bool withIcon, Common::IRegisterProducer *source, QWidget *parent)
    : QWidget(parent), withIcon_(withIcon), source_(source) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint |
                   (withIcon ? Qt::Window : Qt::Popup));
    if (source_) {
        // A weak token lets the destructor tell whether the source still exists without keeping it
        // alive.
        sourceAlive_ = source_->aliveToken();
        source_->registerConsumer(this);
        source_->start();
    }
}

TriangleMenuWidget::~TriangleMenuWidget() {
    // The source may have gone first; then there is nothing to leave.
    if (source_ && !sourceAlive_.expired()) {
        source_->unregisterConsumer(this);
    }
    if (openSecondMenu_) {
        // The second-level menus are children of this widget, so those that are not open are
        // destroyed along with it.
        openSecondMenu_->close();
        openSecondMenu_ = nullptr;
    }
}

void TriangleMenuWidget::setMenuItems(const QVector<MenuItemInfo> &items) {
    // Rows are deleted at once, not deferred, so this must not be called from a slot that runs on
    // a row's own signal: the sender would vanish in the middle of its event.
    for (TriangleMenuItem *row : items_) {
        delete row;
    }
    items_.clear();
    entryPositions_.clear();
    for (SecondMenuWidget *menu : secondMenus_) {
        delete menu;
    }
    secondMenus_.clear();
    openSecondMenu_ = nullptr;

    auto *box = qobject_cast<QVBoxLayout *>(layout());
    // The layout is reused on later calls; deleting the old rows has already taken them out of it.
    if (box == nullptr) {
        box = new QVBoxLayout(this);
    }
    const int side = withIcon_ ? 15 : 12;
    box->setContentsMargins(side, 17, side, 12);
    box->setSpacing(4);
    entryCount_ = items.size();
    for (int i = 0; i < items.size(); ++i) {
        if (!items[i].visible) {
            continue; // no row, but the entry keeps its index
        }
        TriangleMenuItem *row = createRow(i, items[i], this);
        items_.append(row);
        // For entries A, a hidden B and C, items_ holds two rows and entryPositions_ holds 0 and
        // 2. renumber needs this to see where hidden entries lie.
        entryPositions_.append(i);
        if (items[i].disabled) {
            row->setItemEnabled(false);
        }
        connect(row, &TriangleMenuItem::clicked, this, &TriangleMenuWidget::clicked);
        connect(row, &TriangleMenuItem::sendMenuActive, this, &TriangleMenuWidget::onSecondMenuActive);
        connect(row, &TriangleMenuItem::sendMenuMouseLeave, this, &TriangleMenuWidget::onMenuItemMouseLeave);
        connect(row, &TriangleMenuItem::sendMenuMouseRelease, this, &TriangleMenuWidget::onMenuItemMouseRelease);
        box->addWidget(row);
    }
}

void TriangleMenuWidget::setSecondMenu(int position, const QVector<MenuItemInfo> &items) {
    if (items.isEmpty()) {
        return;
    }
    if (position < 0 || position >= items_.size()) {
        LOG_WARN(LogModule::Global) << "second menu refused: no row at " << position << " of " << items_.size();
        return;
    }
    TriangleMenuItem *owner = items_[position];
    owner->setHasSecondMenu(true);
    // The old menu leaves the map and openSecondMenu_ before it is deleted, so neither keeps a
    // dangling pointer.
    if (SecondMenuWidget *old = secondMenus_.take(owner)) {
        if (openSecondMenu_ == old) {
            openSecondMenu_ = nullptr;
        }
        delete old;
    }
    auto *menu = new SecondMenuWidget(position, this);
    connect(menu, &SecondMenuWidget::sendActive, this, &TriangleMenuWidget::onSecondMenuWidgetHover);
    connect(menu, &SecondMenuWidget::clicked, this, &TriangleMenuWidget::clicked);
    menu->setMenuItems(items);
    secondMenus_.insert(owner, menu);
    // Must follow the insertion, since the new menu's rows push up the indexes of the rows after
    // it.
    renumber();
}

// Walks all entries and hands out flat indexes. For A, a hidden B, C with two sub-rows and D: A
// gets 0, B uses up 1, C and its first sub-row both get 2, the second sub-row gets 3 and D gets 4.
// An owner may share an index with its first sub-row because the owner itself never emits clicked.
void TriangleMenuWidget::renumber() {
    int next = 0;
    int row = 0;
    for (int entry = 0; entry < entryCount_; ++entry) {
        if (row >= items_.size() || entryPositions_[row] != entry) {
            ++next; // a hidden entry uses up its index
            continue;
        }
        TriangleMenuItem *item = items_[row++];
        // Shifting by the difference sets the index to exactly next whatever it was before, so
        // renumbering can be repeated.
        item->shiftIndex(next - item->index());
        if (SecondMenuWidget *menu = secondMenus_.value(item)) {
            for (TriangleMenuItem *sub : menu->rows()) {
                sub->shiftIndex(next - sub->index());
                ++next;
            }
        } else {
            ++next;
        }
    }
}

SecondMenuWidget *TriangleMenuWidget::secondMenu(int position) const {
    return position >= 0 && position < items_.size() ? secondMenus_.value(items_[position]) : nullptr;
}

TriangleMenuItem *TriangleMenuWidget::signallingRow(int index) const {
    // sender() names the row directly while a signal is being handled. It is null in a direct
    // call, and the index decides then.
    if (auto *row = qobject_cast<TriangleMenuItem *>(sender()); row && items_.contains(row)) {
        return row;
    }
    TriangleMenuItem *found = nullptr;
    for (TriangleMenuItem *row : items_) {
        if (row->index() == index && (found == nullptr || row->hasSecondMenu())) {
            found = row;
        }
    }
    return found;
}

TriangleMenuItem *TriangleMenuWidget::ownerOf(const SecondMenuWidget *menu) const {
    for (auto it = secondMenus_.cbegin(); it != secondMenus_.cend(); ++it) {
        if (it.value() == menu) {
            return it.key();
        }
    }
    return nullptr;
}

void TriangleMenuWidget::onSecondMenuActive(int index, int globalX, int globalY) {
    TriangleMenuItem *row = signallingRow(index);
    if (openSecondMenu_ && openSecondMenu_->isVisible()) {
        TriangleMenuItem *owner = ownerOf(openSecondMenu_);
        // The cursor has come back from the second-level menu to its owner; showing the menu again
        // would only make it flicker.
        if (owner != nullptr && owner == row) {
            return; // already open for this row
        }
        if (owner) {
            // The owner may still be lit from hovering over its menu, and no further Leave event
            // will reset it.
            owner->setHighlighted(false);
        }
        openSecondMenu_->hide();
    }
    SecondMenuWidget *menu = row ? secondMenus_.value(row) : nullptr;
    // Set even when the row has no menu, so openSecondMenu_ does not go on naming the one just
    // hidden.
    openSecondMenu_ = menu;
    if (menu == nullptr) {
        return;
    }
    const int gap = Common::scaled(4);
    // Opens to the left, overlapping the row by gap so the cursor can cross without leaving both.
    // If scaled() changes nothing, a row corner at (500, 300) and a menu 120 wide give (384, 288):
    // the right edge lies at 504, and the menu's top margin of 12 puts its first row level with
    // the owner at 300.
    menu->popupAt(QPoint(globalX + gap - menu->width(), globalY - Common::scaled(8) - gap));
}

void TriangleMenuWidget::onSecondMenuWidgetHover(int firstMenuIndex) {
    // The value is a position in items_, so the range check guards the lookup directly.
    if (firstMenuIndex >= 0 && firstMenuIndex < items_.size()) {
        items_[firstMenuIndex]->setHighlighted(true);
    }
}

void TriangleMenuWidget::onMenuItemMouseLeave(int index) {
    if (openSecondMenu_ && openSecondMenu_->isVisible() && ownerOf(openSecondMenu_) == signallingRow(index) &&
        !openSecondMenu_->isCursorInside()) {
        openSecondMenu_->hide();
    }
}

void TriangleMenuWidget::onMenuItemMouseRelease(int index) {
    // Releasing on the owner of the open menu brings that menu's window to the front instead of
    // reporting a click.
    if (openSecondMenu_ && openSecondMenu_->isVisible() && ownerOf(openSecondMenu_) == signallingRow(index)) {
        openSecondMenu_->activateWindow();
    }
}

void TriangleMenuWidget::onEvent(int type, void *data) {
    if (type != 1 || data == nullptr) {
        return;
    }
    // For type 1, data must point to a QPoint in global coordinates; it is copied before any
    // window is touched.
    const QPoint global = *static_cast<const QPoint *>(data);
    if (rect().contains(mapFromGlobal(global))) {
        return;
    }
    if (openSecondMenu_ && openSecondMenu_->rect().contains(openSecondMenu_->mapFromGlobal(global))) {
        return;
    }
    SecondMenuWidget *second = openSecondMenu_;
    // Cleared before close(), so that slots run by the closing and the later destructor do not
    // reach a menu already on its way out.
    openSecondMenu_ = nullptr;
    if (second) {
        second->close();
    }
    close();
}

QString TriangleMenuWidget::backgroundImagePath() const {
    const int dpr = Common::getDevicePixelRatioInt(this);
    QString name = withIcon_ ? "arrow_menu_bk" : "arrow_menu_no_icon_bk";
    if (dpr > 1) {
        name += "@2x";
    }
    return kPrefix + name + ".png";
}

// Needs the final height, so call it after adjustSize. With a height of 200, a ratio of 2 and
// scaled() changing nothing, top is 48, bottom is 32 and middleHeight_ is 400 - 48 - 32 = 320. The
// slices keep the source width and are stretched to the widget's width in paintEvent.
void TriangleMenuWidget::updateBackground() {
    const int dpr = Common::getDevicePixelRatioInt(this);
    const int top = Common::scaled(24) * dpr;
    const int bottom = Common::scaled(16) * dpr;
    middleHeight_ = height() * dpr - top - bottom;
    const QPixmap source(backgroundImagePath());
    const int W = source.width();
    const int H = source.height();
    topPixmap_ = source.copy(0, 0, W, top);
    bottomPixmap_ = source.copy(0, H - bottom, W, bottom);
    // A menu too short for a middle, or a missing image, gets an empty pixmap, as there is nothing
    // valid to scale.
    middlePixmap_ = middleHeight_ > 0 && !source.isNull()
                        ? source.copy(0, top, W, Common::scaled(1))
                              .scaled(W, middleHeight_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        : QPixmap();
    for (QPixmap *p : {&topPixmap_, &middlePixmap_, &bottomPixmap_}) {
        p->setDevicePixelRatio(dpr);
    }
}

void TriangleMenuWidget::popup(const QPoint &pos, QWidget *relativeTo) {
    // Without relativeTo, pos is taken as already global. The background is not rebuilt here.
    move(relativeTo ? relativeTo->mapToGlobal(pos) : pos);
    show();
    raise();
}

void TriangleMenuWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The same heights as in updateBackground but without the device ratio, since painting uses
    // logical pixels. The three bands add up to the full height.
    const int a = Common::scaled(24);
    const int b = Common::scaled(16);
    const int w = width();
    const int h = height();
    painter.drawPixmap(QRect(0, 0, w, a), topPixmap_);
    painter.drawPixmap(QRect(0, a, w, h - b - a), middlePixmap_);
    painter.drawPixmap(QRect(0, h - b, w, b), bottomPixmap_);
}

void TriangleMenuWidget::closeEvent(QCloseEvent *e) {
    // Emitted while the menu is still intact: deletion on close follows only after the event is
    // accepted, so slots may still read from it.
    emit sendClose();
    e->accept();
}

} // namespace UiKit
