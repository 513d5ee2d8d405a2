/*
 * Implements a painted sliding switch and an SVG on/off button. On the switch, event() turns mouse
 * input into a knob size and a mouse state, and a left release over it takes one of three paths:
 * ask the owner to confirm, report the click through processSwitchClick(), or start the timer
 * whose ticks move the knob and flip on_ at the end. Painting only reads this state. The SVG
 * button has no animation: it flips on_ at once and loads the matching file into its child widget.
 */
#include "orvo_guest/uikit/newui/toggle_switch.h"

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgWidget>
#include <QTimer>

#include "base/log/log.h"

namespace UiKit {

namespace {

// The knob widens from 12 to 14 to 17, but its height stops at 14, the figure the constructor uses
// for margin_ and onPosition_.
constexpr QSize kNormalKnob(12, 12);
constexpr QSize kHoverKnob(14, 14);
constexpr QSize kPressedKnob(17, 14);

} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent) : QPushButton(parent) {
    setFixedSize(42, 22);
    // The fixed size must be set before this, since these lines read width() and height(). For
    // 42x22, margin_ is 4, onPosition_ is 24 and the first knobX_ is 26, the on end, as on_ starts
    // true.
    margin_ = (height() - 14) / 2;
    onPosition_ = width() - margin_ - 14;
    knobX_ = width() - margin_ - knobSize_.width();
    animationTimer_ = new QTimer(this);
    animationTimer_->setInterval(kTickMs);
    connect(animationTimer_, &QTimer::timeout, this, &ToggleSwitch::onTimeout);
}

ToggleSwitch::~ToggleSwitch() {
    stopFreezeTimer();
}

void ToggleSwitch::placeKnob(const QSize &size) {
    knobSize_ = size;
    // When on, the right edge stays put and the knob grows leftwards: widths 12, 14 and 17 give x
    // = 26, 24 and 21. When off, x equals the gap above the knob, 5 for the small one and 4 for
    // the others, so the pressed knob stretches to the right.
    knobX_ = on_ ? width() - margin_ - size.width() : (height() - size.height()) / 2;
}

// Emits nothing, so an owner can call it from a sigSwitchClick slot without causing another
// signal. During such a direct call mouseState_ is still 2, so the knob takes its normal size.
void ToggleSwitch::setOn(bool on) {
    on_ = on;
    placeKnob(mouseState_ == 1 ? kHoverKnob : kNormalKnob);
    update();
}

void ToggleSwitch::setSwitchEnabled(bool enabled) {
    // State 3 selects the disabled colours. event() skips its own state changes while the widget
    // is disabled, so hover cannot overwrite it.
    mouseState_ = enabled ? 0 : 3;
    QWidget::setEnabled(enabled);
    update();
}

bool ToggleSwitch::event(QEvent *e) {
    if (isEnabled()) {
        switch (e->type()) {
        case QEvent::Leave:
            placeKnob(kNormalKnob);
            mouseState_ = 0;
            update();
            break;
        case QEvent::Enter:
            placeKnob(kHoverKnob);
            mouseState_ = 1;
            update();
            break;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
                placeKnob(kPressedKnob);
                mouseState_ = 2;
                update();
            }
            break;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
                // geometry() is in the parent's coordinates, so the cursor is mapped there too. A
                // release elsewhere, or on a switch without a parent, is no click.
                if (parentWidget() && geometry().contains(parentWidget()->mapFromGlobal(QCursor::pos()))) {
                    // Tested first, so it also precedes the external toggle, but only for turning
                    // on; turning off uses the paths below. on_ stays unchanged until the owner
                    // calls setOn().
                    if (confirmTurnOn_ && !on_) {
                        emit sigTurnOnClick();
                    } else if (externalToggle_) {
                        processSwitchClick();
                    } else {
                        // Only the size changes; knobX_ stays, so the slide starts where the
                        // pressed knob stood.
                        knobSize_ = kHoverKnob;
                        animationTimer_->start();
                    }
                }
                mouseState_ = 0;
                update();
            }
            break;
        default:
            break;
        }
    }
    return QPushButton::event(e);
}

void ToggleSwitch::onTimeout() {
    // on_ holds the old value during the slide, so the track keeps its old colour until the end.
    // From off, x goes 4, 8, 12, 16, 20, 24 and the sixth tick flips the switch.
    if (!on_) {
        if (knobX_ < onPosition_) {
            knobX_ += step_;
            update();
            return;
        }
        animationTimer_->stop();
        knobX_ = onPosition_;
    } else {
        if (knobX_ > margin_) {
            knobX_ -= step_;
            update();
            return;
        }
        animationTimer_->stop();
        // Steps of 4 can pass the end: from 21 the knob goes 17, 13, 9, 5, 1, and the next tick
        // puts it back at 4.
        knobX_ = margin_;
    }
    on_ = !on_;
    emit valueChanged(on_);
    update();
}

void ToggleSwitch::processSwitchClick() {
    if (freezeEnabled_ && frozen_) {
        LOG_INFO(LogModule::Global) << "in freeze time, ignore click";
        return;
    }
    // Reports the state the click asks for and leaves on_ to the owner. The freeze begins after
    // directly connected slots return, so its time counts from then.
    emit sigSwitchClick(!on_);
    LOG_INFO(LogModule::Global) << "switch click";
    if (freezeEnabled_) {
        frozen_ = true;
        startFreezeTimer();
    }
}

void ToggleSwitch::onFreezeTimeOut() {
    frozen_ = false;
    LOG_INFO(LogModule::Global) << "freeze time out";
    stopFreezeTimer();
}

void ToggleSwitch::startFreezeTimer() {
    if (freezeTimer_ == nullptr) {
        freezeTimer_ = new QTimer(this);
        freezeTimer_->setInterval(freezeDuration_);
        freezeTimer_->setSingleShot(true);
        connect(freezeTimer_, &QTimer::timeout, this, &ToggleSwitch::onFreezeTimeOut);
    }
    freezeTimer_->start();
}

void ToggleSwitch::stopFreezeTimer() {
    if (freezeTimer_) {
        freezeTimer_->stop();
    }
}

QColor ToggleSwitch::trackColor() const {
    if (on_) {
        if (mouseState_ >= 0 && mouseState_ <= 2) {
            return QColor(58, 123, 252, 255);
        }
        return mouseState_ == 3 ? QColor(0, 0, 0, 51) : QColor(Qt::transparent);
    }
    switch (mouseState_) {
    case 0:
        return QColor(0, 0, 0, 7);
    case 1:
        return QColor(0, 0, 0, 15);
    case 2:
        return QColor(0, 0, 0, 25);
    // A disabled switch that is off has no fill, only the border from borderColor().
    default:
        return QColor(Qt::transparent);
    }
}

QColor ToggleSwitch::borderColor() const {
    if (on_ || mouseState_ < 0 || mouseState_ > 3) {
        return QColor(Qt::transparent);
    }
    return mouseState_ == 3 ? QColor(0, 0, 0, 51) : QColor(0, 0, 0, 114);
}

QColor ToggleSwitch::knobColor() const {
    if (mouseState_ < 0 || mouseState_ > 3) {
        return QColor(Qt::transparent);
    }
    if (on_) {
        return QColor(255, 255, 255, 255);
    }
    return mouseState_ == 3 ? QColor(0, 0, 0, 89) : QColor(0, 0, 0, 153);
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawTrack(&painter);
    drawKnob(&painter);
}

void ToggleSwitch::drawTrack(QPainter *painter) {
    painter->save();
    // Inset by one pixel to leave room for the outline. At 42x22 the track is 40x20 with radius
    // 10, so its ends are half circles.
    const QRect track(1, 1, width() - 2, height() - 2);
    const int radius = track.height() / 2;
    painter->setPen(QPen(borderColor(), 1));
    painter->setBrush(trackColor());
    painter->drawRoundedRect(track, radius, radius, Qt::AbsoluteSize);
    painter->restore();
}

void ToggleSwitch::drawKnob(QPainter *painter) {
    painter->save();
    const QRect knob(QPoint(knobX_, (height() - knobSize_.height()) / 2), knobSize_);
    const int radius = knobSize_.height() / 2;
    painter->setPen(Qt::NoPen);
    painter->setBrush(knobColor());
    painter->drawRoundedRect(knob, radius, radius, Qt::AbsoluteSize);
    painter->restore();
}

// ---- TogglePushButton ----

TogglePushButton::TogglePushButton(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TogglePushButton::setImage(const QString &name, bool on) {
    // A second call is ignored as a whole, its on value included; use setOn() to change the state
    // later.
    if (svg_) {
        return;
    }
    on_ = on;
    const QString base = QStringLiteral(":/OrvoGuest/resource/images/") + name;
    onNormal_ = base + "_on_normal.svg";
    onHover_ = base + "_on_hover.svg";
    offNormal_ = base + "_off_normal.svg";
    offHover_ = base + "_off_hover.svg";
    svg_ = new QSvgWidget(this);
    svg_->setAttribute(Qt::WA_TransparentForMouseEvents);
    load(imagePath(false));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(svg_);
}

QString TogglePushButton::imagePath(bool hover) const {
    if (on_) {
        return hover ? onHover_ : onNormal_;
    }
    return hover ? offHover_ : offNormal_;
}

void TogglePushButton::load(const QString &path) {
    if (svg_) {
        svg_->load(path);
        shown_ = path;
    }
}

void TogglePushButton::setOn(bool on) {
    // Emits no signal and ignores the lock, so the owner can still turn a locked button off.
    on_ = on;
    load(imagePath(false));
}

void TogglePushButton::toggle() {
    if (lockWhenOn_ && on_) {
        return;
    }
    on_ = !on_;
    // The hover image is chosen because a press arrives with the cursor over the button.
    load(imagePath(true));
    emit btnClicked(on_);
}

bool TogglePushButton::event(QEvent *e) {
    // Without its images the button has nothing to show or flip yet.
    if (svg_ == nullptr) {
        return QWidget::event(e);
    }
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        // toggle() would refuse a locked press as well, but testing here lets it go on to QWidget
        // instead of being consumed.
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton && !(lockWhenOn_ && on_)) {
            toggle();
            return true;
        }
        break;
    case QEvent::Enter:
        load(imagePath(true));
        return true;
    case QEvent::Leave:
        load(imagePath(false));
        return true;
    default:
        break;
    }
    return QWidget::event(e);
}

} // namespace UiKit
