#pragma once

// Selectable image buttons of the kit. A left press selects the button and
// shows the pressed look until it is pressed again or its owner deselects it;
// while selected it ignores Enter and Leave.
//
//   auto *tab = new UiKit::SvgSelectButton(bar);
//   tab->setImage("settings/tab_general", true);
//   connect(tab, &UiKit::SvgSelectButton::btnClicked, this, [=] { other->deselectLater(); });
//
// GUI thread only; the 10 ms deselect timers fire there and die with the button.

#include <QString>
#include <QStringList>
#include <QWidget>

class QSvgWidget;

namespace UiKit {

class SvgSelectButton : public QWidget {
    Q_OBJECT
public:
    explicit SvgSelectButton(QWidget *parent = nullptr);

    void setImage(const QString &name, bool enabled);
    void changeImage(const QString &name, bool enabled, bool selected);
    bool isSelected() const { return selected_; }
    void setButtonEnabled(bool enabled);
    void setToolTipText(const QString &text) { toolTipText_ = text; }
    void deselectLater();

    // The resource the SVG child shows (empty without a child).
    QString shownImage() const { return shown_; }

signals:
    void btnClicked();

protected:
    bool event(QEvent *e) override;

private:
    void setPaths(const QString &name);
    void load(const QString &path);

    QSvgWidget *svg_ = nullptr;
    bool enabled_ = true;
    bool selected_ = false;
    QString normalImage_;
    QString hoverImage_;
    QString pressedImage_;
    QString disabledImage_;
    QString toolTipText_;
    QString shown_;
};

class SvgSelectChangeButton : public QWidget {
    Q_OBJECT
public:
    explicit SvgSelectChangeButton(QWidget *parent = nullptr);

    void setImages(const QStringList &names);
    void setImageIndex(int index);
    bool isSelected() const { return selected_; }
    void deselectLater();

    const QStringList &images() const { return images_; }
    int mouseState() const { return mouseState_; }
    static QColor backgroundColor(int mouseState);

signals:
    void btnClicked();

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QStringList images_;
    bool selected_ = false;
    int imageIndex_ = 0;
    int mouseState_ = 0;
};

} // namespace UiKit
