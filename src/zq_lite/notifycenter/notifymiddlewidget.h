#pragma once

// A 48-pixel icon beside one or two lines of text, the body of a notice.

#include <QWidget>

class QLabel;

namespace UiKit {
class Svglabel;
}

namespace NotifyCenter {

class NotifyMiddleWidget : public QWidget {
    Q_OBJECT
public:
    explicit NotifyMiddleWidget(QWidget *parent = nullptr);

    // Builds the layout once; the second label exists only for a non-empty text.
    void initUi(const QString &iconName, const QString &mainText, const QString &secondText);
    void updateContent(const QString &iconName, const QString &mainText, const QString &secondText);

    UiKit::Svglabel *iconLabel() const { return icon_; }
    QLabel *mainLabel() const { return main_; }
    QLabel *secondLabel() const { return second_; }

private:
    UiKit::Svglabel *icon_ = nullptr;
    QLabel *main_ = nullptr;
    QLabel *second_ = nullptr;
};

} // namespace NotifyCenter
