#pragma once

// The notice record every sender hands to the notification centre. A value
// type: the manager keeps copies in its queue and the contents keep their own.
//
//   NotifyCenter::NotifyBoxInfo info;
//   info.notifyBoxType = NotifyCenter::kNotifyControlled;
//   info.notifyBoxSubType = NotifyCenter::kSubControlledConnected;
//   info.marjorName = controllerName;
//   NotifyCenter::NotifyBoxManager::instance()->showNotifyBox(info);

#include <QMetaType>
#include <QString>

namespace NotifyCenter {

// Content types; the value is also the stacking key (lower types sit lower).
enum NotifyBoxType {
    kNotifyCloseAllFiller = 1,
    kNotifyControlled = 2,
    kNotifyDragDropConfirm = 9,
    kNotifyDragDropOverlay = 10,
    kNotifyFileTransfer = 11,
};

enum NotifyBoxSubType {
    kSubControlledConnected = 2,
    kSubControlledDisconnected = 3,
    kSubFileTransferSend = 7,
    kSubFileTransferReceive = 8,
};

enum NotifyOperateType {
    kOperateShow = 0,
    kOperateClose = 1,
    kOperateCloseAll = 2,
};

struct NotifyBoxInfo {
    int operateType = 0;
    int notifyBoxType = 0;
    int notifyBoxSubType = 0;
    // The first text argument; the name keeps the senders' spelling.
    QString marjorName;
    QString minorName;
    bool success = false;
    QString extraString1;
    QString extraString2;
    int extraInt = 0;
    QString extraString3;
    QString extraString4;
    QString extraString5;
    bool extraFlag1 = false;
    bool extraFlag2 = false;
    QString extraString6;
    // A file-transfer notice may stand for several files of one result (a
    // folder that could not go, or a transfer too large to list file by
    // file); 0 counts as one.
    int fileCount = 0;
    // The first notice of a new transfer: it takes the place of the box of an
    // earlier transfer to the same device instead of adding to its counts,
    // and no other box is touched.
    bool newTransfer = false;
};

} // namespace NotifyCenter

Q_DECLARE_METATYPE(NotifyCenter::NotifyBoxInfo)
