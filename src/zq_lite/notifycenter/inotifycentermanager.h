#pragma once

// What the rest of the program sees of the notification centre. GUI thread only.

#include <functional>

#include <QRect>

#include "zq_lite/notifycenter/notifyboxinfo.h"

namespace NotifyCenter {

class INotifyCenterManager {
public:
    virtual ~INotifyCenterManager() = default;
    virtual void showNotifyBox(const NotifyBoxInfo &info) = 0;
    virtual void setStop(bool stop) = 0;
    virtual void forceCloseAllWindow() = 0;
    virtual void closeNotifyBox(const NotifyBoxInfo &info) = 0;
    // Called with the controller's device id when the user presses the
    // disconnect button of a remote-assist notice.
    virtual void setDisconnectCallback(std::function<void(const QString &)> callback) = 0;
    // Where the notices stand on the desktop (the union of their windows), so
    // that another window of the same corner can keep clear of them; empty
    // when none is shown.
    virtual QRect noticeArea() { return QRect(); }
};

} // namespace NotifyCenter

#define INotifyCenterManager_iid "INotifyCenterManager"
Q_DECLARE_INTERFACE(NotifyCenter::INotifyCenterManager, INotifyCenterManager_iid)
