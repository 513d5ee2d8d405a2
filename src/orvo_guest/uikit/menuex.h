#pragma once

// The kit's own cascading popup menu: a white frameless tool-tip window with
// one row per action. Rows can carry a radio mark, an icon, a text and a right
// arrow that opens a child menu to the side. The top menu of a cascade owns
// the cascade's state (which child is shown); every close of the cascade goes
// through the top menu's closeMenu, so willClose comes once per close.
//
//   auto *menu = new UiKit::MenuEx(nullptr, true);    // deletes itself on close
//   menu->setRadioIcons("menu/radio_on", "menu/radio_off");
//   menu->addAction({lowAction, highAction});
//   menu->showPos(button->rect().bottomLeft(), 0, button);
//
// Image names are relative to the kit's image folder, without extension.
// GUI thread only; the two close timers run in the menu's context.

#include <QAction>
#include <QHash>
#include <QList>
#include <QPair>
#include <QWidget>

namespace UiKit {

class Svglabel;

// An action that builds its own row content (a 188 x 24 row) instead of the
// standard radio, icon, text and arrow.
class ActionGameMouseSpeed : public QAction {
public:
    using QAction::QAction;
    virtual void buildContent(QWidget *row) = 0;
};

class MenuItemEx : public QWidget {
    Q_OBJECT
public:
    explicit MenuItemEx(QWidget *parent = nullptr);

    void addAction(QAction *action);
    void setChecked(bool checked);
    bool isChecked() const { return checked_; }
    bool isIndependent() const { return independent_; }
    Svglabel *radioLabel() const { return radioLabel_; }

signals:
    void clicked(MenuItemEx *pItem);
    void pressed(MenuItemEx *pItem);
    void enter(MenuItemEx *pItem);
    void leave(MenuItemEx *pItem);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QString radioCheckIcon_;
    QString radioUncheckIcon_;
    Svglabel *radioLabel_ = nullptr;
    bool checked_ = false;
    bool independent_ = false;
};

class MenuEx : public QWidget {
    Q_OBJECT
public:
    using Entry = QPair<QAction *, QList<QAction *>>;

    MenuEx(QWidget *parent, bool isTop);

    void addAction(const QList<QAction *> &actions);
    void addMenu(const QList<Entry> &entries);
    // direction: 0 as given, 1 upward, 2 to the left, 3 left and upward.
    void showPos(const QPoint &pos, int direction, QWidget *relativeTo);
    void setRadioIcons(const QString &checked, const QString &unchecked);
    void setRightArrowIcon(const QString &icon) { rightArrowIcon_ = icon; }
    void closeMenu();

    MenuEx *childMenuOf(MenuItemEx *row) const { return children_.value(row, nullptr); }
    MenuEx *shownChildMenu() const { return shownChildMenu_; }
    MenuEx *topMenu() const { return menuTop_; }
    QList<MenuItemEx *> rows() const;

    // The close delays after a leaf click and after losing activation.
    static void setCloseDelaysForTesting(int afterClickMs, int afterDeactivationMs);

signals:
    void clicked(MenuItemEx *pItem);
    void triggered(QAction *action);
    void willClose();

protected:
    bool eventFilter(QObject *watched, QEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onClicked(MenuItemEx *pItem);
    void onPressed(MenuItemEx *pItem);
    void onEnter(MenuItemEx *pItem);
    void onLeave(MenuItemEx *pItem);

private:
    MenuItemEx *addRow(QAction *action, int y);
    void onLeafClicked(MenuItemEx *row);
    void onBranchClicked(MenuItemEx *row);
    void activateTop();

    QHash<MenuItemEx *, MenuEx *> children_;
    MenuEx *menuTop_ = nullptr;
    MenuEx *parentMenu_ = nullptr;
    MenuEx *shownChildMenu_ = nullptr;
    MenuEx *willShowChildMenu_ = nullptr;
    bool isTop_;
    bool ignoreNextActivation_ = true;
    QString rightArrowIcon_;
    QString radioCheckIcon_;
    QString radioUncheckIcon_;
    int direction_ = 0;
    // closeMenu runs once: a pending timer must not announce a second close.
    bool closing_ = false;
};

} // namespace UiKit
