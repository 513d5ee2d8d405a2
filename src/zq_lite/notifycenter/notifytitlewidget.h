#pragma once

// The 44-pixel title bar of a notice: product logo, product name, close button.

#include <QWidget>

namespace UiKit {
class SvgPushButton;
}

namespace NotifyCenter {

class NotifyTitleWidget : public QWidget {
    Q_OBJECT
public:
    explicit NotifyTitleWidget(QWidget *parent = nullptr);

    UiKit::SvgPushButton *closeButton() const { return close_; }

signals:
    void sigCloseWindow();

private:
    UiKit::SvgPushButton *close_ = nullptr;
};

} // namespace NotifyCenter
