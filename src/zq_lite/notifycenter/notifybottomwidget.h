#pragma once

// The button row of a notice: one or two buttons, optionally with a countdown
// on the second that presses it when it runs out.

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QPushButton;
class QTimer;

namespace NotifyCenter {

class NotifyBottomWidget : public QWidget {
    Q_OBJECT
public:
    explicit NotifyBottomWidget(QWidget *parent = nullptr);
    ~NotifyBottomWidget() override;

    // The countdown ticks this often (1000 ms); tests shorten it before initUi.
    void setCountdownInterval(int ms) { countdownIntervalMs_ = ms; }

    void initUi(const QStringList &btnTextList, bool countdown, int seconds);

    QPushButton *firstButton() const { return first_; }
    QPushButton *secondButton() const { return second_; }

signals:
    void sigCloseWindow();
    void sigOkBtnClicked();
    void sigCancelBtnClicked();

private slots:
    void onCancelBtnClicked();
    void onTimerTimeOut();

private:
    QPushButton *first_ = nullptr;
    QPushButton *second_ = nullptr;
    QString countdownTemplate_;
    QPointer<QTimer> timer_;
    int seconds_ = 59;
    int countdownIntervalMs_ = 1000;
};

} // namespace NotifyCenter
