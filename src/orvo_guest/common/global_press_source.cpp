/*
 * Watches the whole application through an event filter on the application object and passes mouse
 * presses to a list of consumers. install hooks up the filter and the activation signal, uninstall
 * undoes both, and installed_ keeps either from running twice in a row. The filter and the
 * activation slot both end in reportPress, which does the delivery. Consumers are plain pointers
 * that are not owned here, so each must unregister before it is destroyed.
 */
#include "orvo_guest/common/global_press_source.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

#include "base/log/log.h"

namespace Common {

const QPoint GlobalPressSource::kOutsidePoint(-100000, -100000);

GlobalPressSource::GlobalPressSource(QObject *parent) : QObject(parent) {}

GlobalPressSource::~GlobalPressSource() {
    uninstall();
}

void GlobalPressSource::install() {
    // Without an application object installed_ stays false, so a later call can still succeed.
    if (installed_ || QCoreApplication::instance() == nullptr) {
        return;
    }
    QCoreApplication::instance()->installEventFilter(this);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &GlobalPressSource::onApplicationStateChanged,
                Qt::UniqueConnection);
    }
    installed_ = true;
}

void GlobalPressSource::uninstall() {
    if (!installed_) {
        return;
    }
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
        disconnect(QCoreApplication::instance(), nullptr, this, nullptr);
    }
    installed_ = false;
}

void GlobalPressSource::registerConsumer(IRegisterConsumer *consumer) {
    if (consumer && !consumers_.contains(consumer)) {
        consumers_.append(consumer);
    }
}

void GlobalPressSource::unregisterConsumer(IRegisterConsumer *consumer) {
    consumers_.removeAll(consumer);
}

void GlobalPressSource::start() {
    install();
}

void GlobalPressSource::reportPress(const QPoint &globalPos) {
    // A consumer may close (and unregister) itself while handling the press.
    const QList<IRegisterConsumer *> targets = consumers_;
    for (IRegisterConsumer *consumer : targets) {
        // The copy may still hold a consumer that an earlier one removed during this round; asking
        // the live list avoids calling a pointer that may be gone.
        if (!consumers_.contains(consumer)) {
            continue;
        }
        // Each consumer gets its own copy, so one that writes through the pointer does not change
        // what the next one sees.
        QPoint pos = globalPos;
        try {
            consumer->onEvent(1, &pos);
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Global) << "press consumer failed: " << e.what();
        }
    }
}

bool GlobalPressSource::eventFilter(QObject *watched, QEvent *event) {
    // Every press reaches the window first; widgets below would report it again.
    if (event->type() == QEvent::MouseButtonPress && qobject_cast<QWindow *>(watched)) {
        reportPress(static_cast<QMouseEvent *>(event)->globalPos());
    }
    // The press is only observed: the base filter returns false, so the event goes on to its
    // window.
    return QObject::eventFilter(watched, event);
}

void GlobalPressSource::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) {
        reportPress(kOutsidePoint);
    }
}

} // namespace Common
