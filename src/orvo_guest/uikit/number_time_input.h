#pragma once

// Inputs for a time in hours and minutes. VrelNumberInputWidget is a 92x92
// field showing one two-digit value that changes with the digit keys, Up and
// Down and the mouse wheel, wrapping around at both ends of its range.
// VrelTimeSettingWidget puts an hour field (0 to 24) and a minute field (0 to
// 59) under two captions in a bordered frame whose bottom border turns blue
// while either has the focus, and reports the time in minutes.
//
//   auto *delay = new UiKit::VrelTimeSettingWidget(dialog);
//   delay->setTimeValue(90);                                  // 01:30
//   connect(delay, &UiKit::VrelTimeSettingWidget::timeValueChanged, dialog, &Dialog::onDelay);
//
// GUI thread only.

#include <cstdint>

#include <QWidget>

class QLabel;

namespace UiKit {

class VrelNumberInputWidget : public QWidget {
    Q_OBJECT
public:
    explicit VrelNumberInputWidget(QWidget *parent = nullptr);

    void setMaxValue(int max) { maxValue_ = max; }
    int maxValue() const { return maxValue_; }
    // Wraps into 0..max and always reports, also an unchanged value.
    void setValue(int v);
    int value() const { return value_; }
    int wrapValue(int v) const;
    void setFocusStyle(bool focused);
    QLabel *digitLabel() const { return digitLabel_; }

signals:
    void focusChanged(bool hasFocus);
    void valueChanged(int newValue);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // Shows and stores without reporting.
    void store(int v);
    friend class VrelTimeSettingWidget;

    QLabel *digitLabel_ = nullptr;
    int value_ = 0;
    int maxValue_ = 24;
    bool replaceNextDigit_ = false;
};

class VrelTimeSettingWidget : public QWidget {
    Q_OBJECT
public:
    explicit VrelTimeSettingWidget(QWidget *parent = nullptr);
    ~VrelTimeSettingWidget() override;

    int32_t timeValue() const;
    // Reports the new time once.
    void setTimeValue(uint32_t minutes);
    void setHourMaxValue(int max);
    void setMinuteMaxValue(int max);
    void setHourText(const QString &text);
    void setMinuteText(const QString &text);
    void focusHourInput();
    void updateFrameStyle();

    VrelNumberInputWidget *hourInput() const { return hourInput_; }
    VrelNumberInputWidget *minuteInput() const { return minuteInput_; }
    QWidget *frame() const { return frame_; }
    QLabel *hourCaption() const { return hourCaption_; }
    QLabel *minuteCaption() const { return minuteCaption_; }
    bool isFrameHighlighted() const { return hourFocused_ || minuteFocused_ || frameFocused_; }

signals:
    void timeValueChanged(int32_t value);

public slots:
    void hourInputFocus(bool isFocus);
    void minuteInputFocus(bool isFocus);
    void timeValueChangedSlot(int32_t value);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *captionRow_ = nullptr;
    QLabel *hourCaption_ = nullptr;
    QLabel *minuteCaption_ = nullptr;
    QWidget *frame_ = nullptr;
    VrelNumberInputWidget *hourInput_ = nullptr;
    QLabel *colon_ = nullptr;
    VrelNumberInputWidget *minuteInput_ = nullptr;
    bool hourFocused_ = false;
    bool minuteFocused_ = false;
    bool frameFocused_ = false;
};

} // namespace UiKit
