#pragma once

// Two on/off controls.
// ToggleSwitch: a painted 42x22 switch whose knob grows under the cursor,
// stretches while pressed and slides to the other end in 15 ms steps when
// clicked. It can instead hand each click to its owner (external toggle: the
// owner decides and calls setOn), ask before turning on (confirm turn-on), and
// ignore clicks for a while after a reported one (freeze).
// TogglePushButton: an SVG button with on and off images (normal and hover)
// that flips on a left press.
//
//   auto *sw = new UiKit::ToggleSwitch(row);
//   sw->setExternalToggle(true);
//   sw->setFreezeEnabled(true);
//   connect(sw, &UiKit::ToggleSwitch::sigSwitchClick, row, [sw](bool on) { sw->setOn(on); });
//
// GUI thread only; both timers are children of the switch.

#include <QColor>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;
class QSvgWidget;
class QTimer;

namespace UiKit {

class ToggleSwitch : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kTickMs = 15;

    explicit ToggleSwitch(QWidget *parent = nullptr);
    ~ToggleSwitch() override;

    bool isOn() const { return on_; }
    void setOn(bool on);
    void setSwitchEnabled(bool enabled);
    void setConfirmTurnOn(bool confirm) { confirmTurnOn_ = confirm; }
    void setExternalToggle(bool external) { externalToggle_ = external; }
    void setFreezeEnabled(bool enabled) { freezeEnabled_ = enabled; }
    // Takes effect when the freeze timer is created, at the first freeze.
    void setFreezeDuration(int milliseconds) { freezeDuration_ = milliseconds; }
    void processSwitchClick();

    QColor trackColor() const;
    QColor borderColor() const;
    QColor knobColor() const;

    int knobX() const { return knobX_; }
    QSize knobSize() const { return knobSize_; }
    int mouseState() const { return mouseState_; }
    bool isFrozen() const { return frozen_; }
    QTimer *animationTimer() const { return animationTimer_; }
    QTimer *freezeTimer() const { return freezeTimer_; }

signals:
    void valueChanged(bool isOn);
    void sigTurnOnClick();
    void sigSwitchClick(bool willState);

protected slots:
    void paintEvent(QPaintEvent *) override;
    bool event(QEvent *event) override;
    void onTimeout();
    void onFreezeTimeOut();

private:
    void drawTrack(QPainter *painter);
    void drawKnob(QPainter *painter);
    void placeKnob(const QSize &size);
    void startFreezeTimer();
    void stopFreezeTimer();

    bool on_ = true;
    bool confirmTurnOn_ = false;
    QTimer *animationTimer_ = nullptr;
    QSize knobSize_{12, 12};
    int step_ = 4;
    int margin_ = 0;
    int onPosition_ = 0;
    int knobX_ = 0;
    int mouseState_ = 0;
    bool externalToggle_ = false;
    bool freezeEnabled_ = false;
    int freezeDuration_ = 300;
    QTimer *freezeTimer_ = nullptr;
    bool frozen_ = false;
};

class TogglePushButton : public QWidget {
    Q_OBJECT
public:
    explicit TogglePushButton(QWidget *parent = nullptr);

    // Once per button: "<name>_on_normal.svg", "_on_hover", "_off_normal", "_off_hover".
    void setImage(const QString &name, bool on);
    bool isOn() const { return on_; }
    void setOn(bool on);
    void setLockWhenOn(bool lock) { lockWhenOn_ = lock; }
    void toggle();
    QString shownImage() const { return shown_; }

signals:
    void btnClicked(bool bCheck);

protected:
    bool event(QEvent *e) override;

private:
    void load(const QString &path);
    QString imagePath(bool hover) const;

    QSvgWidget *svg_ = nullptr;
    bool lockWhenOn_ = false;
    QString onNormal_;
    QString onHover_;
    QString offNormal_;
    QString offHover_;
    bool on_ = false;
    QString shown_;
};

} // namespace UiKit
