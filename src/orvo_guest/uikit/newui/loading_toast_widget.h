#pragma once

// A translucent overlay with a centred loading card (spinning icon and the
// "connecting" text). It gives up after 15 seconds and tells its owner with
// sendTimerOut, once; the owner decides whether to close it.
//
//   auto *loading = new UiKit::LoadingToastWidget(window->size(), window);
//   connect(loading, &UiKit::LoadingToastWidget::sendTimerOut, loading, &QWidget::close);

#include <QPixmap>
#include <QWidget>

class QLabel;
class QTimer;

namespace UiKit {

class SpinIconLabel;

class LoadingToastWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 15000;

    // The time-out is a parameter so tests need not wait for it.
    explicit LoadingToastWidget(const QSize &size, QWidget *parent = nullptr, int timeoutMs = kTimeoutMs);
    ~LoadingToastWidget() override;

    int cardWidth() const { return cardWidth_; }
    QLabel *textLabel() const { return label_; }
    SpinIconLabel *spinIcon() const { return spin_; }

signals:
    void sendTimerOut();

private slots:
    void onTimer();

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QPixmap cardPixmap_;
    QTimer *timer_ = nullptr;
    QSize toastSize_;
    int cardWidth_ = 0;
    QLabel *label_ = nullptr;
    SpinIconLabel *spin_ = nullptr;
};

} // namespace UiKit
