#include "zq_lite/app/tray_watch.h"

#include <QSystemTrayIcon>
#include <QTimer>

#include "base/log/log.h"

namespace {

std::function<bool()> &probe() {
    static std::function<bool()> p;
    return p;
}

bool ask() {
    return probe() ? probe()() : QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace

TrayWatch::TrayWatch(QObject *parent) : QObject(parent), timer_(new QTimer(this)) {
    connect(timer_, &QTimer::timeout, this, &TrayWatch::poll);
}

bool TrayWatch::isAvailable() {
    if (!known_) {
        known_ = true;
        available_ = ask();
        LOG_INFO(LogModule::Global) << "system tray " << (available_ ? "available" : "not available");
    }
    return available_;
}

void TrayWatch::start(int intervalMs) {
    isAvailable();
    timer_->start(intervalMs);
}

void TrayWatch::poll() {
    const bool now = ask();
    if (known_ && now == available_) {
        return;
    }
    known_ = true;
    available_ = now;
    LOG_INFO(LogModule::Global) << "system tray " << (now ? "appeared" : "went away");
    emit availabilityChanged(now);
}

void TrayWatch::setProbeForTesting(std::function<bool()> p) {
    probe() = std::move(p);
}
