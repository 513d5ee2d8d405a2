#pragma once

// Whether the desktop offers a system tray, watched while the program runs:
// a tray can appear (a panel starts) or go away (it ends) at any time. On X11
// Qt follows the tray's selection owner and says when it changes, so the watch
// only listens; where Qt says nothing (other window systems, tests' probes)
// the answer is asked again at an interval.
//
//   auto *watch = new TrayWatch(this);
//   connect(watch, &TrayWatch::availabilityChanged, this, [](bool tray) { ... });
//   watch->start(2000);
//
// GUI thread only. Tests replace the question with setProbeForTesting.
#include <functional>

#include <QObject>

class QTimer;

class TrayWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultIntervalMs = 2000;

    explicit TrayWatch(QObject *parent = nullptr);

    // The answer now (asked at once, and remembered).
    bool isAvailable();
    void start(int intervalMs = kDefaultIntervalMs);
    // True when changes come from Qt's notice, false when they are polled.
    bool isNotified() const { return notified_; }
    bool isPolling() const;

    // Null restores QSystemTrayIcon::isSystemTrayAvailable.
    static void setProbeForTesting(std::function<bool()> probe);

signals:
    void availabilityChanged(bool available);

private slots:
    void poll();

private:
    QTimer *timer_ = nullptr;
    bool known_ = false;
    bool available_ = false;
    bool notified_ = false;
};
