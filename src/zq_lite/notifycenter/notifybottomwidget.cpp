/*
 * Provides the button row under a notice, built once by initUi() from a list of texts. The first
 * button emits sigOkBtnClicked, the second sigCancelBtnClicked. An optional timer counts down in
 * the second button's text and emits the cancel signal itself when it runs out; a click on that
 * button stops the timer first, so the signal is not sent again by a later tick.
 */
#include "zq_lite/notifycenter/notifybottomwidget.h"

#include <QPushButton>
#include <QTimer>

#include "base/log/log.h"

namespace NotifyCenter {

namespace {

const char *const kButtonStyle =
    "QPushButton{color:rgba(0, 0, 0, 230); background-color:rgba(255, 255, 255, 245); border: 1px solid rgba(0, 0, "
    "0, 20); border-bottom: 1px solid rgba(0, 0, 0, 56); border-radius:4px; font: 14px \"Microsoft YaHei UI\";}"
    "QPushButton:focus{outline: none;}"
    "QPushButton:hover{color:rgba(0, 0, 0, 230); background-color:rgba(218, 218, 218, 230); border: 1px solid "
    "rgba(0, 0, 0, 20); border-bottom: 1px solid rgba(0, 0, 0, 77);}"
    "QPushButton:pressed{color:rgba(0, 0, 0, 179); background-color:rgba(218, 218, 218, 77); border: 1px solid "
    "rgba(0, 0, 0, 26);}";

} // namespace

NotifyBottomWidget::NotifyBottomWidget(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

NotifyBottomWidget::~NotifyBottomWidget() {
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
    }
}

void NotifyBottomWidget::initUi(const QStringList &btnTextList, bool countdown, int seconds) {
    // A row with buttons is not built twice. After an empty list first_ is still null, so a later
    // call can still add buttons.
    if (first_) {
        return;
    }
    if (btnTextList.isEmpty()) {
        LOG_INFO(LogModule::Global) << "btnTextList is empty";
        setFixedSize(364, 20);
        return;
    }
    setFixedSize(364, 65);
    first_ = new QPushButton(btnTextList.at(0), this);
    first_->setObjectName(QStringLiteral("firstButton"));
    first_->setFocusPolicy(Qt::NoFocus);
    first_->setStyleSheet(QString::fromUtf8(kButtonStyle));
    // A single button spans 16 to 346 px. Two buttons take 160 px each, at 16 and at 186, and end
    // at the same right edge.
    first_->setGeometry(16, 22, btnTextList.size() == 1 ? 330 : 160, 30);
    connect(first_, &QPushButton::clicked, this, &NotifyBottomWidget::sigOkBtnClicked);
    // The countdown lives on the second button, so with one text the countdown arguments are
    // ignored.
    if (btnTextList.size() < 2) {
        return;
    }
    second_ = new QPushButton(btnTextList.at(1), this);
    second_->setObjectName(QStringLiteral("secondButton"));
    second_->setFocusPolicy(Qt::NoFocus);
    second_->setStyleSheet(QString::fromUtf8(kButtonStyle));
    second_->setGeometry(186, 22, 160, 30);
    connect(second_, &QPushButton::clicked, this, &NotifyBottomWidget::onCancelBtnClicked);
    if (countdown) {
        seconds_ = seconds;
        // The text needs a %1 for the seconds; it is kept unfilled so that each tick can fill it
        // anew.
        countdownTemplate_ = btnTextList.at(1);
        second_->setText(countdownTemplate_.arg(seconds_, 0, 10, QLatin1Char(' ')));
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &NotifyBottomWidget::onTimerTimeOut);
        // The interval is read here, so changing it later does not affect a running countdown.
        timer_->start(countdownIntervalMs_);
    }
}

void NotifyBottomWidget::onTimerTimeOut() {
    --seconds_;
    // Zero is still shown for one interval: starting from 3, the ticks show 2, 1 and 0, and the
    // fourth emits the cancel signal.
    if (seconds_ < 0) {
        if (timer_) {
            timer_->stop();
        }
        emit sigCancelBtnClicked();
        return;
    }
    if (second_) {
        second_->setText(countdownTemplate_.arg(seconds_, 0, 10, QLatin1Char(' ')));
        second_->repaint();
    }
}

void NotifyBottomWidget::onCancelBtnClicked() {
    if (timer_) {
        timer_->stop();
    }
    emit sigCancelBtnClicked();
}

} // namespace NotifyCenter
