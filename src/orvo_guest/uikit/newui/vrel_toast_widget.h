#pragma once

// A white rounded tool window with a text, a confirm button and a close button;
// it reports which button was pressed and its owner closes it.

#include <QWidget>

class QLabel;

namespace UiKit {

class SvgPushButton;
class SvgPushTextButton;

class VrelToastWidget : public QWidget {
    Q_OBJECT
public:
    explicit VrelToastWidget(QWidget *parent = nullptr);

    void setText(const QString &text);
    QLabel *textLabel() const { return textLabel_; }
    SvgPushTextButton *confirmButton() const { return confirmButton_; }
    SvgPushButton *closeButton() const { return closeButton_; }

signals:
    void sigClose();
    void sigConfirm();

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QLabel *textLabel_ = nullptr;
    SvgPushTextButton *confirmButton_ = nullptr;
    SvgPushButton *closeButton_ = nullptr;
};

} // namespace UiKit
