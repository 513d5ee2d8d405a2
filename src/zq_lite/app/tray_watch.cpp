#include "zq_lite/app/tray_watch.h"

#include <QGuiApplication>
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
    // Asked once first: on X11 that also has Qt follow the tray from then on.
    isAvailable();
    // The platform's native interface is a QObject (its only base); its class
    // is declared in Qt's private platform headers, which are not installed.
    QObject *native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
    constexpr char kTrayChanged[] = "systemTrayWindowChanged(QScreen*)";
    if (!probe() && native && native->metaObject()->indexOfSignal(kTrayChanged) >= 0) {
        notified_ = true;
        connect(native, SIGNAL(systemTrayWindowChanged(QScreen *)), this, SLOT(poll()));
        LOG_INFO(LogModule::Global) << "system tray: changes are notified";
        return;
    }
    timer_->start(intervalMs);
}

bool TrayWatch::isPolling() const {
    return timer_->isActive();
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
