#pragma once

// Buttons that pair an SVG icon with a text, and a push button styled from a
// style-sheet resource.
//
//   auto *b = new UiKit::IconTextButton(parent);
//   b->init(0, "settings/refresh", tr("Refresh"));   // icon left of the text
//   connect(b, &UiKit::IconTextButton::sigButtonClicked, ...);
//
// States: 0 normal, 1 hover, 2 pressed, 3 disabled; the icon shows the image of
// that index. A click is a left release inside an enabled button. GUI thread only.

#include <QPushButton>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace UiKit {

class Svglabel;

class VrelImageTextButton : public QWidget {
    Q_OBJECT
public:
    explicit VrelImageTextButton(QWidget *parent = nullptr, int textFirst = 0);

    void setIcon(const QString &name);
    void setText(const QString &text);
    void setTextStyles(const QString &normal, const QString &hover, const QString &pressed, const QString &disabled);
    void applyState(int state);

    int state() const { return state_; }
    Svglabel *iconLabel() const { return iconLabel_; }
    QLabel *textLabel() const { return textLabel_; }

signals:
    void buttonClicked();

protected:
    bool event(QEvent *e) override;

private:
    Svglabel *iconLabel_ = nullptr;
    QLabel *textLabel_ = nullptr;
    int state_ = 0;
    QString normalTextStyle_;
    QString hoverTextStyle_;
    QString pressedTextStyle_;
    QString disabledTextStyle_;
    int textFirst_ = 0;
};

struct IconTextColors {
    QString normal;
    QString hover;
    QString pressed;
    QString disabled;
};

class IconTextButton : public QWidget {
    Q_OBJECT
public:
    explicit IconTextButton(QWidget *parent = nullptr);

    void init(int type, const QString &iconName, const QString &text);
    void setIcon(const QString &name);
    void setText(const QString &text);
    void setColors(const IconTextColors &colors);
    void setAutoResize(bool on);
    void setButtonEnabled(bool enabled);
    void applyState(int status);

    int status() const { return status_; }
    Svglabel *iconLabel() const { return iconLabel_; }
    QLabel *textLabel() const { return textLabel_; }
    static QColor backgroundColor(int status);

signals:
    void sigButtonClicked();

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    bool cursorInside(const QPoint &globalPos) const;

    int layoutType_ = 0;
    int status_ = 0;
    QHBoxLayout *layout_ = nullptr;
    Svglabel *iconLabel_ = nullptr;
    QLabel *textLabel_ = nullptr;
    QString normalColor_ = "rgba(0, 0, 0, 230)";
    QString hoverColor_ = "rgba(0, 0, 0, 230)";
    QString pressedColor_ = "rgba(0, 0, 0, 115)";
    QString disabledColor_ = "rgba(0, 0, 0, 89)";
    bool autoResize_ = false;
};

class VrelPushButton : public QPushButton {
    Q_OBJECT
public:
    explicit VrelPushButton(QWidget *parent = nullptr);

    void setButtonType(const int &type);
    static void setQss(QWidget *widget, const QString &path);
};

} // namespace UiKit
