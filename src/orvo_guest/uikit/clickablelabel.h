#pragma once

// A text label that reports clicks and can count down (a "resend in N"
// caption): while counting it shows the remaining seconds, is greyed and does
// not report clicks; at the end it shows the finished text.
//
//   label->startCountDown(60, tr("Resend in"), tr("Resend"));
//
// GUI thread only.

#include <QLabel>

class QTimer;

namespace UiKit {

class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableLabel(QWidget *parent = nullptr);
    ~ClickableLabel() override;

    void startCountDown(int seconds, const QString &prefix, const QString &finishedText);
    bool isCountingDown() const;
    void setClickable(bool clickable);
    bool isClickable() const { return clickable_; }

    // The one-second timer (null before the first countdown), for driving ticks.
    QTimer *countDownTimer() const { return countDownTimer_; }

signals:
    void clicked();
    void countDownFinished();

protected:
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    void onTick();

    QTimer *countDownTimer_ = nullptr;
    int remainingSeconds_ = 0;
    bool clickable_ = false;
    QString prefix_;
    QString finishedText_;
};

} // namespace UiKit
