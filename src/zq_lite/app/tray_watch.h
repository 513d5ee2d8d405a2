#pragma once

// Whether the desktop offers a system tray, watched while the program runs:
// a tray can appear (a panel starts) or go away (it ends) at any time, and Qt
// tells nobody, so the answer is asked again at an interval.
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

    // Null restores QSystemTrayIcon::isSystemTrayAvailable.
    static void setProbeForTesting(std::function<bool()> probe);

signals:
    void availabilityChanged(bool available);

private:
    void poll();

    QTimer *timer_ = nullptr;
    bool known_ = false;
    bool available_ = false;
};
