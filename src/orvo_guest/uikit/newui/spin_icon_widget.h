#pragma once

// Pictures that turn about their centre: RotateIconWidget turns once on
// request (a short wind-back, a pause, one full turn), SpinIconWidget with an endless
// property animation (the loading spinner of the message boxes), SpinIconLabel
// with a timer that adds a fixed angle per tick (the loading toasts).
//
//   auto *spin = new UiKit::SpinIconWidget(loadingArea);
//   spin->loadSvgImage(QSize(24, 24), "devicelist/offline_loading", true);
//
// GUI thread only; animations and timers are children of their widget.

#include <QLabel>
#include <QPixmap>
#include <QWidget>

class QAbstractAnimation;
class QPropertyAnimation;
class QTimer;

namespace UiKit {

class RotateIconWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double rotation READ rotation WRITE setRotation)
public:
    explicit RotateIconWidget(QWidget *parent = nullptr);
    ~RotateIconWidget() override;

    double rotation() const { return rotation_; }
    void setRotation(double angle);
    void loadSvgImage(const QSize &size, const QString &name);
    // Built once with the angle of the first call; later calls replay it.
    void startRotation();
    QAbstractAnimation *animation() const { return animation_; }
    const QPixmap &pixmap() const { return pixmap_; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QAbstractAnimation *animation_ = nullptr;
    QPixmap pixmap_;
    double rotation_ = 0;
};

class SpinIconWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double rotation READ rotation WRITE setRotation)
public:
    explicit SpinIconWidget(QWidget *parent = nullptr);
    SpinIconWidget(const QSize &size, QWidget *parent);
    ~SpinIconWidget() override;

    double rotation() const { return rotation_; }
    void setRotation(double angle);
    QPropertyAnimation *createSpinAnimation();
    void loadPngImage(const QSize &size, const QString &name, const QSize &imageSize, bool start);
    void loadPngImage(const QString &name, bool start);
    void loadSvgImage(const QSize &size, const QString &name, bool start);
    void loadSvgImage(const QString &name, bool start);
    void startSpin();
    void resumeSpin();
    void stopSpin();
    QPropertyAnimation *animation() const { return animation_; }
    const QPixmap &pixmap() const { return pixmap_; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    void replaceAnimation(bool start);

    QPropertyAnimation *animation_ = nullptr;
    QPixmap pixmap_;
    double rotation_ = 0;
};

class SpinIconLabel : public QLabel {
    Q_OBJECT
public:
    explicit SpinIconLabel(QWidget *parent = nullptr);
    ~SpinIconLabel() override;

    // The name carries its extension ("loading_toast.svg").
    void setImage(const QSize &size, const QString &name);
    void setStep(double degrees) { step_ = degrees; }
    void start(int intervalMs);
    void stop();
    double angle() const { return angle_; }
    bool isSpinning() const;

private slots:
    void onTimer();

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QTimer *timer_ = nullptr;
    QPixmap pixmap_;
    double step_ = 20.0;
    double angle_ = 0;
};

} // namespace UiKit
