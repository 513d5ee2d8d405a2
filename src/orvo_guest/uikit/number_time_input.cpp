/*
 * Implements a two-digit input and a time editor made of two of them. Key presses and wheel steps
 * in a field end in setValue, which wraps, stores, redraws and then signals; the editor answers by
 * reading both fields and reporting the total in minutes. Setting the time from code takes the
 * quieter store path instead, so that one report covers both fields. Focus travels separately: the
 * fields' signals and an event filter on the frame feed three flags, and the frame is highlighted
 * while at least one is set.
 */
#include "orvo_guest/uikit/number_time_input.h"

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "xbase/string_table.h"

namespace UiKit {

namespace {

const char kFieldStyle[] = "QWidget {background-color:rgba(255, 255, 255, 1);border-radius: 4px;border:none;}"
                           "QWidget:focus {background-color:rgba(0, 0, 0, 0.06);border-radius: 4px;border:none;}";
// In use until the first focus change. It names no background, unlike the two styles below, which
// replace it from then on.
const char kDigitsStartStyle[] = "QLabel {font-family: Microsoft YaHei UI;font-size: 40px;font-weight: 700;"
                                 "color:rgba(0, 0, 0, 0.6);border-radius: 4px;}";
const char kDigitsFocusedStyle[] =
    "QLabel {font-family: Microsoft YaHei UI;font-size: 40px;font-weight: 700;color:rgba(0, 0, 0, 0.9);"
    "background-color:rgba(0, 0, 0, 0.06);border-radius: 4px;}";
const char kDigitsUnfocusedStyle[] =
    "QLabel {font-family: Microsoft YaHei UI;font-size: 40px;font-weight: 700;color:rgba(0, 0, 0, 0.6);"
    "background-color:rgba(255, 255, 255, 1);border-radius: 4px;}";
const char kCaptionStyle[] = "QLabel {font-family: Microsoft YaHei UI;font-size: 16px;font-weight: 400;"
                             "color:rgba(0, 0, 0, 0.9);border:none;}";
const char kColonStyle[] = "QLabel {font-family: Microsoft YaHei UI;font-size: 40px;font-weight: 700;"
                           "color:rgba(0, 0, 0, 0.6);padding-top: 0px;padding-right: 0px;padding-bottom: 6px;"
                           "padding-left: 0px;border:none;}";
const char kFrameNormalStyle[] =
    "QWidget {background-color:rgba(255, 255, 255,1);border-top: 2px solid rgba(0, 0, 0, 0.1);"
    "border-right: 2px solid rgba(0, 0, 0, 0.1);border-bottom: 2px solid rgba(0, 0, 0, 0.1);"
    "border-left: 2px solid rgba(0, 0, 0, 0.1);border-radius: 3px;}";
// Differs from the normal style in the colour of the bottom border; equal border widths keep the
// contents from shifting when the styles are swapped.
const char kFrameFocusedStyle[] =
    "QWidget{background-color:rgba(255, 255, 255, 1);border-top: 2px solid rgba(0, 0, 0, 0.1);"
    "border-right: 2px solid rgba(0, 0, 0, 0.1);border-bottom: 2px solid rgba(11, 102, 221, 1);"
    "border-left: 2px solid rgba(0, 0, 0, 0.1);border-radius: 3px;}";

QLabel *caption(const char16_t *key, QWidget *parent) {
    auto *label = new QLabel(QString::fromStdU16String(StringTable::getString(key)), parent);
    label->setFixedHeight(24);
    label->setStyleSheet(kCaptionStyle);
    return label;
}

} // namespace

// ---- VrelNumberInputWidget ----

VrelNumberInputWidget::VrelNumberInputWidget(QWidget *parent) : QWidget(parent) {
    setFixedSize(92, 92);
    setStyleSheet(kFieldStyle);
    // The field needs the keyboard focus to receive digits; this policy lets it come by Tab as
    // well as by a click.
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    digitLabel_ = new QLabel(this);
    digitLabel_->setAlignment(Qt::AlignCenter);
    digitLabel_->setText("00");
    digitLabel_->setStyleSheet(kDigitsStartStyle);
    layout->addWidget(digitLabel_);
}

// Jumps to the opposite end instead of taking a remainder. With a maximum of 24, -1 becomes 24,
// and both 25 and 30 become 0.
int VrelNumberInputWidget::wrapValue(int v) const {
    if (v < 0) {
        return maxValue_;
    }
    if (v > maxValue_) {
        return 0;
    }
    return v;
}

void VrelNumberInputWidget::store(int v) {
    value_ = wrapValue(v);
    // Pads to two places with zeros, so 7 is shown as "07".
    digitLabel_->setText(QString("%1").arg(value_, 2, 10, QChar('0')));
}

void VrelNumberInputWidget::setValue(int v) {
    store(v);
    emit valueChanged(value_);
}

void VrelNumberInputWidget::setFocusStyle(bool focused) {
    digitLabel_->setStyleSheet(focused ? kDigitsFocusedStyle : kDigitsUnfocusedStyle);
}

void VrelNumberInputWidget::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        const int digit = key - Qt::Key_0;
        int v = digit;
        // The first digit after the field gains focus starts a new number. Later ones shift the
        // last digit left and append: with a maximum of 59, typing 4, 5, 7 gives 4, 45, 57.
        if (replaceNextDigit_) {
            replaceNextDigit_ = false;
        } else {
            v = (value_ % 10) * 10 + digit;
        }
        // A number that grew too large restarts from the digit just typed, so 57 followed by 8
        // gives 8, not the 0 that wrapping 78 would give.
        if (v > maxValue_) {
            v = digit;
        }
        setValue(v);
        return;
    }
    if (key == Qt::Key_Up) {
        setValue(value_ + 1);
        return;
    }
    if (key == Qt::Key_Down) {
        setValue(value_ - 1);
        return;
    }
    // The base class ignores other keys, which lets the parent widget handle them.
    QWidget::keyPressEvent(event);
}

void VrelNumberInputWidget::wheelEvent(QWheelEvent *event) {
    // One step per wheel event, however large its delta is.
    setValue(event->angleDelta().y() > 0 ? value_ + 1 : value_ - 1);
    // Accepting the event keeps a scrollable parent from moving as well.
    event->accept();
}

void VrelNumberInputWidget::focusInEvent(QFocusEvent *event) {
    QWidget::focusInEvent(event);
    setFocusStyle(true);
    emit focusChanged(true);
    // With 45 showing, a 7 typed after refocusing gives 07 rather than 57. The arrow keys and the
    // wheel leave this flag set.
    replaceNextDigit_ = true;
}

void VrelNumberInputWidget::focusOutEvent(QFocusEvent *event) {
    QWidget::focusOutEvent(event);
    setFocusStyle(false);
    emit focusChanged(false);
}

// ---- VrelTimeSettingWidget ----

VrelTimeSettingWidget::VrelTimeSettingWidget(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    auto *main = new QVBoxLayout(this);
    main->setSpacing(0);
    main->setContentsMargins(0, 0, 0, 0);

    captionRow_ = new QWidget(this);
    captionRow_->setFixedHeight(36);
    auto *captions = new QHBoxLayout(captionRow_);
    captions->setSpacing(116);
    captions->setContentsMargins(0, 0, 0, 12);
    hourCaption_ = caption(u"NEW_UI_CLOUD_DEVICE_SCHEDULE_SHUTDOWN_HOUR_TEXT", captionRow_);
    minuteCaption_ = caption(u"NEW_UI_CLOUD_DEVICE_SCHEDULE_SHUTDOWN_MINUTE_TEXT", captionRow_);
    captions->addStretch();
    captions->addWidget(hourCaption_);
    captions->addWidget(minuteCaption_);
    captions->addStretch();
    main->addWidget(captionRow_);

    frame_ = new QWidget(this);
    // The frame is a plain QWidget without focus signals of its own, so its focus changes are
    // picked up in eventFilter.
    frame_->installEventFilter(this);
    frame_->setFocusPolicy(Qt::StrongFocus);
    frame_->setFixedHeight(100);
    frame_->setAttribute(Qt::WA_StyledBackground);
    frame_->setStyleSheet(kFrameNormalStyle);
    auto *fields = new QHBoxLayout(frame_);
    fields->setSpacing(16);
    fields->setContentsMargins(0, 2, 0, 2);
    fields->addStretch();

    hourInput_ = new VrelNumberInputWidget(frame_);
    // 24 itself is allowed, so with the minute limit of 59 the largest time is 24 * 60 + 59 = 1499
    // minutes.
    hourInput_->setMaxValue(24);
    connect(hourInput_, &VrelNumberInputWidget::focusChanged, this, &VrelTimeSettingWidget::hourInputFocus);
    connect(hourInput_, &VrelNumberInputWidget::valueChanged, this, &VrelTimeSettingWidget::timeValueChangedSlot);
    fields->addWidget(hourInput_);

    colon_ = new QLabel(frame_);
    colon_->setFixedSize(24, 40);
    colon_->setAlignment(Qt::AlignCenter);
    colon_->setStyleSheet(kColonStyle);
    colon_->setText(":");
    fields->addWidget(colon_, 0, Qt::AlignVCenter);

    minuteInput_ = new VrelNumberInputWidget(frame_);
    minuteInput_->setMaxValue(59);
    connect(minuteInput_, &VrelNumberInputWidget::focusChanged, this, &VrelTimeSettingWidget::minuteInputFocus);
    connect(minuteInput_, &VrelNumberInputWidget::valueChanged, this, &VrelTimeSettingWidget::timeValueChangedSlot);
    fields->addWidget(minuteInput_);
    fields->addStretch();
    main->addWidget(frame_);
}

VrelTimeSettingWidget::~VrelTimeSettingWidget() {
    // The frame is a child and is destroyed later, by the QWidget base; the filter is detached
    // while this object is still whole.
    if (frame_) {
        frame_->removeEventFilter(this);
    }
}

int32_t VrelTimeSettingWidget::timeValue() const {
    const int hours = hourInput_ ? hourInput_->value() : 0;
    const int minutes = minuteInput_ ? minuteInput_->value() : 0;
    return hours * 60 + minutes;
}

// 90 is split into 1 and 30. The hours pass through the field's wrapping: with the limit at 24,
// 1440 gives 24:00, but 1500 means hour 25 and ends up as 00:00.
void VrelTimeSettingWidget::setTimeValue(uint32_t minutes) {
    // Both fields first, then one report: listeners never see new hours with old minutes.
    hourInput_->store(static_cast<int>(minutes / 60));
    minuteInput_->store(static_cast<int>(minutes % 60));
    emit timeValueChanged(timeValue());
}

void VrelTimeSettingWidget::setHourMaxValue(int max) {
    // Takes effect with the next value stored; the one on display stays as it is.
    hourInput_->setMaxValue(max);
}

void VrelTimeSettingWidget::setMinuteMaxValue(int max) {
    minuteInput_->setMaxValue(max);
}

void VrelTimeSettingWidget::setHourText(const QString &text) {
    hourCaption_->setText(text);
}

void VrelTimeSettingWidget::setMinuteText(const QString &text) {
    minuteCaption_->setText(text);
}

void VrelTimeSettingWidget::focusHourInput() {
    hourInput_->setFocus();
}

void VrelTimeSettingWidget::hourInputFocus(bool isFocus) {
    hourFocused_ = isFocus;
    updateFrameStyle();
}

void VrelTimeSettingWidget::minuteInputFocus(bool isFocus) {
    minuteFocused_ = isFocus;
    updateFrameStyle();
}

// The argument is the new value of a single field, so it is dropped and the total is computed from
// both.
void VrelTimeSettingWidget::timeValueChangedSlot(int32_t) {
    emit timeValueChanged(timeValue());
}

// Moving from one field to the other runs this twice, once for the loss and once for the gain, and
// ends highlighted.
void VrelTimeSettingWidget::updateFrameStyle() {
    if (frame_) {
        frame_->setStyleSheet(isFrameHighlighted() ? kFrameFocusedStyle : kFrameNormalStyle);
    }
}

bool VrelTimeSettingWidget::eventFilter(QObject *watched, QEvent *event) {
    if (watched == frame_) {
        if (event->type() == QEvent::FocusIn) {
            frameFocused_ = true;
            updateFrameStyle();
            const QPoint cursor = QCursor::pos();
            const QRect frameRect(frame_->mapToGlobal(QPoint(0, 0)), frame_->size());
            const QRect minuteRect(minuteInput_->mapToGlobal(QPoint(0, 0)), minuteInput_->size());
            // A click on the frame beside the fields goes to the hour field. When the focus
            // arrives with the pointer outside the frame, or over the minute field, it stays on
            // the frame. Handing it on makes the frame lose focus at once, which clears
            // frameFocused_ through the branch below.
            if (frameRect.contains(cursor) && !minuteRect.contains(cursor)) {
                focusHourInput();
            }
        } else if (event->type() == QEvent::FocusOut) {
            frameFocused_ = false;
            updateFrameStyle();
        }
    }
    // The base filter returns false, so the frame still receives the events observed here.
    return QObject::eventFilter(watched, event);
}

} // namespace UiKit
