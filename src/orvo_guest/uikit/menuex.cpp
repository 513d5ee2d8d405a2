/*
 * Builds cascading popup menus from QActions and runs their hover, click and close behaviour. A
 * row reads its look once from the action's dynamic properties, so a menu writes the radio and
 * arrow properties onto the action before building the row. Rows report the mouse through signals,
 * which the menu turns into triggered, a child menu or a close. The cascade's shared state sits in
 * the menu menuTop_ points to. Set the icon names there first, then add rows, then call showPos.
 */
#include "orvo_guest/uikit/menuex.h"

#include <algorithm>

#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleOption>
#include <QTimer>

#include "biz_common/global_config/global_config.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_label.h"

namespace UiKit {

namespace {
int closeAfterClickMs = 200;
int closeAfterDeactivationMs = 100;

struct MenuSizes {
    int padding = Common::scaled(4);
    int spacing = Common::scaled(8);
    int icon = Common::scaled(18);
    int arrow = Common::scaled(20);
    int iconTop = Common::scaled(7);
    int gap = Common::scaled(2);
};
const MenuSizes &sizes() {
    static const MenuSizes s;
    return s;
}

const char kRowStyle[] = "#MenuItemEx{ background-color: %1;  border-radius:4px;  }";
} // namespace

// ---- row ----

MenuItemEx::MenuItemEx(QWidget *parent) : QWidget(parent) {
    setObjectName("MenuItemEx");
}

// Gives the row one of three shapes: custom content, a separator line or the standard parts. The
// action's state is copied as it is now; later changes to its text, enabled or checked state do
// not reach the row.
void MenuItemEx::addAction(QAction *action) {
    using Common::scaled;
    if (!action) {
        return;
    }
    QWidget::addAction(action);
    setFixedSize(scaled(isGlobalEnt() ? 182 : 152), scaled(32));
    setEnabled(action->isEnabled());
    setStyleSheet(QString(kRowStyle).arg(action->isEnabled() ? "#FFF" : "#E9ECF1"));
    QString colour = action->property("color").toString();
    if (colour.isEmpty()) {
        colour = "#040B18";
    }

    // dynamic_cast is needed here: the class has no Q_OBJECT, which qobject_cast requires.
    if (auto *custom = dynamic_cast<ActionGameMouseSpeed *>(action)) {
        custom->buildContent(this);
        setFixedSize(scaled(188), scaled(32 - 8));
        setEnabled(false);
        setStyleSheet(QString(kRowStyle).arg("#FFF"));
        return;
    }
    if (action->isSeparator()) {
        // A padding of 4 gives a row 9 high with the line at y 4; a missing or negative padding
        // leaves a bare 1-pixel row.
        const int pad = std::max(0, action->property("padding").toInt());
        setEnabled(false);
        setFixedSize(scaled(152), 2 * pad + 1);
        auto *line = new QLabel(this);
        line->setGeometry(0, pad, scaled(152), 1);
        line->setStyleSheet(QString("background-color: %1").arg(colour));
        return;
    }

    const MenuSizes &s = sizes();
    // x is the left edge of the next part. Unscaled, with an icon but no radio, the icon sits at
    // 8, the text at 34 and the arrow at 126, ending at 146 inside the 152-wide row.
    int x = s.spacing;
    const bool radioShown = action->property("needShowRadioCheck").toBool() && action->isCheckable();
    radioCheckIcon_ = action->property("iconRadioCheck").toString();
    radioUncheckIcon_ = action->property("iconRadioUncheck").toString();
    if (radioShown) {
        checked_ = action->isChecked();
        if (!radioLabel_) {
            radioLabel_ = new Svglabel(this);
            radioLabel_->setImage(checked_ ? radioCheckIcon_ : radioUncheckIcon_, false, QMargins());
        }
        radioLabel_->setGeometry(x, s.iconTop, s.icon, s.icon);
        x += radioLabel_->width() + s.spacing;
    }
    const QString iconPath = action->property("iconPath").toString();
    if (!iconPath.isEmpty()) {
        auto *icon = new Svglabel(this);
        icon->setImage(iconPath, false, QMargins());
        icon->setGeometry(x, s.iconTop, s.icon, s.icon);
        x += icon->width() + s.spacing;
    }
    const int textWidth = radioShown ? Common::getTextWidth(action->text(), 14, 50) : (isGlobalEnt() ? 118 : 84);
    auto *text = new QLabel(action->text(), this);
    text->setGeometry(x, scaled(-1), textWidth, scaled(32));
    text->setStyleSheet(QString("font-family:Microsoft YaHei UI; font-size:14px;font-weight:400; color:%1;")
                            .arg(action->isEnabled() ? colour : QString("#B0B3B8")));
    x += text->width() + s.spacing;
    if (action->property("needShowRightArrow").toBool()) {
        auto *arrow = new Svglabel(this);
        arrow->setImage(action->property("iconRightArrow").toString(), false, QMargins());
        arrow->setGeometry(x, s.iconTop, s.arrow, s.arrow);
    }
    if (radioShown) {
        if (parentWidget()) {
            parentWidget()->setFixedWidth(x + scaled(3) + s.spacing);
        }
        setFixedWidth(x + scaled(3));
    }
    independent_ = action->property("independent").toBool();
}

void MenuItemEx::setChecked(bool checked) {
    if (checked == checked_) {
        return;
    }
    checked_ = checked;
    if (radioLabel_) {
        radioLabel_->changeImage(checked ? radioCheckIcon_ : radioUncheckIcon_, QMargins());
    }
}

bool MenuItemEx::event(QEvent *e) {
    if (!isEnabled()) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        setStyleSheet("#MenuItemEx{ background-color: #D6D9DE;  border-radius:4px; }");
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            emit pressed(this);
        }
        break;
    case QEvent::MouseButtonRelease: {
        setStyleSheet("#MenuItemEx{ background-color: #D6D9DE;  border-radius:4px; }");
        auto *me = static_cast<QMouseEvent *>(e);
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            emit clicked(this);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonDblClick:
        return true;
    case QEvent::Enter:
        setStyleSheet("#MenuItemEx{ background-color: #D6D9DE;  border-radius:4px;}");
        emit enter(this);
        break;
    case QEvent::Leave:
        setStyleSheet("#MenuItemEx{ background-color: #FFF;  border-radius:4px; }");
        emit leave(this);
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

// A QWidget subclass does not paint its style sheet background by itself; without this call the
// row colours would not show.
void MenuItemEx::paintEvent(QPaintEvent *) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// ---- menu ----

void MenuEx::setCloseDelaysForTesting(int afterClickMs, int afterDeactivationMs) {
    closeAfterClickMs = afterClickMs;
    closeAfterDeactivationMs = afterDeactivationMs;
}

MenuEx::MenuEx(QWidget *parent, bool isTop) : QWidget(parent), isTop_(isTop) {
    parentMenu_ = qobject_cast<MenuEx *>(parent);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    if (isTop || !parentMenu_) {
        // A child without a parent menu has nobody to own the cascade: it is its own top.
        setAttribute(Qt::WA_DeleteOnClose);
        menuTop_ = this;
    } else {
        // Children at any depth share one top this way. A child is not deleted on close; it goes
        // with its parent menu.
        menuTop_ = parentMenu_->menuTop_;
    }
    installEventFilter(this);
    setObjectName("MenuEx");
    setStyleSheet("#MenuEx{ background-color:white; }");
}

// Child menus are children of this widget too; the direct-only search keeps their rows out of the
// list.
QList<MenuItemEx *> MenuEx::rows() const {
    return findChildren<MenuItemEx *>(QString(), Qt::FindDirectChildrenOnly);
}

void MenuEx::setRadioIcons(const QString &checked, const QString &unchecked) {
    radioCheckIcon_ = checked;
    radioUncheckIcon_ = unchecked;
}

// The icon names must be on the action before row->addAction reads them. They come from the top,
// so names set on a child menu do not affect its rows.
MenuItemEx *MenuEx::addRow(QAction *action, int y) {
    action->setProperty("needShowRadioCheck", true);
    action->setProperty("iconRadioCheck", menuTop_->radioCheckIcon_);
    action->setProperty("iconRadioUncheck", menuTop_->radioUncheckIcon_);
    auto *row = new MenuItemEx(this);
    row->addAction(action);
    connect(row, &MenuItemEx::pressed, this, &MenuEx::onPressed);
    connect(row, &MenuItemEx::enter, this, &MenuEx::onEnter);
    connect(row, &MenuItemEx::leave, this, &MenuEx::onLeave);
    row->move(sizes().padding, y);
    return row;
}

// Stacks the rows and widens them to the widest one. Unscaled, two 152 x 32 rows sit at y 4 and 36
// and make a 160 x 72 menu. Call it once per menu, as y starts at the top again.
void MenuEx::addAction(const QList<QAction *> &actions) {
    const int p = sizes().padding;
    int y = p;
    int maxWidth = 0;
    for (QAction *action : actions) {
        if (!action) {
            continue;
        }
        MenuItemEx *row = addRow(action, y);
        connect(row, &MenuItemEx::clicked, this, &MenuEx::onLeafClicked);
        connect(row, &MenuItemEx::clicked, this, &MenuEx::clicked);
        connect(row, &MenuItemEx::clicked, this, &MenuEx::onClicked);
        y += row->height();
        maxWidth = std::max(maxWidth, row->width());
    }
    setFixedSize(maxWidth + 2 * p, y + p);
    for (MenuItemEx *row : rows()) {
        row->setFixedWidth(maxWidth);
    }
}

void MenuEx::addMenu(const QList<Entry> &entries) {
    const int p = sizes().padding;
    int y = p;
    int maxWidth = 0;
    for (const Entry &entry : entries) {
        QAction *action = entry.first;
        if (!action) {
            continue;
        }
        MenuEx *child = nullptr;
        if (!entry.second.isEmpty()) {
            // The child comes before the row because the arrow properties must be on the action
            // when addRow reads them.
            child = new MenuEx(this, false);
            child->addAction(entry.second);
            action->setProperty("needShowRightArrow", true);
            action->setProperty("iconRightArrow", menuTop_->rightArrowIcon_);
        }
        MenuItemEx *row = addRow(action, y);
        if (child) {
            children_[row] = child;
        }
        connect(row, &MenuItemEx::clicked, this, &MenuEx::onBranchClicked);
        connect(row, &MenuItemEx::clicked, this, &MenuEx::clicked);
        connect(row, &MenuItemEx::clicked, this, &MenuEx::onClicked);
        y += row->height();
        maxWidth = std::max(maxWidth, row->width());
    }
    setFixedSize(maxWidth + 2 * p, y + p);
}

// Listeners hear of the click before the marks change, and the action's own checked state is not
// altered. A checked plain row then closes the menu at once, an independent row flips its mark,
// and an unchecked plain row takes the mark over: clicking B while A is marked clears A and marks
// B.
void MenuEx::onLeafClicked(MenuItemEx *row) {
    const QList<QAction *> actions = row->actions();
    QAction *action = actions.isEmpty() ? nullptr : actions.first();
    MenuEx *top = menuTop_;
    emit top->triggered(action);
    if (action) {
        emit action->triggered(action->isChecked());
    }
    if (row->isChecked()) {
        if (!row->isIndependent()) {
            top->closeMenu();
            return;
        }
        row->setChecked(false);
    } else {
        if (!row->isIndependent()) {
            for (MenuItemEx *other : rows()) {
                if (other->isChecked()) {
                    other->setChecked(false);
                    break;
                }
            }
        }
        row->setChecked(true);
    }
    // The new mark stays visible for the delay. The timer's context is this menu, which is the top
    // or below it, so deleting the top drops the callback before it could use top.
    QTimer::singleShot(closeAfterClickMs, this, [top] { top->closeMenu(); });
}

void MenuEx::onBranchClicked(MenuItemEx *row) {
    const QList<QAction *> actions = row->actions();
    QAction *action = actions.isEmpty() ? nullptr : actions.first();
    if (action) {
        emit action->triggered(false);
    }
    emit menuTop_->triggered(action);
    if (!children_.contains(row)) {
        menuTop_->closeMenu();
    } else {
        activateTop();
    }
}

void MenuEx::activateTop() {
    menuTop_->activateWindow();
    menuTop_->setFocus();
}

void MenuEx::onEnter(MenuItemEx *row) {
    MenuEx *child = children_.value(row, nullptr);
    if (!child) {
        // The check for the top matters: entering a row inside the child menu also lands here and
        // must not hide the menu it belongs to.
        if (this == menuTop_ && shownChildMenu_) {
            shownChildMenu_->hide();
            shownChildMenu_ = nullptr;
            activateTop();
        }
        return;
    }
    if (child->isVisible()) {
        return;
    }
    const MenuSizes &s = sizes();
    // Unscaled, a 152-wide row at x 4 has its right edge at 155, so the child starts at 161, one
    // pixel clear of the 160-wide menu.
    QPoint pos = row->geometry().topRight() + QPoint(s.padding + s.gap, 0);
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int screenHeight = screen ? screen->geometry().height() : 0;
    const int rowBottom = row->geometry().bottom();
    // Near the screen's bottom the child opens upward, its bottom at the row's.
    if (screenHeight - mapToGlobal(pos).y() < child->height() && rowBottom - child->height() > 0) {
        // Done only if the child still starts below this menu's top. bottom() is the row's last
        // pixel, hence the added one: bottom 131 and a child 72 high give y 60, ending at 131 too.
        pos.setY(rowBottom + Common::scaled(1) - child->height());
    }
    child->showPos(pos, menuTop_->direction_, this);
}

void MenuEx::onPressed(MenuItemEx *) {
    if (menuTop_->shownChildMenu_) {
        menuTop_->shownChildMenu_->activateWindow();
    }
}

void MenuEx::onClicked(MenuItemEx *row) {
    qDebug() << "MenuEx clicked" << row;
}

void MenuEx::onLeave(MenuItemEx *row) {
    qDebug() << "MenuEx leave" << row;
}

void MenuEx::showPos(const QPoint &pos, int direction, QWidget *relativeTo) {
    // Set before any window is hidden or shown, so focusOutEvent can tell a move to this child
    // from focus leaving the cascade.
    if (!isTop_) {
        menuTop_->willShowChildMenu_ = this;
    }
    if (menuTop_->shownChildMenu_) {
        menuTop_->shownChildMenu_->hide();
        menuTop_->shownChildMenu_ = nullptr;
    }
    direction_ = direction;
    QPoint q = pos;
    const int gap = sizes().gap;
    // Only the top shifts up by its height; onEnter has already placed a child vertically.
    if (direction == 1 || direction == 3) {
        q.setY(pos.y() - (isTop_ ? height() : 0));
    }
    if (direction == 2 || direction == 3) {
        // Mirrors a child to the top's other side: 161 - 160 - 2 - 160 is -161, so a 160-wide
        // child covers -161 to -2, again one pixel clear.
        q.setX(pos.x() - (isTop_ ? 0 : menuTop_->width()) - gap - width());
    }
    if (relativeTo) {
        q = relativeTo->mapToGlobal(q);
    }
    move(q);
    show();
    raise();
    activateWindow();
    if (!isTop_) {
        setFocus();
        menuTop_->shownChildMenu_ = this;
    }
}

void MenuEx::closeMenu() {
    if (closing_) {
        return;
    }
    // Set before willClose, so a listener that calls closeMenu again returns at once. close()
    // comes last, since it schedules the top's deletion through WA_DeleteOnClose.
    closing_ = true;
    emit willClose();
    close();
}

// ActivationChange comes for gaining and for losing activation. The cascade's first one is
// skipped; after that, a change with the cursor outside both this menu and the top counts as
// leaving and closes the cascade.
bool MenuEx::eventFilter(QObject *watched, QEvent *e) {
    if (watched == this && e->type() == QEvent::ActivationChange) {
        if (menuTop_->ignoreNextActivation_) {
            menuTop_->ignoreNextActivation_ = false;
        } else {
            const QPoint cursor = QCursor::pos();
            if (!geometry().contains(cursor) && !menuTop_->geometry().contains(cursor)) {
                MenuEx *top = menuTop_;
                top->hide();
                QTimer::singleShot(closeAfterDeactivationMs, this, [top] { top->closeMenu(); });
            }
        }
    }
    return QObject::eventFilter(watched, e);
}

void MenuEx::focusInEvent(QFocusEvent *e) {
    qDebug() << "MenuEx focus in" << this;
    QWidget::focusInEvent(e);
}

// While willShowChildMenu_ is set, a child's loss of focus belongs to a switch of child menus: a
// shown child other than this one is hidden, and the flag is used up.
void MenuEx::focusOutEvent(QFocusEvent *e) {
    if (this == menuTop_) {
        willShowChildMenu_ = nullptr;
        return;
    }
    if (menuTop_->willShowChildMenu_) {
        if (menuTop_->shownChildMenu_ && menuTop_->shownChildMenu_ != this) {
            menuTop_->shownChildMenu_->hide();
            menuTop_->shownChildMenu_ = nullptr;
        }
        menuTop_->willShowChildMenu_ = nullptr;
        return;
    }
    QWidget::focusOutEvent(e);
}

void MenuEx::paintEvent(QPaintEvent *) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

} // namespace UiKit
