#pragma once

// A toast card the caller creates and owns: it places itself while it is
// built, hides (is not deleted) when it closes, reports its action button with
// sendBtnClicked, and follows its anchor when the caller connects the anchor's
// movement to onParentMoved.
//
//   auto *toast = new UiKit::ToastWidget2(UiKit::ToastWidget::Warning, tr("Offline"), tr("Retry"),
//                                         QPoint(-1, 20), true, true, window);
//   connect(toast, &UiKit::ToastWidget2::sendBtnClicked, model, &Model::retry);
//   toast->showToast(5);
//
// GUI thread only.

#include <QPoint>

#include "orvo_guest/uikit/newui/background_frame.h"

class QTimer;

namespace UiKit {

class ToastWidget2 : public BackgroundFrame {
    Q_OBJECT
public:
    ToastWidget2(int type, const QString &text, const QString &buttonText, const QPoint &offset, bool showClose,
                 bool isWindow, QWidget *anchor);
    ~ToastWidget2() override;

    void showToast(int seconds);
    void closeToast();
    void startCloseTimer(int seconds);
    void moveToAnchor(int offsetY, QWidget *anchor, bool isWindow, int offsetX);
    int textWidth(const QString &text, int pixelSize) const;
    QPoint offset() const { return offset_; }

signals:
    void sendBtnClicked();

public slots:
    void toastTimeout();
    void onParentMoved();

private:
    QTimer *closeTimer_ = nullptr;
    QWidget *anchor_;
    bool isWindow_;
    QPoint offset_;
};

} // namespace UiKit
