#pragma once

// Base of every widget a notification frame hosts: a close request signal and
// the hooks the manager uses to find and update a box by its notice.

#include <QWidget>

#include "zq_lite/notifycenter/notifyboxinfo.h"

namespace NotifyCenter {

class NotifyContentBase : public QWidget {
    Q_OBJECT
public:
    explicit NotifyContentBase(QWidget *parent = nullptr);

    // Whether `info` names the notice this content shows.
    virtual bool isSameNotify(const NotifyBoxInfo &info);
    virtual void updateNotifyInfo(const NotifyBoxInfo &info);

signals:
    void sigCloseWindow();

protected slots:
    void closeWindow();
};

} // namespace NotifyCenter
