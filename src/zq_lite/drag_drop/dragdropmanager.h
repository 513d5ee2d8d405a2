#pragma once

// Pushes local files to the controller by drag and drop: a system drag shows a
// drop window in the bottom-right corner of the screen under the cursor, a
// drop there asks for confirmation, and a confirmed list goes to the clipboard
// engine as an automatic-save transfer into the controller's download folder.
// When the controller reports the saved files, one send notice per file appears;
// each file of a dropped item that cannot be sent counts there as failed. When
// something cannot go, the user is told at once, counting the offered files as
// sent until the controller reports. The send notices take the place of an
// earlier transfer's box and leave every other notice where it is.
//
//   auto *dragDrop = new DragDropManager(app);
//   dragDrop->setControlledClipboard(clipboardManager->getClipboard());
//   dragDrop->setControllerClientInfo(clientType, clientVersion);
//   dragDrop->setRemoteDownloadPath(downloadPath);
//   dragDrop->setRemoteDeviceName(deviceName);
//   QMetaObject::invokeMethod(dragDrop, [dragDrop] { dragDrop->startMonitoring(); }, Qt::QueuedConnection);
//   ...
//   dragDrop->stopMonitoring();
//
// Threading rule: GUI thread only, except the engine's completion event, which
// arrives on worker thread 1 and is moved to the GUI thread by a queued call
// that does nothing once the manager is gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "zq_lite/notifycenter/notifyboxframe.h"

namespace NotifyCenter {
class INotifyCenterManager;
} // namespace NotifyCenter

class DragMonitor;
class DragDropOverlay;

class DragDropManager : public QObject {
    Q_OBJECT

public:
    // The screen a window is placed on: the one under the cursor, else the primary one.
    struct ScreenChoice {
        QPointer<QScreen> screen;
        QString name;
        QRect available;
        bool valid = false;
    };
    using ScreenLookup = std::function<ScreenChoice(const QPoint &cursor)>;

    // A peer's total is a 32-bit count: at most this many notices are shown
    // one by one; a larger transfer becomes a notice of the sent files and
    // one of the failed ones, each carrying its count.
    static constexpr uint32_t kMaxCompletionNotices = 100;

    // Where a window of this size stands: the bottom-right corner of the
    // available area, clear of the notices there when the screen has room,
    // and always whole on that area.
    static QPoint placeClearOfNotices(const QRect &available, const QRect &notices, const QSize &size);

    explicit DragDropManager(QObject *parent = nullptr);
    ~DragDropManager() override;

    // Takes the pointer over (the argument is left empty).
    void setControlledClipboard(std::shared_ptr<Clipboard> &clipboard);
    void setControlledClipboard(std::shared_ptr<Clipboard> &&clipboard);
    void setRemoteDeviceName(const QString &name);
    void setAssistMode(bool assistMode);
    void setControllerClientInfo(int clientType, const QString &clientVersion);
    void setRemoteDownloadPath(const QString &path);

    void startMonitoring();
    void stopMonitoring();

    // Replaceable for tests: where the windows go, the notification centre,
    // the delay before a finished drag hides the overlay (300 ms) and the
    // monitor's poll (50 ms).
    void setScreenLookup(ScreenLookup lookup);
    void setNotifyCenter(NotifyCenter::INotifyCenterManager *center);
    void setHideDelayMs(int ms);
    void setPollIntervalMs(int ms);

    // For tests and diagnostics.
    bool isMonitoring() const { return monitoring; }
    bool isOverlayShowing() const { return overlayShowing; }
    bool isConfirmShowing() const { return confirmShowing; }
    NotifyCenter::NotifyBoxFrame *overlayWindow() const { return overlayFrame; }
    NotifyCenter::NotifyBoxFrame *confirmWindow() const { return confirmFrame; }
    DragDropOverlay *overlayContent() const { return overlay; }
    DragMonitor *dragMonitor() const { return monitor; }

    void onDragDropAutoSaveComplete(const void *sender, Clipboard::DragDropCompleteInfo &info);
    // The peer's automatic save into this computer saved nothing: one failed
    // receive notice per announced file (at least one), naming the folder.
    void onAutoSaveFailed(const void *sender, Clipboard::AutoSaveFailureInfo &info);

private slots:
    void onDragStarted();
    void onDragEnded();
    void onFilesDropped(const QStringList &filePaths);
    void onSendClicked(const QStringList &filePaths);
    void onCancelClicked();

private:
    void createOverlayFrame();
    void destroyOverlayFrame();
    void showConfirmDialog(const QStringList &filePaths);
    void hideConfirmDialog();
    void initiateFileTransfer(const QStringList &filePaths);
    // What the engine offered (or could not): the notices of what cannot go.
    void onOfferMade(const Clipboard::DragDropOffer &offer);
    void subscribeClipboardEvents();
    void unsubscribeClipboardEvents();
    bool isRemoteDragDropSupported();
    // A dropped item that could not go, by its name, and the files it stands for.
    struct LeftOutItem {
        QString name;
        uint32_t files = 1;
    };
    void showCompletionNotices(uint32_t total, uint32_t success, const QString &firstName);
    // One send notice per file: `files` of the transfer, the first `sent` of
    // them successful and the first named, then one failed notice per item
    // that could not go, by its name, counting its files.
    void showSendNotices(NotifyCenter::INotifyCenterManager &center, uint32_t files, uint32_t sent,
                         const QString &firstName, const std::vector<LeftOutItem> &leftOut);
    void showReceiveFailureNotices(uint32_t total, const QString &firstName, const QString &folder);
    ScreenChoice screenUnderCursor() const;
    QPoint cornerPosition(const ScreenChoice &choice, const QSize &size) const;
    NotifyCenter::INotifyCenterManager *notifyCenter() const;

    DragMonitor *monitor = nullptr; // a child of the manager
    NotifyCenter::NotifyBoxFrame *overlayFrame = nullptr;
    DragDropOverlay *overlay = nullptr;
    ScreenChoice overlayScreen;
    QPointer<NotifyCenter::NotifyBoxFrame> confirmFrame;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Clipboard> subscribedClipboard;
    QString remoteDeviceName;
    QString remoteDownloadPath;
    int controllerClientType = -1;
    QString controllerClientVersion;
    // The dropped items the last transfer could not offer: they join the
    // peer's counts as failed files when it reports. And the files it offered:
    // one the peer did not reach (its user cancelled) was not sent either.
    std::vector<LeftOutItem> pendingLeftOut;
    uint32_t pendingOffered = 0;
    // Offers the engine still makes, and a report of the peer that came first.
    uint32_t offersInMaking = 0;
    struct EarlyCompletion {
        uint32_t total = 0;
        uint32_t success = 0;
        QString firstName;
    };
    std::optional<EarlyCompletion> earlyCompletion;
    bool confirmShowing = false;
    bool monitoring = false;
    bool overlayShowing = false;
    bool assistMode = false;
    bool subscribed = false;

    QTimer hideTimer;
    int pollIntervalMs = 50;
    ScreenLookup screenLookup;
    NotifyCenter::INotifyCenterManager *notifyCenterOverride = nullptr;
    // Runs the task on this object's thread, unless the manager is gone by then
    // (the clipboard engine reports from its own thread).
    void postWhileAlive(std::function<void()> task);

    // Cleared on destruction; the queued completion holds a copy.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
