#pragma once

// A flat push button that paints a rounded, outlined background in three state
// colours, an optional SVG icon and one line of text. Its width follows the
// text between a minimum and a maximum; beyond the maximum the text is elided
// at the right and the full text becomes the tooltip.
//
//   UiKit::IconButton::Style style;
//   style.height = 32; style.minWidth = 80; style.maxWidth = 200;
//   style.font = Common::interfaceFont(14, QFont::Normal); style.text = tr("Share");
//   style.iconPath = ":/OrvoGuest/resource/images/share.svg"; style.iconSize = QSize(16, 16);
//   auto *share = new UiKit::IconButton(style, toolbar);
//
// GUI thread only.

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QSize>
#include <QString>

namespace UiKit {

class IconButton : public QPushButton {
    Q_OBJECT
public:
    struct Style {
        int height = 32;
        int minWidth = 0;
        int maxWidth = QWIDGETSIZE_MAX;
        QFont font;
        QString text;
        QColor textColor;
        QColor normalBackground;
        QColor hoverBackground;
        QColor pressedBackground;
        QColor normalBorder;
        QColor hoverBorder;
        QColor pressedBorder;
        QString iconPath;
        QSize iconSize;
    };

    explicit IconButton(QWidget *parent = nullptr);
    IconButton(Style style, QWidget *parent = nullptr);

    void setStyle(const Style &style);
    void setButtonHeight(int height);
    void setRadius(int radius);
    void setShowIcon(bool show);
    void setButtonText(const QString &text);
    void setTextColor(const QColor &color);
    void setBackgroundColor(const QColor &color);
    void setHoverBackgroundColor(const QColor &color);
    void setPressedBackgroundColor(const QColor &color);
    void setBorderColor(const QColor &color);
    int buttonWidth() const { return buttonWidth_; }
    void relayout();
    void updateLayout();

    int visualState() const { return visualState_; }
    const QString &displayText() const { return displayText_; }
    int displayTextWidth() const { return displayTextWidth_; }
    bool showIcon() const { return showIcon_; }

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    int visualState_ = 0;
    Style style_;
    int buttonWidth_ = 0;
    QString displayText_;
    int displayTextWidth_ = 0;
    bool showIcon_ = true;
    int radius_ = 6;
};

} // namespace UiKit
