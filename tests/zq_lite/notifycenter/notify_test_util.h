/*
 * Builds notice records for the tests, with connected() and sendFile() both going through
 * notice(), and offers a guard that shortens box animations for as long as it lives.
 */
#pragma once

// Short animations and helpers shared by the notification tests.

#include <QTest>

#include "zq_lite/notifycenter/notifyboxframe.h"
#include "zq_lite/notifycenter/notifyboxinfo.h"

namespace notifytest {

inline NotifyCenter::NotifyBoxInfo notice(int type, int subType, const QString &major, const QString &minor = {},
                                          bool success = true) {
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = type;
    info.notifyBoxSubType = subType;
    info.marjorName = major;
    info.minorName = minor;
    info.success = success;
    return info;
}

// The device id travels in the minor name, and the connected box hands it back when a disconnect
// is requested.
inline NotifyCenter::NotifyBoxInfo connected(const QString &name = QStringLiteral("Alice"),
                                             const QString &deviceId = QStringLiteral("dev-1")) {
    return notice(NotifyCenter::kNotifyControlled, NotifyCenter::kSubControlledConnected, name, deviceId);
}

// Leaving out the file gives an empty minor name.
inline NotifyCenter::NotifyBoxInfo sendFile(const QString &device, const QString &file = {}, bool success = true) {
    return notice(NotifyCenter::kNotifyFileTransfer, NotifyCenter::kSubFileTransferSend, device, file, success);
}

// Animations run in a few milliseconds; tests wait on state, never on time.
struct FastAnimations {
    // The duration is shared by all frames, so keep the guard alive until the boxes have settled;
    // its destructor sets 500.
    FastAnimations() { NotifyCenter::NotifyBoxFrame::setAnimationDuration(10); }
    ~FastAnimations() { NotifyCenter::NotifyBoxFrame::setAnimationDuration(500); }
};

} // namespace notifytest
