#pragma once

// A label that reports the cursor entering, and presses on, a rectangle of
// interest inside its text (a link drawn by the label's own rich text).
//
//   label->setLinkRect(QRect(120, 0, 60, 20));
//   connect(label, &UiKit::CustomLinkLabel::customLinkHovered, this, &Form::onLink);
//
// GUI thread only.

#include <QLabel>

namespace UiKit {

class CustomLinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit CustomLinkLabel(QWidget *parent = nullptr);
    void setLinkRect(const QRect &rect) { linkRect_ = rect; }

signals:
    // "Press", "Enter", or empty when the cursor left the label.
    void customLinkHovered(const QString &link);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QRect linkRect_;
};

} // namespace UiKit
