/*
 * Stacks three widgets into one remote-assist notice and keeps the notice it was built from. That
 * copy serves later comparisons and supplies the id sent with the disconnect signal, which is
 * emitted before the close signal.
 */
#pragma once

// The remote-assist notice: "connected" with a disconnect button, or
// "disconnected" without buttons. Content of type-2 frames.

#include "zq_lite/notifycenter/notifycontentbase.h"

class QVBoxLayout;

namespace NotifyCenter {

class NotifyTitleWidget;
class NotifyMiddleWidget;
class NotifyBottomWidget;

class ControlledMessageBox : public NotifyContentBase {
    Q_OBJECT
public:
    ControlledMessageBox(const NotifyBoxInfo &info, QWidget *parent = nullptr);

    bool isSameNotify(const NotifyBoxInfo &info) override;

    NotifyTitleWidget *titleWidget() const { return title_; }
    NotifyMiddleWidget *middleWidget() const { return middle_; }
    NotifyBottomWidget *bottomWidget() const { return bottom_; }

signals:
    // Carries minorName of the stored notice; NotifyBoxFrame forwards it through its own signal of
    // the same name.
    void sigDisconnectRequested(const QString &controllerDeviceId);

private slots:
    void onDisconnectBtnClicked();
    void onCloseWindowClicked();

private:
    QVBoxLayout *layout_ = nullptr;
    NotifyTitleWidget *title_ = nullptr;
    NotifyMiddleWidget *middle_ = nullptr;
    NotifyBottomWidget *bottom_ = nullptr;
    NotifyBoxInfo info_;
};

} // namespace NotifyCenter
