#pragma once

// Flat push buttons that paint one of four state SVGs centred in themselves
// (at the image's own size), and a variant that also draws a text in a
// per-state colour.
//
//   auto *confirm = new UiKit::SvgPushTextButton(toast);
//   confirm->setImage("uikit/vrel_toast_widget_confirm");
//   confirm->setTextInfo({tr("Open"), ...});
//
// GUI thread only.

#include <QColor>
#include <QFont>
#include <QPushButton>

namespace UiKit {

class SvgPushButtonEx : public QPushButton {
    Q_OBJECT
public:
    explicit SvgPushButtonEx(QWidget *parent = nullptr);

    void setImage(const QString &name);
    void setImage(const QString &name, bool ignored);
    int mouseState() const { return state_; }
    // The image the current state paints.
    QString currentImagePath() const;

signals:
    void btnClicked();
    void sendHover(bool bHover);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    bool hover_ = false;
    QString normalImage_;
    QString hoverImage_;
    QString clickedImage_;
    QString disabledImage_;
    int state_ = 0;
};

struct ButtonTextInfo {
    QString text;
    int alignment = Qt::AlignHCenter | Qt::AlignVCenter;
    QColor normalColor = Qt::black;
    QColor hoverColor = Qt::black;
    QColor pressedColor = Qt::black;
    QColor disabledColor = Qt::black;
    QFont font = QFont("Microsoft YaHei UI", 14, -1, false);
};

class SvgPushTextButton : public SvgPushButtonEx {
    Q_OBJECT
public:
    explicit SvgPushTextButton(QWidget *parent = nullptr);
    void setTextInfo(const ButtonTextInfo &info);
    QColor textColor() const;

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    ButtonTextInfo textInfo_;
};

} // namespace UiKit
