#pragma once

// The main window's 48-pixel title strip: icon, title, minimise and close
// buttons. A left-button drag on it moves the window it belongs to.

#include <QPoint>
#include <QWidget>

class QLabel;
class QMouseEvent;

namespace UiKit {
class SvgPushButton;
}

class ZqLiteTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit ZqLiteTitleBar(QWidget *parent = nullptr);

    UiKit::SvgPushButton *minimizeButton() const { return minButton; }
    UiKit::SvgPushButton *closeButtonWidget() const { return closeButton; }
    QLabel *titleTextLabel() const { return titleLabel; }

signals:
    void minimizeClicked();
    void closeClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void initUi();

    QLabel *iconLabel = nullptr;
    QLabel *titleLabel = nullptr;
    UiKit::SvgPushButton *minButton = nullptr;
    UiKit::SvgPushButton *closeButton = nullptr;
    bool dragging = false;
    QPoint dragOffset;
};
