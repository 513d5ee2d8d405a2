#pragma once

// A check box drawn with two SVG icons and its own text layout; the message
// boxes use it for their "do not ask again" options.

#include <QCheckBox>
#include <QColor>
#include <QFont>

namespace UiKit {

class SvgIconCheckBox : public QCheckBox {
public:
    explicit SvgIconCheckBox(QWidget *parent = nullptr);

    void setIcons(const QString &checkedIcon, const QString &uncheckedIcon);
    // The icon the current state paints: checked while checked or pressed down.
    QString currentIcon() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    int iconSize_ = 16;
    int spacing_ = 4;
    QString checkedIcon_;
    QString uncheckedIcon_;
    QFont font_;
    QColor textColor_{0, 0, 0, 153};
    QColor disabledTextColor_{0, 0, 0, 89};
};

} // namespace UiKit
