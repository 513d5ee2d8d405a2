#pragma once

// A small popup menu: a white rounded window with a thin grey outline holding
// one row per entry (16x16 SVG icon and 12 px text); a left click on a row is
// forwarded as the menu's clicked(index). The menu closes, and deletes itself,
// when it loses the keyboard focus; it does not close on a click.
// Also here: the entry record and the disabled-row cover that the triangle
// menu shares, and a slider style that jumps to any pressed position.
//
//   auto *menu = new UiKit::RoundMenuWidget(window);
//   menu->setMenuItems({{"menu/copy", tr("Copy"), false, true}, {"menu/paste", tr("Paste"), true, true}});
//   connect(menu, &UiKit::RoundMenuWidget::clicked, window, &Window::onMenu);
//   menu->popup(QPoint(0, button->height()), button);
//
// GUI thread only. Image names are relative to ":/OrvoGuest/resource/images/".

#include <QProxyStyle>
#include <QString>
#include <QVector>
#include <QWidget>

namespace UiKit {

struct MenuItemInfo {
    // Without ".svg"; the triangle menu shows no icon for an empty name.
    QString iconName;
    QString text;
    bool disabled = false;
    // Read by the triangle menu only: an invisible entry gets no row.
    bool visible = true;
};

// The translucent cover over a disabled row.
class MenuMaskWidget : public QWidget {
public:
    explicit MenuMaskWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Shows or hides a row's disabled cover, creating it at the row's size on first use.
void setRowMask(QWidget *row, MenuMaskWidget *&mask, bool disabled);

class RoundMenuItem : public QWidget {
    Q_OBJECT
public:
    RoundMenuItem(int index, const QString &text, const QString &iconName, QWidget *parent = nullptr);

    void setItemEnabled(bool enabled);
    int index() const { return index_; }
    int state() const { return state_; }
    MenuMaskWidget *mask() const { return mask_; }

signals:
    void clicked(int index);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int index_ = 0;
    int state_ = 0;
    MenuMaskWidget *mask_ = nullptr;
};

class RoundMenuWidget : public QWidget {
    Q_OBJECT
public:
    explicit RoundMenuWidget(QWidget *parent = nullptr);

    // Once per menu.
    void setMenuItems(const QVector<MenuItemInfo> &items);
    // `pos` in `relativeTo`'s coordinates, or global without it.
    void popup(const QPoint &pos, QWidget *relativeTo);

signals:
    void clicked(int index);

protected:
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
};

// Row background by state: transparent (normal, disabled), #E9ECF1 (hover), #E0E2E7 (pressed).
QColor menuRowColor(int state);

class SliderClickStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};

} // namespace UiKit
