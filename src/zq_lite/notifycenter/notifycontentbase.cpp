/*
 * Default behaviour for hosted contents: focus is refused, no notice matches, updates are ignored,
 * and a close is only requested by signal.
 */
#include "zq_lite/notifycenter/notifycontentbase.h"

namespace NotifyCenter {

NotifyContentBase::NotifyContentBase(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

bool NotifyContentBase::isSameNotify(const NotifyBoxInfo &) {
    return false;
}

void NotifyContentBase::updateNotifyInfo(const NotifyBoxInfo &) {}

void NotifyContentBase::closeWindow() {
    emit sigCloseWindow();
}

} // namespace NotifyCenter
