#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QTimer>

#include "orvo_guest/common/help.h"

namespace UiKit {

namespace {
void paintTurned(QWidget *widget, const QPixmap &pixmap, double angle) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.translate(widget->width() * 0.5, widget->height() * 0.5);
    painter.rotate(angle);
    painter.drawPixmap(QRect(static_cast<int>(-widget->width() * 0.5), static_cast<int>(-widget->height() * 0.5),
                             widget->width(), widget->height()),
                       pixmap);
}
} // namespace

RotateIconWidget::RotateIconWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

RotateIconWidget::~RotateIconWidget() {
    if (animation_ != nullptr) {
        animation_->stop();
        animation_->deleteLater();
    }
}

void RotateIconWidget::setRotation(double angle) {
    rotation_ = angle;
    update();
}

void RotateIconWidget::loadSvgImage(const QSize &size, const QString &name) {
    setFixedSize(size);
    pixmap_ = Common::renderSvgForWidget(this, this->size(), kImagePrefix + name + ".svg");
}

void RotateIconWidget::startRotation() {
    if (animation_ != nullptr) {
        if (animation_->state() != QAbstractAnimation::Running) {
            animation_->start(QAbstractAnimation::KeepWhenStopped);
        }
        return;
    }
    const double r = rotation_;
    auto *group = new QSequentialAnimationGroup(this);
    animation_ = group;
    auto *windBack = new QPropertyAnimation(this, "rotation", this);
    windBack->setDuration(80);
    windBack->setStartValue(r);
    windBack->setEndValue(r - 30);
    windBack->setEasingCurve(QEasingCurve::Linear);
    group->addAnimation(windBack);
    group->addPause(50);
    auto *turn = new QPropertyAnimation(this, "rotation", this);
    turn->setDuration(300);
    turn->setStartValue(r);
    turn->setEndValue(r + 360);
    turn->setEasingCurve(QEasingCurve::Linear);
    group->addAnimation(turn);
    group->start(QAbstractAnimation::KeepWhenStopped);
}

void RotateIconWidget::paintEvent(QPaintEvent *) {
    paintTurned(this, pixmap_, rotation_);
}

SpinIconWidget::SpinIconWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

SpinIconWidget::SpinIconWidget(const QSize &size, QWidget *parent) : SpinIconWidget(parent) {
    setFixedSize(size);
}

SpinIconWidget::~SpinIconWidget() {
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
    }
}

void SpinIconWidget::setRotation(double angle) {
    rotation_ = angle;
    update();
}

QPropertyAnimation *SpinIconWidget::createSpinAnimation() {
    auto *animation = new QPropertyAnimation(this, "rotation", this);
    animation->setDuration(700);
    animation->setStartValue(rotation_);
    animation->setEndValue(rotation_ + 360);
    animation->setEasingCurve(QEasingCurve::Linear);
    animation->setLoopCount(-1);
    return animation;
}

void SpinIconWidget::replaceAnimation(bool start) {
    // A new image brings a new animation; the old one must not keep turning.
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
    }
    animation_ = createSpinAnimation();
    if (start) {
        animation_->start(QAbstractAnimation::KeepWhenStopped);
    }
}

void SpinIconWidget::loadPngImage(const QSize &size, const QString &name, const QSize &imageSize, bool start) {
    setFixedSize(size);
    pixmap_ = QPixmap(kImagePrefix + name + ".png").scaled(imageSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    replaceAnimation(start);
}

void SpinIconWidget::loadPngImage(const QString &name, bool start) {
    pixmap_ = QPixmap(kImagePrefix + name + ".png")
                  .scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    replaceAnimation(start);
}

void SpinIconWidget::loadSvgImage(const QSize &size, const QString &name, bool start) {
    setFixedSize(size);
    loadSvgImage(name, start);
}

void SpinIconWidget::loadSvgImage(const QString &name, bool start) {
    pixmap_ = Common::renderSvgForWidget(this, size(), kImagePrefix + name + ".svg");
    replaceAnimation(start);
}

void SpinIconWidget::startSpin() {
    if (animation_ && animation_->state() == QAbstractAnimation::Stopped) {
        animation_->start(QAbstractAnimation::KeepWhenStopped);
    }
}

void SpinIconWidget::resumeSpin() {
    startSpin();
}

void SpinIconWidget::stopSpin() {
    if (animation_ && animation_->state() == QAbstractAnimation::Running) {
        animation_->stop();
    }
}

void SpinIconWidget::paintEvent(QPaintEvent *) {
    paintTurned(this, pixmap_, rotation_);
}

SpinIconLabel::SpinIconLabel(QWidget *parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

SpinIconLabel::~SpinIconLabel() {
    stop();
}

void SpinIconLabel::setImage(const QSize &size, const QString &name) {
    setFixedSize(size);
    pixmap_ = Common::renderSvgForWidget(this, size, kImagePrefix + name);
}

void SpinIconLabel::start(int intervalMs) {
    if (!timer_) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &SpinIconLabel::onTimer);
    }
    if (timer_->isActive()) {
        timer_->stop();
    }
    timer_->start(intervalMs);
}

void SpinIconLabel::stop() {
    if (timer_ && timer_->isActive()) {
        timer_->stop();
    }
}

bool SpinIconLabel::isSpinning() const {
    return timer_ && timer_->isActive();
}

void SpinIconLabel::onTimer() {
    angle_ += step_;
    if (angle_ < 0) {
        angle_ = 0;
    }
    update();
}

void SpinIconLabel::paintEvent(QPaintEvent *) {
    paintTurned(this, pixmap_, angle_);
}

} // namespace UiKit
