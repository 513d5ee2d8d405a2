/*
 * Carries a file drag on this desktop through to a transfer offer and its result notices. The
 * monitor's signals show and hide a drop overlay, a drop opens the confirmation box, and its send
 * signal hands the paths to the clipboard engine. The engine answers with the offer's own result
 * and, separately, the peer's report; both are queued to the manager's thread before they touch
 * its state, and they may arrive in either order. overlayShowing and confirmShowing decide which
 * drag signals count. The clipboard must be set before startMonitoring, which is where its events
 * are subscribed.
 */
#include "zq_lite/drag_drop/dragdropmanager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMetaObject>

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "base/tsan_annotations.h"
#include "biz_common/utils/text_utils.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "platform/drop_target_host.h"
#include "platform/native_window.h"
#include "platform/progress_dialog.h"
#include "platform/win_event_hook.h"
#include "zq_lite/drag_drop/dragdropconfirmdialog.h"
#include "zq_lite/drag_drop/dragdropoverlay.h"
#include "zq_lite/drag_drop/dragmonitor.h"
#include "zq_lite/drag_drop/saveprogressdialog.h"
#include "zq_lite/notifycenter/notifyboxmanager.h"

namespace {

QString screenName(const DragDropManager::ScreenChoice &choice) {
    return choice.valid && choice.screen ? choice.name : QStringLiteral("null");
}

// Two choices without a screen are equal, and one with a screen never equals one without.
// Otherwise both pointer and name must match, so a new screen object at a reused address still
// counts as a change if its name differs.
bool sameScreen(const DragDropManager::ScreenChoice &a, const DragDropManager::ScreenChoice &b) {
    const bool aValid = a.valid && a.screen;
    const bool bValid = b.valid && b.screen;
    return aValid == bValid && (!aValid || (a.screen == b.screen && a.name == b.name));
}

// Stays on top without taking focus: the overlay must not steal the drag's window.
void raiseWithoutFocus(QWidget *frame) {
    // Changing window flags hides a widget that is already visible, so both callers do this before
    // showAtPosition.
    frame->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    frame->setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
    frame->setAttribute(Qt::WA_ShowWithoutActivating, true);
}

} // namespace

DragDropManager::DragDropManager(QObject *parent) : QObject(parent) {
    hideTimer.setSingleShot(true);
    // The overlay outlives the end of the drag by this delay, so a drop reported shortly after the
    // end still finds it. onFilesDropped and a new drag both stop the timer.
    hideTimer.setInterval(300);
    connect(&hideTimer, &QTimer::timeout, this, [this] {
        // Checked again on expiry, because the state may have changed since onDragEnded started
        // the timer.
        if (!overlayShowing || confirmShowing) {
            return;
        }
        LOG_INFO(LogModule::DragDrop) << "Drag ended (delayed), hiding overlay";
        if (overlayFrame) {
            overlayFrame->hide();
        }
        if (overlay) {
            overlay->setDragState(DragDropOverlay::kDragIdle);
        }
        overlayShowing = false;
    });
    // Automatic saves of the peer's files show their progress window.
    SaveProgressDialog::installTexts();
    // The factory is set for the whole process, not for this object, which is why the destructor
    // sets it back to null.
    platform::setProgressDialogFactory(&SaveProgressDialog::create);
}

DragDropManager::~DragDropManager() {
    *alive = false;
    // Queued tasks are already disarmed by the cleared flag. The events are detached here as well
    // as in stopMonitoring, which returns at once when monitoring is off.
    unsubscribeClipboardEvents();
    stopMonitoring();
    delete monitor;
    monitor = nullptr;
    platform::setProgressDialogFactory(nullptr);
}

// Takes over the caller's reference and leaves the caller's pointer empty. Event subscriptions do
// not follow: they stay with the engine held in subscribedClipboard until they are removed.
void DragDropManager::setControlledClipboard(std::shared_ptr<Clipboard> &engine) {
    clipboard = std::move(engine);
    engine.reset();
}

void DragDropManager::setControlledClipboard(std::shared_ptr<Clipboard> &&engine) {
    // The named parameter is an lvalue here, so this picks the overload above and does not call
    // itself.
    setControlledClipboard(engine);
}

void DragDropManager::setRemoteDeviceName(const QString &name) {
    remoteDeviceName = name;
}

void DragDropManager::setAssistMode(bool mode) {
    assistMode = mode;
}

void DragDropManager::setControllerClientInfo(int clientType, const QString &clientVersion) {
    controllerClientType = clientType;
    controllerClientVersion = clientVersion;
    // An overlay that already exists is updated at once; one made later asks for itself in
    // createOverlayFrame.
    if (overlay) {
        overlay->setSupported(isRemoteDragDropSupported());
    }
}

void DragDropManager::setRemoteDownloadPath(const QString &path) {
    remoteDownloadPath = path;
    LOG_INFO(LogModule::DragDrop) << "Remote download path set: " << path.toStdString();
}

void DragDropManager::setScreenLookup(ScreenLookup lookup) {
    screenLookup = std::move(lookup);
}

void DragDropManager::setNotifyCenter(NotifyCenter::INotifyCenterManager *center) {
    notifyCenterOverride = center;
}

void DragDropManager::setHideDelayMs(int ms) {
    hideTimer.setInterval(ms);
}

void DragDropManager::setPollIntervalMs(int ms) {
    // Kept for later as well, because each start of monitoring creates a new monitor and gives it
    // this value.
    pollIntervalMs = ms;
    if (monitor) {
        monitor->setPollInterval(ms);
    }
}

NotifyCenter::INotifyCenterManager *DragDropManager::notifyCenter() const {
    return notifyCenterOverride ? notifyCenterOverride : NotifyCenter::NotifyBoxManager::instance();
}

DragDropManager::ScreenChoice DragDropManager::screenUnderCursor() const {
    // A lookup that was set replaces the Qt search completely, the fallback to the primary screen
    // included.
    if (screenLookup) {
        return screenLookup(QCursor::pos());
    }
    ScreenChoice choice;
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    // The cursor can be at a point that no screen covers, for example in a gap between screens of
    // different sizes.
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen) {
        choice.screen = screen;
        choice.name = screen->name();
        choice.available = screen->availableGeometry();
        choice.valid = true;
    }
    return choice;
}

QPoint DragDropManager::cornerPosition(const ScreenChoice &choice, const QSize &size) const {
    return placeClearOfNotices(choice.available, notifyCenter()->noticeArea(), size);
}

QPoint DragDropManager::placeClearOfNotices(const QRect &avail, const QRect &notices, const QSize &size) {
    // Kept whole on the screen: where the window would stick out, it moves in.
    const auto onScreen = [&](QPoint p) {
        // The upper bound is applied first and the lower one last, so a window wider than the
        // screen starts at its left edge. The bound uses left + width because QRect::right() is
        // one less: on a 1920-wide screen at 0, a 364-wide window may start at 1556 at most and
        // then ends on column 1919.
        p.setX(std::max(avail.left(), std::min(p.x(), avail.left() + avail.width() - size.width())));
        p.setY(std::max(avail.top(), std::min(p.y(), avail.top() + avail.height() - size.height())));
        return p;
    };
    // On an available area of 1920 x 1040 at the origin, right() is 1919 and bottom() is 1039, so
    // a 364 x 173 window goes to (1549, 860).
    const QPoint corner(avail.right() - (size.width() + 6), avail.bottom() - size.height() - 6);
    // The notices stack up from the same corner: standing on top, this window
    // would hide them (a running session's notice among them), so it goes
    // above them, or beside them when the screen has no room above. On a
    // screen too small for either it covers as little of them as it can.
    if (notices.isEmpty() || !notices.intersects(QRect(corner, size))) {
        return onScreen(corner);
    }
    // The place above comes first. With the notices' top at 700, a window 173 high starts at 527
    // and ends on row 699, just clear of them.
    const QPoint candidates[] = {QPoint(corner.x(), notices.top() - size.height()),
                                 QPoint(notices.left() - size.width(), corner.y())};
    QPoint best = onScreen(corner);
    qint64 bestCover = std::numeric_limits<qint64>::max();
    for (const QPoint &wanted : candidates) {
        const QPoint p = onScreen(wanted);
        const QRect cover = notices.intersected(QRect(p, size));
        const qint64 area = cover.isEmpty() ? 0 : qint64(cover.width()) * cover.height();
        // Strictly less, so on a tie the place above wins over the one beside. bestCover starts at
        // the maximum, so the first candidate always replaces the plain corner.
        if (area < bestCover) {
            best = p;
            bestCover = area;
        }
    }
    return best;
}

void DragDropManager::startMonitoring() {
    if (monitoring) {
        return;
    }
    monitoring = true;
    LOG_INFO(LogModule::DragDrop) << "Starting drag-drop monitoring";
    delete monitor;
    monitor = new DragMonitor(this);
    monitor->setPollInterval(pollIntervalMs);
    // The frame is built before the signals are connected and the monitor runs, so the first drag
    // finds it ready.
    createOverlayFrame();
    connect(monitor, &DragMonitor::dragStarted, this, &DragDropManager::onDragStarted);
    connect(monitor, &DragMonitor::dragEnded, this, &DragDropManager::onDragEnded);
    // Without a clipboard this only writes a log line. Drags still work then, but the peer's
    // reports stay unheard until monitoring is stopped and started again with a clipboard set.
    subscribeClipboardEvents();
    monitor->start();
}

// Takes down the windows, the timer and the monitor, but leaves offers already handed to the
// engine alone: their results still arrive and are shown. overlayScreen is kept too, so the next
// start compares against the last screen used.
void DragDropManager::stopMonitoring() {
    if (!monitoring) {
        return;
    }
    monitoring = false;
    LOG_INFO(LogModule::DragDrop) << "Stopping drag-drop monitoring";
    unsubscribeClipboardEvents();
    overlayShowing = false;
    hideTimer.stop();
    if (monitor) {
        monitor->stop();
    }
    if (overlayFrame) {
        overlayFrame->hide();
    }
    hideConfirmDialog();
    delete monitor;
    monitor = nullptr;
    destroyOverlayFrame();
    confirmShowing = false;
}

// Runs at the start of monitoring and again whenever a drag begins on another screen. An earlier
// frame is destroyed first, so at most one exists.
void DragDropManager::createOverlayFrame() {
    destroyOverlayFrame();
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyDragDropOverlay;
    overlayFrame = new NotifyCenter::NotifyBoxFrame(info, nullptr, NotifyCenter::NotifyBoxFrame::kStayOnTop);
    auto *content = new DragDropOverlay(info, overlayFrame);
    overlayFrame->setContent(content, NotifyCenter::kNotifyDragDropOverlay);
    content->show();
    overlay = content;
    connect(overlay, &DragDropOverlay::filesDropped, this, &DragDropManager::onFilesDropped);
    overlay->setSupported(isRemoteDragDropSupported());
    // Must come before the native handle is read: new window flags can make Qt replace the native
    // window, and a drop target registered on the old one would be lost.
    raiseWithoutFocus(overlayFrame);
    overlayFrame->setAttribute(Qt::WA_PaintOnScreen, false);
    const platform::NativeWindow handle = platform::nativeWindow(overlayFrame);
    if (handle) {
        // Qt's own drop handling of the frame gives way to the overlay's target.
        platform::revokeDragDrop(handle);
        overlay->prepare(handle);
    }
    LOG_INFO(LogModule::DragDrop) << "Overlay frame created, screen=" << screenName(overlayScreen).toStdString();
}

void DragDropManager::destroyOverlayFrame() {
    if (!overlayFrame) {
        return;
    }
    // Done while the overlay still exists. It was created with the frame as its parent, so
    // deleting the frame deletes it too, and the pointer only needs clearing.
    if (overlay) {
        overlay->setDragState(DragDropOverlay::kDragIdle);
    }
    delete overlayFrame;
    overlayFrame = nullptr;
    overlay = nullptr;
}

// Decides whether a reported drag gets an overlay. An open confirmation blocks it, so a second
// drop cannot replace the files the user is being asked about.
void DragDropManager::onDragStarted() {
    if (confirmShowing) {
        LOG_INFO(LogModule::DragDrop) << "Confirm dialog is showing, ignoring drag start";
        return;
    }
    if (!monitoring) {
        return;
    }
    // The signal may be handled after the drag is already over; an overlay shown then would have
    // no drag to receive.
    if (!platform::isLeftButtonDown()) {
        LOG_INFO(LogModule::DragDrop) << "dragStarted received but mouse already released, skipping overlay";
        return;
    }
    // A new drag keeps the overlay that a finished one was about to hide.
    hideTimer.stop();
    // An overlay already on show stays where it is, even if this drag began on another screen.
    if (overlayShowing) {
        return;
    }
    const ScreenChoice screen = screenUnderCursor();
    // Comparing with the screen of the last rebuild avoids a new native window and drop target for
    // every drag on the same screen.
    if (!sameScreen(screen, overlayScreen)) {
        LOG_INFO(LogModule::DragDrop) << "Screen changed from " << screenName(overlayScreen).toStdString() << " to "
                                      << screenName(screen).toStdString() << ", recreating overlay frame";
        overlayScreen = screen;
        createOverlayFrame();
    }
    if (!overlayFrame) {
        return;
    }
    LOG_INFO(LogModule::DragDrop) << "System drag detected, showing overlay";
    overlayShowing = true;
    if (overlay) {
        // Asked again for each drag, as the answer depends on the controller's type and version
        // and on the feature configuration.
        overlay->setSupported(isRemoteDragDropSupported());
        overlay->setDragState(DragDropOverlay::kDragIdle);
    }
    // Stays at the origin when no screen could be found.
    QPoint position(0, 0);
    if (screen.valid) {
        const QSize size = overlayFrame->getWindowSize();
        position = cornerPosition(screen, size);
        const QRect a = screen.available;
        LOG_INFO(LogModule::DragDrop) << "Overlay frame positioned: screenAvail=(" << a.left() << "," << a.top() << ","
                                      << a.right() << "," << a.bottom() << ") framePos=(" << position.x() << ","
                                      << position.y() << ")"
                                      << " frameSize=" << size.width() << "x" << size.height();
    }
    overlayFrame->showAtPosition(position);
    overlayFrame->raise();
}

void DragDropManager::onDragEnded() {
    if (!overlayShowing || confirmShowing) {
        return;
    }
    // Only starts the countdown; the timer's handler does the hiding. Starting a running QTimer
    // restarts it, so a repeated end signal extends the delay.
    hideTimer.start();
}

void DragDropManager::onFilesDropped(const QStringList &filePaths) {
    // An empty drop changes nothing, so the overlay is left to the timer that the end of the drag
    // starts.
    if (filePaths.isEmpty()) {
        return;
    }
    LOG_INFO(LogModule::DragDrop) << "Files dropped on overlay, count=" << filePaths.size();
    // Cleared before the confirmation opens, so an end signal that arrives after the drop has no
    // overlay left to hide.
    overlayShowing = false;
    hideTimer.stop();
    if (overlayFrame) {
        overlayFrame->hide();
    }
    if (overlay) {
        overlay->setDragState(DragDropOverlay::kDragIdle);
    }
    showConfirmDialog(filePaths);
}

void DragDropManager::showConfirmDialog(const QStringList &filePaths) {
    // Only one confirmation exists at a time; an earlier one is withdrawn without an answer.
    hideConfirmDialog();
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyDragDropConfirm;
    info.notifyBoxSubType = 1;
    // The dialog's constructor reads the device and the folder from these two fields, so they must
    // be set before it is created.
    info.minorName = remoteDeviceName;
    info.extraString1 = remoteDownloadPath;
    auto *frame = new NotifyCenter::NotifyBoxFrame(info, nullptr, NotifyCenter::NotifyBoxFrame::kNormal);
    auto *dialog = new DragDropConfirmDialog(info, filePaths, frame);
    frame->setContent(dialog, NotifyCenter::kNotifyDragDropConfirm);
    dialog->show();
    frame->setAttribute(Qt::WA_PaintOnScreen, false);
    raiseWithoutFocus(frame);
    confirmFrame = frame;
    QPoint position(0, 0);
    const ScreenChoice screen = screenUnderCursor();
    if (screen.valid) {
        const QSize size = frame->getWindowSize();
        position = cornerPosition(screen, size);
        LOG_INFO(LogModule::DragDrop) << "Confirm frame positioned: framePos=(" << position.x() << "," << position.y()
                                      << ")"
                                      << " frameSize=" << size.width() << "x" << size.height();
    }
    connect(dialog, &DragDropConfirmDialog::sendClicked, this, &DragDropManager::onSendClicked);
    connect(dialog, &DragDropConfirmDialog::cancelClicked, this, &DragDropManager::onCancelClicked);
    frame->showAtPosition(position);
    frame->raise();
    // Set last, because hideConfirmDialog above cleared it. While it holds, drag signals are
    // ignored.
    confirmShowing = true;
}

void DragDropManager::hideConfirmDialog() {
    if (confirmFrame) {
        confirmFrame->hide();
        // Deferred, because this runs inside the click handler of a button in that same frame.
        // Deleting the frame at once would destroy the button while its signal is still being
        // emitted.
        confirmFrame->deleteLater();
        confirmFrame = nullptr;
    }
    confirmShowing = false;
}

void DragDropManager::onSendClicked(const QStringList &filePaths) {
    LOG_INFO(LogModule::DragDrop) << "User confirmed send, file count=" << filePaths.size();
    // filePaths still refers to the list inside the dialog, as the signal passes it by reference.
    // It stays valid for the next call only because hideConfirmDialog defers the deletion.
    hideConfirmDialog();
    initiateFileTransfer(filePaths);
}

void DragDropManager::onCancelClicked() {
    LOG_INFO(LogModule::DragDrop) << "User cancelled send";
    hideConfirmDialog();
}

void DragDropManager::initiateFileTransfer(const QStringList &filePaths) {
    if (!clipboard) {
        LOG_ERROR(LogModule::DragDrop) << "Cannot initiate transfer: controlled clipboard is null";
        return;
    }
    std::vector<std::u16string> paths;
    for (const QString &path : filePaths) {
        paths.push_back(path.toStdU16String());
    }
    // Made on the engine's task thread; the notices wait for it here.
    ++offersInMaking;
    std::weak_ptr<bool> guard = alive;
    // offersInMaking is raised before this call, so a peer's report that overtakes the callback
    // finds it above zero and is held back. The callback alone leads to the count being lowered
    // again, in onOfferMade.
    clipboard->offer_drag_drop_transfer(std::move(paths), remoteDownloadPath.toStdString(), true, false, 0, 0, -1,
                                        [this, guard](const Clipboard::DragDropOffer &offer) {
                                            // Posted to the application, which outlives the manager: the
                                            // guard is read on the manager's own thread, where it is cleared.
                                            QCoreApplication *application = QCoreApplication::instance();
                                            // With the application object gone there is no event
                                            // loop to post to, so the result is dropped.
                                            if (!application) {
                                                return;
                                            }
                                            QMetaObject::invokeMethod(application,
                                                                      base::tsanHandOff([this, guard, offer] {
                                                                          // The lock fails once the manager is destroyed, and
                                                                          // the flag is already false while its destructor
                                                                          // runs. Either way the manager is not touched.
                                                                          auto live = guard.lock();
                                                                          if (live && *live) {
                                                                              onOfferMade(offer);
                                                                          }
                                                                      }),
                                                                      Qt::QueuedConnection);
                                        });
}

// Turns the engine's result into failure notices, and keeps the left-out items for the peer's
// later report. A sent offer with nothing left out shows nothing yet, since only the peer knows
// how the files arrived.
void DragDropManager::onOfferMade(const Clipboard::DragDropOffer &offer) {
    offersInMaking = offersInMaking > 0 ? offersInMaking - 1 : 0;
    LOG_INFO(LogModule::DragDrop) << "drag-drop offer made: sent=" << (offer.sent ? 1 : 0)
                                  << ", files=" << offer.offered_files << ", left out=" << offer.left_out.size();
    std::vector<LeftOutItem> leftOut;
    for (const ClipLeftOut &item : offer.left_out) {
        leftOut.push_back({DragDropConfirmDialog::displayName(QString::fromStdU16String(item.path)), item.files});
    }
    const QString firstName = QString::fromStdU16String(offer.first_file_name);
    // Whatever an earlier offer left here is discarded, so the next report is joined with the
    // items of the latest offer only.
    pendingLeftOut.clear();
    pendingOffered = 0;
    if (!offer.sent) {
        // Nothing went: the files that would have gone failed too.
        if (offer.offered_files > 0) {
            // Placed first, so the dropped files lead the list. If 3 files starting with "a.txt"
            // were not sent and a folder of 5 was left out, the list reads a.txt with 3, then the
            // folder with 5.
            leftOut.insert(leftOut.begin(), LeftOutItem{firstName, offer.offered_files});
        }
    } else {
        // Told again, with the peer's counts, when it reports.
        pendingLeftOut = leftOut;
        pendingOffered = offer.offered_files;
    }
    if (!leftOut.empty()) {
        LOG_WARN(LogModule::DragDrop) << leftOut.size() << " dropped item(s) cannot be sent";
        if (NotifyCenter::INotifyCenterManager *center = notifyCenter()) {
            // Passed as both total and sent, so files on their way appear as successes until the
            // peer reports. An unsent offer gives 0 here, as its files are already in the failed
            // list.
            const uint32_t offered = offer.sent ? offer.offered_files : 0;
            showSendNotices(*center, offered, offered, firstName, leftOut);
        }
    }
    // A report of the peer that came before the offer's own result.
    if (offersInMaking == 0 && earlyCompletion) {
        // Emptied before the call, so the report is shown once. By now the pending values above
        // are set, and showCompletionNotices picks them up.
        const EarlyCompletion completion = *std::exchange(earlyCompletion, std::nullopt);
        showCompletionNotices(completion.total, completion.success, completion.firstName);
    }
}

void DragDropManager::subscribeClipboardEvents() {
    if (subscribed) {
        return;
    }
    if (!clipboard) {
        LOG_INFO(LogModule::DragDrop) << "Cannot subscribe clipboard events: clipboard not available yet";
        return;
    }
    // A separate reference to the engine the delegates are added to: clipboard may be replaced
    // meanwhile, and they must be removed from this same object.
    subscribedClipboard = clipboard;
    subscribedClipboard->eventDragDropAutoSaveComplete +=
        Poco::delegate(this, &DragDropManager::onDragDropAutoSaveComplete);
    subscribedClipboard->eventAutoSaveFailed += Poco::delegate(this, &DragDropManager::onAutoSaveFailed);
    subscribed = true;
    LOG_INFO(LogModule::DragDrop) << "Subscribed to clipboard eventDragDropAutoSaveComplete";
}

void DragDropManager::unsubscribeClipboardEvents() {
    if (!subscribed || !subscribedClipboard) {
        return;
    }
    subscribedClipboard->eventDragDropAutoSaveComplete -=
        Poco::delegate(this, &DragDropManager::onDragDropAutoSaveComplete);
    subscribedClipboard->eventAutoSaveFailed -= Poco::delegate(this, &DragDropManager::onAutoSaveFailed);
    subscribed = false;
    // Released only after both delegates are removed, since this may be the last reference to the
    // engine.
    subscribedClipboard.reset();
    LOG_INFO(LogModule::DragDrop) << "Unsubscribed from clipboard eventDragDropAutoSaveComplete";
}

void DragDropManager::onDragDropAutoSaveComplete(const void *, Clipboard::DragDropCompleteInfo &info) {
    // The values are copied out because info is only a reference into the event call, while the
    // notices are built later on the manager's thread.
    const uint32_t total = info.total_count;
    const uint32_t success = info.success_count;
    const QString name = QString::fromStdString(info.first_file_name);
    postWhileAlive([this, total, success, name] { showCompletionNotices(total, success, name); });
}

void DragDropManager::showCompletionNotices(uint32_t total, uint32_t success, const QString &firstName) {
    if (offersInMaking > 0) {
        // The offer's result is still on its way here: its items that could
        // not go join this report then.
        earlyCompletion = EarlyCompletion{total, success, firstName};
        return;
    }
    LOG_INFO(LogModule::DragDrop) << "Auto-save complete notification: total=" << total << ", success=" << success
                                  << ", firstName=" << firstName.toStdString();
    // Taken and emptied together, so a second report does not name the same left-out items again.
    const std::vector<LeftOutItem> leftOut = std::exchange(pendingLeftOut, {});
    const uint32_t offered = std::exchange(pendingOffered, 0);
    NotifyCenter::INotifyCenterManager *center = notifyCenter();
    if (!center) {
        return;
    }
    // If 5 files were offered and the peer reports 3 of 3, this shows 5 files with 3 sent, so the
    // 2 it never counted appear as failed. The minimum keeps sent from exceeding files, which the
    // subtraction in showSendNotices relies on.
    showSendNotices(*center, std::max(total, offered), std::min(success, total), firstName, leftOut);
}

// Requires sent to be no greater than files. One record is reused for every notice, so fields that
// show does not set are shared by all of them.
void DragDropManager::showSendNotices(NotifyCenter::INotifyCenterManager &center, uint32_t files, uint32_t sent,
                                      const QString &firstName, const std::vector<LeftOutItem> &leftOut) {
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyFileTransfer;
    info.notifyBoxSubType = NotifyCenter::kSubFileTransferSend;
    info.marjorName = remoteDeviceName;
    // The first notice replaces the box of an earlier transfer to this device.
    info.newTransfer = true;
    const auto show = [&](const QString &name, bool success, uint64_t count) {
        info.minorName = name;
        info.success = success;
        // Clamped before the cast, because the summed count is 64 bits wide and would not always
        // fit an int.
        info.fileCount = static_cast<int>(std::min<uint64_t>(count, std::numeric_limits<int>::max()));
        center.showNotifyBox(info);
        info.newTransfer = false;
    };
    // Counts notices, not files: a left-out folder is one entry however much it holds. The sum is
    // 64-bit so that it cannot wrap.
    if (uint64_t(files) + leftOut.size() > kMaxCompletionNotices) {
        // Too many to list: the sent files and the failed ones, each one
        // notice carrying its count.
        LOG_WARN(LogModule::DragDrop) << "more than " << kMaxCompletionNotices << " items, notices with counts";
        // With 500 files, 498 sent and one left-out folder of 5, the failed notice carries 2 + 5 =
        // 7.
        uint64_t failed = uint64_t(files) - sent;
        for (const LeftOutItem &item : leftOut) {
            failed += item.files;
        }
        if (sent > 0) {
            show(firstName, true, sent);
        }
        if (failed > 0) {
            // Named after the first left-out item, or after firstName when nothing was sent.
            // Otherwise the name stays empty, because firstName already stands on the success
            // notice.
            show(!leftOut.empty() ? leftOut.front().name : sent == 0 ? firstName : QString(), false, failed);
        }
        return;
    }
    for (uint32_t i = 0; i < files; ++i) {
        // Only the first file's name is known, and the successes are listed first. With 3 files
        // and 2 sent, the notices are the named success, an unnamed success and an unnamed
        // failure.
        show(i == 0 ? firstName : QString(), i < sent, 1);
    }
    // Each item that could not go, named, with all its files failed.
    for (const LeftOutItem &item : leftOut) {
        show(item.name, false, item.files);
    }
}

void DragDropManager::onAutoSaveFailed(const void *, Clipboard::AutoSaveFailureInfo &info) {
    const uint32_t total = info.total_count;
    const QString name = QString::fromStdString(info.first_file_name);
    const QString folder = QString::fromStdString(info.folder);
    postWhileAlive([this, total, name, folder] { showReceiveFailureNotices(total, name, folder); });
}

// Queues a task from an event handler to the manager's thread. It may post to the manager itself,
// because the destructor detaches those handlers before the object goes; the offer callback has no
// such tie and posts to the application.
void DragDropManager::postWhileAlive(std::function<void()> task) {
    std::weak_ptr<bool> guard = alive;
    QMetaObject::invokeMethod(this, base::tsanHandOff([guard, task = std::move(task)] {
                                  auto live = guard.lock();
                                  if (live && *live) {
                                      task();
                                  }
                              }),
                              Qt::QueuedConnection);
}

void DragDropManager::showReceiveFailureNotices(uint32_t total, const QString &firstName, const QString &folder) {
    LOG_WARN(LogModule::DragDrop) << "Auto-save failed notification: total=" << total
                                  << ", firstName=" << firstName.toStdString() << ", folder=" << folder.toStdString();
    NotifyCenter::INotifyCenterManager *center = notifyCenter();
    if (!center) {
        return;
    }
    // The receive box counts the files and names the folder they were meant for.
    NotifyCenter::NotifyBoxInfo info;
    info.notifyBoxType = NotifyCenter::kNotifyFileTransfer;
    info.notifyBoxSubType = NotifyCenter::kSubFileTransferReceive;
    info.marjorName = folder;
    info.success = false;
    // At least one notice appears even for a total of 0, and never more than the limit. The cap
    // comes last, so it holds for large totals.
    const uint32_t notices = std::min(std::max(total, 1u), kMaxCompletionNotices);
    for (uint32_t i = 0; i < notices; ++i) {
        info.minorName = i == 0 ? firstName : QString();
        center->showNotifyBox(info);
    }
}

// An unknown controller, with a negative type or an empty version, counts as unsupported, and so
// does a missing configuration. The overlay therefore reports support only after
// setControllerClientInfo has given usable values.
bool DragDropManager::isRemoteDragDropSupported() {
    if (controllerClientType < 0 || controllerClientVersion.isEmpty()) {
        return false;
    }
    PublicModule::FeatureFlagConfig *config = PublicModule::FeatureFlagConfig::getInstance(0);
    return config && config->isFeatureSupported(controllerClientType, controllerClientVersion,
                                                QStringLiteral("remote_clipboard_v5"));
}
