#pragma once

// A one-line toast card driven through static functions: at most one toast per
// anchor widget (the null anchor is a key of its own), placed against the
// anchor or the primary screen, closed after some seconds, deleted on close.
// Its action button closes it and then runs the caller's callback.
//
//   UiKit::ToastWidget::showToast(UiKit::ToastWidget::Info, tr("Copied"), QPoint(-1, 40), window, 3, true);
//   UiKit::ToastWidget::closeToast(window);
//
// GUI thread only; the registry takes no lock.

#include <functional>

#include <QHash>
#include <QPoint>
#include <QPointer>

#include "orvo_guest/uikit/newui/background_frame.h"

class QTimer;

namespace UiKit {

class ToastWidget : public BackgroundFrame {
    Q_OBJECT
public:
    enum ToastType { Plain = 0, Info = 1, Warning = 2, Critical = 3 };

    ToastWidget(int type, const QString &text, const QString &buttonText, const QPoint &offset, bool showClose,
                std::function<void()> onButton, QWidget *anchor, bool isWindow);
    ~ToastWidget() override;

    static void showToastEx(int type, const QString &text, const QString &buttonText, const QPoint &offset,
                            bool showClose, std::function<void()> onButton, QWidget *anchor, int seconds,
                            bool isWindow);
    static void showPlainToastEx(const QString &text, const QString &buttonText, const QPoint &offset, bool showClose,
                                 std::function<void()> onButton, QWidget *anchor, int seconds, bool isWindow);
    static void showToast(int type, const QString &text, const QPoint &offset, QWidget *anchor, int seconds,
                          bool isWindow);
    static void showToast(const QString &text, int offsetY, int type, int seconds, QWidget *anchor, bool isWindow,
                          int offsetX);
    static void closeToast(QWidget *anchor);
    static void updateToastPosition(QWidget *anchor);
    static void moveToAnchor(int offsetY, QWidget *anchor, bool isWindow, int offsetX);

    void updatePosition();
    void removeAndClose();
    void startCloseTimer(int seconds);
    int textWidth(const QString &text, int pixelSize) const;

    // The live toast of an anchor, or null.
    static ToastWidget *toastOf(QWidget *anchor);

    // One toast per anchor; an entry whose toast is gone counts as empty.
    static QHash<QWidget *, QPointer<ToastWidget>> toastRegistry;

private slots:
    void toastTimeout();

private:
    QTimer *closeTimer_ = nullptr;
    QWidget *anchor_;
    bool isWindow_;
    QPoint offset_;
};

} // namespace UiKit
