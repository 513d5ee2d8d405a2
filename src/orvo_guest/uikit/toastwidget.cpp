/*
 * The static show functions all end in showToastEx, which retires the anchor's previous toast,
 * builds a card, stores it in toastRegistry and then positions, shows and times it. Placement
 * comes after registration because moveToAnchor finds the toast through the registry, not through
 * an argument. Later calls for the same anchor reach the toast by that same lookup. A toast leaves
 * the screen through removeAndClose, which also drops its entry, or through a plain close() from
 * its buttons, which leaves an entry that turns null once the widget is deleted.
 */
#include "orvo_guest/uikit/toastwidget.h"

#include <algorithm>
#include <limits>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "base/log/log.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/toastcard.h"

namespace UiKit {

// Keys are plain pointers used for lookup only. The QPointer values turn null by themselves when a
// toast is deleted, so a leftover entry never yields a dangling toast.
QHash<QWidget *, QPointer<ToastWidget>> ToastWidget::toastRegistry;

ToastWidget::ToastWidget(int type, const QString &text, const QString &buttonText, const QPoint &offset, bool showClose,
                         std::function<void()> onButton, QWidget *anchor, bool isWindow)
    : BackgroundFrame(anchor, isWindow), anchor_(anchor), isWindow_(isWindow), offset_(offset) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint);
    const ToastCard card = buildToastCard(this, type, text, buttonText, showClose, 0);
    if (card.button) {
        // Closing first is fine although the toast deletes itself on close: the deletion is
        // deferred to the event loop, so the lambda and its captured callback live until onButton
        // returns. By then the old card is hidden, and the callback may show another toast for the
        // same anchor.
        connect(card.button, &QPushButton::clicked, this, [this, onButton] {
            close();
            if (onButton) {
                onButton();
            }
        });
    }
    if (card.close) {
        connect(card.close, &SvgPushButton::btnClicked, this, &QWidget::close);
    }
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
}

ToastWidget::~ToastWidget() {
    if (closeTimer_ && closeTimer_->isActive()) {
        closeTimer_->stop();
    }
}

ToastWidget *ToastWidget::toastOf(QWidget *anchor) {
    // constFind adds no entry for an unknown anchor, unlike the operator[] used further down.
    const auto it = toastRegistry.constFind(anchor);
    return it == toastRegistry.constEnd() ? nullptr : it.value().data();
}

void ToastWidget::showToastEx(int type, const QString &text, const QString &buttonText, const QPoint &offset,
                              bool showClose, std::function<void()> onButton, QWidget *anchor, int seconds,
                              bool isWindow) {
    const auto it = toastRegistry.constFind(anchor);
    if (it != toastRegistry.constEnd()) {
        LOG_INFO(LogModule::Global) << "find parent";
        if (ToastWidget *old = it.value().data()) {
            // The old toast must go before the new one is registered. removeAndClose erases by
            // anchor, so run later it would drop the new toast's entry.
            old->removeAndClose();
        } else {
            LOG_INFO(LogModule::Global) << "pToast is null";
        }
    }
    auto *toast = new ToastWidget(type, text, buttonText, offset, showClose, std::move(onButton), anchor, isWindow);
    toastRegistry[anchor] = toast;
    moveToAnchor(offset.y(), anchor, isWindow, offset.x());
    toast->show();
    toast->raise();
    // A negative count starts no timer and the toast stays until something closes it. Zero does
    // start one, which fires on the next pass of the event loop.
    if (seconds >= 0) {
        toast->startCloseTimer(seconds);
    }
}

void ToastWidget::showPlainToastEx(const QString &text, const QString &buttonText, const QPoint &offset, bool showClose,
                                   std::function<void()> onButton, QWidget *anchor, int seconds, bool isWindow) {
    showToastEx(Plain, text, buttonText, offset, showClose, std::move(onButton), anchor, seconds, isWindow);
}

void ToastWidget::showToast(int type, const QString &text, const QPoint &offset, QWidget *anchor, int seconds,
                            bool isWindow) {
    showToastEx(
        type, text, QString(), offset, false, [] {}, anchor, seconds, isWindow);
}

void ToastWidget::showToast(const QString &text, int offsetY, int type, int seconds, QWidget *anchor, bool isWindow,
                            int offsetX) {
    showToast(type, text, QPoint(offsetX, offsetY), anchor, seconds, isWindow);
}

void ToastWidget::closeToast(QWidget *anchor) {
    // operator[] inserts a null entry for an unknown anchor, which the other functions treat as no
    // toast. An anchor without a live toast falls back to the one registered under the null
    // anchor, so this call can close a toast that was shown without an anchor.
    ToastWidget *toast = toastRegistry[anchor].data();
    if (!toast) {
        toast = toastRegistry[nullptr].data();
    }
    if (toast) {
        toast->removeAndClose();
    }
}

void ToastWidget::updateToastPosition(QWidget *anchor) {
    if (ToastWidget *toast = toastRegistry[anchor].data()) {
        toast->updatePosition();
    }
}

// An offset of -1 centres that axis; other values count from the anchor's top left corner, or from
// 0 without an anchor. With an anchor at global x 100 and width 800 and a toast 200 wide, -1 gives
// 100 + (800 - 200) / 2 = 400. The window flag is ignored: the constructor makes each toast a
// top-level window, so global coordinates fit both cases.
void ToastWidget::moveToAnchor(int offsetY, QWidget *anchor, bool, int offsetX) {
    ToastWidget *toast = toastRegistry[anchor].data();
    if (!toast) {
        return;
    }
    int x = 0;
    int y = 0;
    if (anchor) {
        const QPoint g = anchor->mapToGlobal(QPoint(0, 0));
        x = offsetX == -1 ? g.x() + (anchor->width() - toast->width()) / 2 : g.x() + offsetX;
        y = offsetY == -1 ? g.y() + (anchor->height() - toast->height()) / 2 : g.y() + offsetY;
    } else {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QRect full = screen ? screen->geometry() : QRect();
        x = offsetX == -1 ? (full.width() - toast->width()) / 2 : offsetX;
        y = offsetY == -1 ? (full.height() - toast->height()) / 2 : offsetY;
    }
    toast->move(x, y);
}

void ToastWidget::updatePosition() {
    // offset_ still holds the caller's raw values, so an axis given as -1 is centred again for the
    // anchor's current size.
    moveToAnchor(offset_.y(), anchor_, isWindow_, offset_.x());
}

// The entry goes before close() because deletion is deferred: until it happens, toastOf would
// still return the closing toast.
void ToastWidget::removeAndClose() {
    const auto it = toastRegistry.find(anchor_);
    if (it != toastRegistry.end()) {
        toastRegistry.erase(it);
    }
    close();
}

// The timer is created on first use and restarted on later calls, so a new count replaces the old
// one. With a 32-bit int the cap is 2147483 seconds, giving an interval of 2147483000 ms.
void ToastWidget::startCloseTimer(int seconds) {
    if (!closeTimer_) {
        closeTimer_ = new QTimer(this);
        connect(closeTimer_, &QTimer::timeout, this, &ToastWidget::toastTimeout);
    } else if (closeTimer_->isActive()) {
        closeTimer_->stop();
    }
    // A huge count must not wrap into a short or negative interval.
    closeTimer_->start(std::min(seconds, std::numeric_limits<int>::max() / 1000) * 1000);
}

void ToastWidget::toastTimeout() {
    // The timer repeats by default; stopping it here makes it fire once.
    closeTimer_->stop();
    removeAndClose();
}

int ToastWidget::textWidth(const QString &text, int pixelSize) const {
    return toastTextWidth(text, pixelSize);
}

} // namespace UiKit
