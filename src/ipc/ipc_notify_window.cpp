/*
 * Carries messages from any thread to the window's own thread through Qt's event queue.
 * postMessage wraps each one in an event the queue then owns; customEvent unwraps it and runs the
 * procedure. destroy drops what is still queued and may be called from inside that procedure.
 */
#include "ipc/ipc_notify_window.h"

#include <exception>

#include <QCoreApplication>
#include <QEvent>

#include "base/log/log_statement.h"
#include "base/tsan_annotations.h"

namespace {

QEvent::Type notifyEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class IpcMessageEvent : public QEvent {
public:
    IpcMessageEvent(uint32_t msg, void *wParam, intptr_t lParam, std::string data)
        : QEvent(notifyEventType()), msg(msg), wParam(wParam), lParam(lParam), data(std::move(data)) {}
    // Dropped undelivered on whichever thread removes it.
    ~IpcMessageEvent() override { QUILLON_TSAN_ACQUIRE(this); }
    uint32_t msg;
    void *wParam;
    intptr_t lParam;
    std::string data;
};

} // namespace

IpcNotifyWindow::IpcNotifyWindow(Procedure procedure) : procedure_(std::move(procedure)) {}

IpcNotifyWindow::~IpcNotifyWindow() = default;

void IpcNotifyWindow::postMessage(uint32_t msg, void *wParam, intptr_t lParam, std::string data) {
    auto *event = new IpcMessageEvent(msg, wParam, lParam, std::move(data));
    // Must come before postEvent: once posted, the event may already be handled and deleted on the
    // other thread.
    QUILLON_TSAN_RELEASE(event);
    QCoreApplication::postEvent(this, event);
}

void IpcNotifyWindow::destroy(IpcNotifyWindow *window) {
    if (!window) {
        return;
    }
    window->closed_ = true;
    QCoreApplication::removePostedEvents(window, notifyEventType());
    // When the procedure destroys its own window, dispatching_ is 1 and customEvent still has to
    // decrement it, so deletion waits for the event loop.
    if (window->dispatching_ > 0) {
        window->deleteLater();
    } else {
        delete window;
    }
}

void IpcNotifyWindow::customEvent(QEvent *event) {
    QUILLON_TSAN_ACQUIRE(event);
    if (event->type() != notifyEventType() || closed_) {
        return;
    }
    auto *message = static_cast<IpcMessageEvent *>(event);
    ++dispatching_;
    // Qt does not support exceptions leaving an event handler; catching here also keeps
    // dispatching_ balanced.
    try {
        procedure_(message->msg, message->wParam, message->lParam, message->data);
    } catch (const std::exception &e) {
        logPrintfCritical("IpcNotifyWindow: exception in message %u: %s", message->msg, e.what());
    } catch (...) {
        logPrintfCritical("IpcNotifyWindow: unknown exception in message %u", message->msg);
    }
    --dispatching_;
}
