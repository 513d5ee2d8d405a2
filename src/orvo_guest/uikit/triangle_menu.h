#pragma once

// A menu window whose background carries a small arrow pointing at its anchor.
// One row per visible entry; any row can own a second-level menu that opens
// beside it while the cursor rests on it. Every clickable row of both levels
// reports one flat index through the menu's clicked(index): entries count in
// list order, a hidden entry uses up its index, and a row with a second-level
// menu gives its indexes to that menu's rows.
// The menu closes when the mouse is pressed outside it and outside its open
// second-level menu; it hears of presses from the event source its creator
// hands in.
//
//   auto *menu = new UiKit::TriangleMenuWidget(true, pressSource, window);
//   menu->setMenuItems({{"menu/share", "Share"}, {"menu/send", "Send to"}, {"menu/delete", "Delete"}});
//   menu->setSecondMenu(1, {{"", "Phone"}, {"", "Laptop"}});  // indexes: Share 0, Phone 1, Laptop 2, Delete 3
//   menu->adjustSize();
//   menu->updateBackground();
//   menu->popup(QPoint(0, button->height()), button);
//
// GUI thread only. Image names are relative to ":/OrvoGuest/resource/images/".

#include <QMap>
#include <QPixmap>
#include <QVector>
#include <QWidget>
#include <memory>

#include "orvo_guest/common/register_consumer.h"
#include "orvo_guest/uikit/round_menu.h"

class QHBoxLayout;

namespace UiKit {

class Svglabel;

class TriangleMenuItem : public QWidget {
    Q_OBJECT
public:
    // A row with a 16x16 icon before its text.
    TriangleMenuItem(int index, const QString &text, const QString &iconName, QWidget *parent = nullptr);
    // A row with text only.
    TriangleMenuItem(int index, const QString &text, QWidget *parent = nullptr);

    void shiftIndex(int delta) { index_ += delta; }
    void setHasSecondMenu(bool has);
    void setItemEnabled(bool enabled);
    void setHighlighted(bool on);

    int index() const { return index_; }
    int state() const { return state_; }
    bool hasSecondMenu() const { return hasSecondMenu_; }
    MenuMaskWidget *mask() const { return mask_; }
    Svglabel *arrow() const { return arrow_; }

signals:
    void clicked(int index);
    void sendMenuActive(int index, int globalX, int globalY);
    void sendMenuMouseLeave(int index);
    void sendMenuMouseRelease(int index);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int index_ = 0;
    int state_ = 0;
    MenuMaskWidget *mask_ = nullptr;
    Svglabel *arrow_ = nullptr;
    bool hasSecondMenu_ = false;
    QHBoxLayout *textLayout_ = nullptr;
};

class SecondMenuWidget : public QWidget {
    Q_OBJECT
public:
    SecondMenuWidget(int parentMenuIndex, QWidget *parent = nullptr);

    void setMenuItems(const QVector<MenuItemInfo> &items);
    void updateBackground();
    bool isCursorInside() const;
    void popupAt(const QPoint &globalPos);

    int parentMenuIndex() const { return parentMenuIndex_; }
    const QVector<TriangleMenuItem *> &rows() const { return rows_; }
    const QPixmap &background() const { return background_; }

signals:
    void clicked(int index);
    void sendActive(int parentMenuIndex);

protected:
    void enterEvent(QEvent *e) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int parentMenuIndex_ = 0;
    QPixmap background_;
    QVector<TriangleMenuItem *> rows_;
};

class TriangleMenuWidget : public QWidget, public Common::IRegisterConsumer {
    Q_OBJECT
public:
    TriangleMenuWidget(bool withIcon, Common::IRegisterProducer *source, QWidget *parent = nullptr);
    ~TriangleMenuWidget() override;

    void setMenuItems(const QVector<MenuItemInfo> &items);
    // `position` in the list of rows (visible entries); refused outside it.
    void setSecondMenu(int position, const QVector<MenuItemInfo> &items);
    void updateBackground();
    void popup(const QPoint &pos, QWidget *relativeTo);
    void onEvent(int type, void *data) override;

    const QVector<TriangleMenuItem *> &items() const { return items_; }
    SecondMenuWidget *secondMenu(int position) const;
    SecondMenuWidget *openSecondMenu() const { return openSecondMenu_; }
    QString backgroundImagePath() const;
    int middleHeight() const { return middleHeight_; }
    const QPixmap &topPixmap() const { return topPixmap_; }
    const QPixmap &bottomPixmap() const { return bottomPixmap_; }

signals:
    void clicked(int index);
    void sendClose();

private slots:
    void onSecondMenuActive(int index, int globalX, int globalY);
    void onSecondMenuWidgetHover(int firstMenuIndex);
    void onMenuItemMouseLeave(int index);
    void onMenuItemMouseRelease(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The row a row signal came from (or, called directly, the row with that index).
    TriangleMenuItem *signallingRow(int index) const;
    TriangleMenuItem *ownerOf(const SecondMenuWidget *menu) const;
    void renumber();

    bool withIcon_ = false;
    Common::IRegisterProducer *source_ = nullptr;
    std::weak_ptr<const void> sourceAlive_;
    QPixmap topPixmap_;
    QPixmap middlePixmap_;
    QPixmap bottomPixmap_;
    int middleHeight_ = 0;
    // Keyed by the owning row, so numbering never decides which menu a row opens.
    QMap<TriangleMenuItem *, SecondMenuWidget *> secondMenus_;
    QVector<TriangleMenuItem *> items_;
    // Entry position of each row, hidden entries included, for the numbering.
    QVector<int> entryPositions_;
    int entryCount_ = 0;
    SecondMenuWidget *openSecondMenu_ = nullptr;
};

} // namespace UiKit
