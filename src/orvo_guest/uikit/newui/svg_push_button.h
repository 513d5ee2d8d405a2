#pragma once

// An image button of the kit: four state SVGs (normal, hover, pressed,
// disabled), a click signal on release inside (or on press) and an optional
// tooltip on hover.
//
//   auto *close = new UiKit::SvgPushButton(titleBar);
//   close->setFixedSize(48, 48);
//   close->setImage("hometitle/close", true);
//   close->setToolTipText(tr("Close"));
//   connect(close, &UiKit::SvgPushButton::btnClicked, window, &QWidget::close);
//
// GUI thread only.

#include <QString>
#include <QWidget>

class QSvgWidget;

namespace UiKit {

class SvgPushButton : public QWidget {
    Q_OBJECT
public:
    explicit SvgPushButton(QWidget *parent = nullptr);

    void setImage(const QString &name, bool enabled);
    void changeImage(const QString &name, bool enabled);
    bool isButtonEnabled() const { return enabled_; }
    void setButtonEnabled(bool enabled);
    void setCheckHoverRect(bool check) { checkHoverRect_ = check; }
    void setClickOnPress(bool onPress) { clickOnPress_ = onPress; }
    void setToolTipText(const QString &text) { toolTipText_ = text; }

    // The resource the SVG child shows (empty without a child).
    QString shownImage() const { return shown_; }

signals:
    void btnClicked();
    void sendHover(bool bHover);

protected:
    bool event(QEvent *e) override;

private:
    void setPaths(const QString &name);
    void load(const QString &path);

    QSvgWidget *svg_ = nullptr;
    bool enabled_ = true;
    bool clickOnPress_ = false;
    bool checkHoverRect_ = true;
    QString normalImage_;
    QString hoverImage_;
    QString pressedImage_;
    QString disabledImage_;
    QString toolTipText_;
    QString shown_;
};

} // namespace UiKit
