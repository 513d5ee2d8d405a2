/*
 * Implements a popup menu from self-painted rows, plus a slider style. A row keeps its look and
 * behaviour in one state number: mouse events move it between 0, 1 and 2, while 3 means disabled
 * and shuts those events out. A click leaves the row as its index and is relayed by the menu. The
 * menu takes the focus when shown, because losing it is what closes and deletes the menu.
 */
#include "orvo_guest/uikit/round_menu.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "xbase/string_table.h"

namespace UiKit {

// States 0 (normal) and 3 (disabled) share the transparent default; a disabled row is told apart
// by its mask.
QColor menuRowColor(int state) {
    switch (state) {
    case 1:
        return QColor("#E9ECF1");
    case 2:
        return QColor("#E0E2E7");
    default:
        return QColor(0, 0, 0, 0);
    }
}

// ---- MenuMaskWidget ----

MenuMaskWidget::MenuMaskWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void MenuMaskWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPixmap mask = QPixmap(":/OrvoGuest/resource/images/menu_item_disable_mask.png")
                             .scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    painter.drawPixmap(0, 0, width(), height(), mask);
}

// The mask pointer belongs to the caller and is filled in on first use. The row is the mask's
// parent and deletes it.
void setRowMask(QWidget *row, MenuMaskWidget *&mask, bool disabled) {
    if (!disabled) {
        if (mask) {
            // The mask has no delete-on-close attribute, so closing just hides it and the pointer
            // stays valid for the next show.
            mask->close();
        }
        return;
    }
    if (mask == nullptr) {
        mask = new MenuMaskWidget(row);
        mask->setGeometry(0, 0, row->width(), row->height());
    }
    mask->show();
}

// ---- RoundMenuItem ----

RoundMenuItem::RoundMenuItem(int index, const QString &text, const QString &iconName, QWidget *parent)
    : QWidget(parent), index_(index) {
    setFixedHeight(28);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(6);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignCenter);
    auto *icon = new Svglabel(this);
    icon->setImage(iconName, false, QMargins());
    icon->setFixedSize(16, 16);
    layout->addWidget(icon);
    auto *label = new QLabel(text, this);
    QFont font = Common::getDefaultFont();
    font.setPixelSize(12);
    label->setFont(font);
    label->setStyleSheet("color:#040B18");
    layout->addWidget(label);
}

void RoundMenuItem::setItemEnabled(bool enabled) {
    // Enabling returns the row to normal even with the pointer over it; the hover colour comes
    // back with the next Enter.
    state_ = enabled ? 0 : 3;
    setRowMask(this, mask_, !enabled);
    update();
}

bool RoundMenuItem::event(QEvent *e) {
    if (state_ != 3) {
        switch (e->type()) {
        case QEvent::MouseButtonPress: {
            auto *me = static_cast<QMouseEvent *>(e);
            if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
                state_ = 2;
                update();
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto *me = static_cast<QMouseEvent *>(e);
            // The press grabs the mouse, so a release outside the row arrives here too. The
            // position check lets the user cancel by dragging off.
            if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
                emit clicked(index_);
                return true;
            }
            break;
        }
        case QEvent::Enter:
            state_ = 1;
            update();
            break;
        case QEvent::Leave:
            state_ = 0;
            update();
            break;
        default:
            break;
        }
    }
    return QWidget::event(e);
}

void RoundMenuItem::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(menuRowColor(state_));
    painter.drawRoundedRect(rect(), 4, 4, Qt::AbsoluteSize);
}

// ---- RoundMenuWidget ----

RoundMenuWidget::RoundMenuWidget(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QString::fromStdU16String(StringTable::getString(u"STRID_APPLICATION_NAME")));
    setAttribute(Qt::WA_TranslucentBackground);
    // A pointer kept to the menu dangles once it has closed, unless it is a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setWindowFlags(windowFlags() | Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}

void RoundMenuWidget::setMenuItems(const QVector<MenuItemInfo> &items) {
    if (layout() != nullptr) {
        return; // rows are built once per menu
    }
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        // The row number is the position in the list, disabled entries included: the second entry
        // reports 1.
        auto *row = new RoundMenuItem(i, items[i].text, items[i].iconName, this);
        if (items[i].disabled) {
            row->setItemEnabled(false);
        }
        connect(row, &RoundMenuItem::clicked, this, &RoundMenuWidget::clicked);
        box->addWidget(row);
    }
    adjustSize();
}

void RoundMenuWidget::popup(const QPoint &pos, QWidget *relativeTo) {
    move(relativeTo ? relativeTo->mapToGlobal(pos) : pos);
    show();
    raise();
}

void RoundMenuWidget::showEvent(QShowEvent *e) {
    // Without the focus there would be no focus loss to close the menu.
    setFocus();
    QWidget::showEvent(e);
}

void RoundMenuWidget::focusOutEvent(QFocusEvent *e) {
    // Deletion on close is deferred to the event loop, so the base call below still has a living
    // object.
    close();
    QWidget::focusOutEvent(e);
}

void RoundMenuWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(rect(), 4, 4);
    QPainterPath path;
    path.addRoundedRect(0, 0, width() - 1, height() - 1, 4, 4);
    // Centres the one-pixel line on pixel centres. At width 100 the path runs from 0.5 to 99.5, so
    // the stroke fills columns 0 and 99 instead of blurring over two.
    path.translate(0.5, 0.5);
    painter.setPen(QColor("#66757575"));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

// ---- SliderClickStyle ----

int SliderClickStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                QStyleHintReturn *returnData) const {
    // Buttons named in this hint make a slider jump to the pressed position instead of moving by a
    // page; other hints go to the base style.
    if (hint == QStyle::SH_Slider_AbsoluteSetButtons) {
        return Qt::LeftButton | Qt::RightButton | Qt::MiddleButton;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

} // namespace UiKit
