/*
 * Builds, places and paints the tray's pop-up menu. setItems creates one row per entry, and each
 * row turns its own mouse events into a state, which picks its background, and into a click
 * carrying its index. The menu passes that index on and closes, which also deletes it. setItems
 * has to come before popupAt, because the position is worked out from the size the rows ask for.
 */
#include "zq_lite/app/tray_menu_widget.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSvgWidget>
#include <QVBoxLayout>

#include "orvo_guest/uikit/round_menu.h"

// With an available area of 1920x1040 at the origin, a 120x64 menu for the point (1900, 10) first
// gets x = 1900 and y = -54. It would pass the right edge, so x becomes 1800; there is no room
// above, so y becomes 10.
QPoint trayMenuPosition(const QPoint &point, const QSize &menuSize, const QRect &available) {
    // The right edge as the host counts it: one past the last column.
    const int right = available.x() + available.width();
    int x = point.x();
    int y = point.y() - menuSize.height();
    if (x + menuSize.width() > right) {
        x = right - menuSize.width();
    }
    // Checked after the right edge, so a menu wider than the area starts at its left edge and runs
    // over on the right.
    if (x < available.left()) {
        x = available.left();
    }
    if (y < available.top()) {
        y = point.y();
    }
    return QPoint(x, y);
}

// ---- TrayMenuItem ----

TrayMenuItem::TrayMenuItem(int index, const TrayMenuEntry &entry, QWidget *parent) : QWidget(parent), index_(index) {
    setFixedHeight(28);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(6);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto *icon = new QSvgWidget(entry.iconPath, this);
    icon->setFixedSize(16, 16);
    layout->addWidget(icon);
    auto *label = new QLabel(entry.text, this);
    QFont font;
    font.setFamily("Microsoft YaHei, Microsoft Sans Serif");
    font.setPixelSize(12);
    label->setFont(font);
    label->setStyleSheet("color:#040B18");
    layout->addWidget(label);
    if (entry.disabled) {
        state_ = Disabled;
        setEnabled(false);
    }
}

void TrayMenuItem::setState(int state) {
    state_ = state;
    update();
}

bool TrayMenuItem::event(QEvent *e) {
    if (state_ == Disabled) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::Enter:
        setState(Hover);
        return true;
    case QEvent::Leave:
        setState(Normal);
        return true;
    case QEvent::MouseButtonPress: {
        auto *me = static_cast<QMouseEvent *>(e);
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            setState(Pressed);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(e);
        // The row that took the press also receives the release, even outside its bounds; the
        // position check lets a user drag off the row to cancel.
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            emit clicked(index_);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(e);
}

void TrayMenuItem::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The kit's menu rows share these colours (none, hover, pressed).
    painter.setBrush(UiKit::menuRowColor(state_));
    painter.drawRoundedRect(rect(), 4, 4);
}

// ---- TrayMenuWidget ----

TrayMenuWidget::TrayMenuWidget(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QString::fromUtf8("KelvoraOrvo远程 精简版"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setWindowFlags(windowFlags() | Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}

// Call it once per menu: a widget accepts only one layout.
void TrayMenuWidget::setItems(const QList<TrayMenuEntry> &entries) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);
    for (int i = 0; i < entries.size(); ++i) {
        auto *item = new TrayMenuItem(i, entries[i], this);
        connect(item, &TrayMenuItem::clicked, this, [this](int index) {
            emit itemClicked(index);
            // Closing deletes through deleteLater, so the row whose signal is being handled exists
            // until control is back in the event loop.
            close();
        });
        layout->addWidget(item);
    }
    resize(sizeHint());
}

void TrayMenuWidget::popupAt(const QPoint &point) {
    QScreen *screen = QGuiApplication::screenAt(point);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    // With no screen at all, the one-pixel area makes the menu open with its top left corner on
    // the point.
    const QRect available = screen ? screen->availableGeometry() : QRect(point, QSize(1, 1));
    move(trayMenuPosition(point, sizeHint(), available));
    show();
    raise();
}

void TrayMenuWidget::focusOutEvent(QFocusEvent *e) {
    QWidget::focusOutEvent(e);
    close();
}

void TrayMenuWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(rect(), 4, 4);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QColor(0x75, 0x75, 0x75, 0x66));
    // The half-pixel shift puts the one-pixel outline on pixel centres, and the reduced size keeps
    // it inside the widget.
    painter.drawRoundedRect(QRectF(0, 0, width() - 1, height() - 1).translated(0.5, 0.5), 4, 4);
    painter.restore();
}

void TrayMenuWidget::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // The menu must hold the focus first, or focusOutEvent would never come to close it.
    activateWindow();
    setFocus();
}
