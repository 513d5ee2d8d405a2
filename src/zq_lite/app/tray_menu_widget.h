#pragma once

// The tray icon's context menu: a small painted pop-up of icon-and-text rows.
// It knows nothing of what its rows do; it reports the clicked row's index and
// closes (and deletes) itself, also when it loses the focus.
//
//   auto *menu = new TrayMenuWidget();
//   menu->setItems({{":/icon.svg", "Show", false}});
//   connect(menu, &TrayMenuWidget::itemClicked, ...);
//   menu->popupAt(QCursor::pos());
//
// GUI thread only.

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

struct TrayMenuEntry {
    QString iconPath;
    QString text;
    bool disabled = false;
};

// Where a menu of this size opens for the point: above it, pulled inside the
// available area on the left and right, below it when there is no room above.
QPoint trayMenuPosition(const QPoint &point, const QSize &menuSize, const QRect &available);

class TrayMenuItem : public QWidget {
    Q_OBJECT
public:
    enum State { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };

    TrayMenuItem(int index, const TrayMenuEntry &entry, QWidget *parent = nullptr);
    int state() const { return state_; }

signals:
    void clicked(int index);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    void setState(int state);

    int index_;
    int state_ = Normal;
};

class TrayMenuWidget : public QWidget {
    Q_OBJECT
public:
    explicit TrayMenuWidget(QWidget *parent = nullptr);

    void setItems(const QList<TrayMenuEntry> &entries);
    void popupAt(const QPoint &point);

signals:
    void itemClicked(int index);

protected:
    void focusOutEvent(QFocusEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void showEvent(QShowEvent *e) override;
};
