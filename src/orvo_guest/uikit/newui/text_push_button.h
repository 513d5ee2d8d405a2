#pragma once

// The kit's flat text button: a state image (normal, hover, pressed, disabled)
// stretched by a nine-slice cut that keeps the 4 px corners, and centred text
// in a colour chosen by the button's type and state.
//
//   auto *ok = new UiKit::TextPushButton(parent);
//   ok->setFixedSize(148, 32);
//   ok->setButtonType(0);               // blue confirm look
//   ok->setButtonText(tr("Connect"));
//
// GUI thread only. The background is rebuilt on every paint.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPushButton>
#include <QString>

namespace UiKit {

// The state image drawn over the whole widget, cut at the widget's ratio.
QPixmap renderNineSlicePixmap(QWidget *widget, const QString &svgPath);

class TextPushButton : public QPushButton {
    Q_OBJECT
public:
    struct TextStyle {
        QString text;
        int pixelSize = 14;
        QColor normalColor = Qt::black;
        QColor hoverColor = Qt::black;
        QColor pressedColor = Qt::black;
        QColor disabledColor = Qt::black;
        QFont font = QFont("Microsoft YaHei UI", -1, -1, false);
    };

    explicit TextPushButton(QWidget *parent = nullptr);

    void setButtonType(int type);
    void setImage(const QString &name);
    void setImage(const QString &name, bool ignored);
    void setButtonText(const QString &text);
    void setButtonEnabled(bool enabled);
    bool isButtonEnabled() const { return visualState_ != 3; }
    void setTextStyle(const TextStyle &style);
    QColor textColor() const;

    int buttonType() const { return buttonType_; }
    int visualState() const { return visualState_; }
    // The image the current state paints.
    QString currentImagePath() const;

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QString normalImage_;
    QString hoverImage_;
    QString pressedImage_;
    QString disabledImage_;
    int buttonType_ = 0;
    int visualState_ = 0;
    TextStyle style_;
};

} // namespace UiKit
