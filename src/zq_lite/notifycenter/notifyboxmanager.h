#pragma once

// The process-wide notification centre: keeps at most three boxes stacked
// upward from the bottom-right corner of the primary screen, ordered by
// notice type; replaces or merges boxes by fixed rules, animates every change,
// queues what arrives while an animation runs, and checks every few seconds
// that the boxes still stand where they belong.
//
//   NotifyCenter::NotifyBoxManager::instance()->showNotifyBox(info);
//
// GUI thread only. Created on first use and kept to the end of the process;
// tests build their own instances.

#include <functional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "zq_lite/notifycenter/inotifycentermanager.h"

namespace NotifyCenter {

class NotifyBoxFrame;

class NotifyBoxManager : public QObject, public INotifyCenterManager {
    Q_OBJECT
    Q_INTERFACES(NotifyCenter::INotifyCenterManager)
public:
    static constexpr int kMaxBoxes = 3;

    // `checkIntervalMs`: the period of the position check (3000 ms).
    explicit NotifyBoxManager(int checkIntervalMs = 3000);
    ~NotifyBoxManager() override;

    static INotifyCenterManager *instance();

    void showNotifyBox(const NotifyBoxInfo &info) override;
    void setStop(bool stop) override;
    void forceCloseAllWindow() override;
    void closeNotifyBox(const NotifyBoxInfo &info) override;
    void setDisconnectCallback(std::function<void(const QString &)> callback) override;
    QRect noticeArea() override;

    // Logical position of the box at `index`, from the primary screen's
    // available geometry and the sizes of the boxes below it.
    QPoint getBoxWindowPosition(int index);

    // For tests and diagnostics.
    QList<NotifyBoxFrame *> boxes();
    int pendingCount() const { return pending_.size(); }
    bool isBusy() const { return busy_; }
    bool isCheckTimerActive() const { return checkTimer_.isActive(); }

protected slots:
    void onCloseFrameWindow();
    void onShowAnimationFinished();
    void onCloseAnimationFinished();
    void onCheckTimeout();

private:
    // A queued notice and when it was queued: a close-all drops only what
    // waited before it.
    struct Pending {
        NotifyBoxInfo info;
        quint64 seq = 0;
    };

    void startShowWindow(const NotifyBoxInfo &info, bool fromQueue, quint64 seq = 0);
    void doStartAnimatioShow(const NotifyBoxInfo &info, int index);
    void doCloseAnimation(const QString &windowId);
    void closeAllWindowNow(quint64 beforeSeq);
    void closeAllBoxes();
    NotifyBoxFrame *createNotifyBoxFrame(const NotifyBoxInfo &info);
    void purgeDeadBoxes();
    void pushFront(const NotifyBoxInfo &info);
    void pushBack(const NotifyBoxInfo &info);
    NotifyBoxInfo closeRecord(int type, const QString &windowId) const;

    bool busy_ = false;
    QList<QPointer<NotifyBoxFrame>> boxes_;
    QList<Pending> pending_;
    quint64 nextSeq_ = 1;
    bool stopped_ = false;
    QTimer checkTimer_;
    std::function<void(const QString &)> disconnectCallback_;
};

} // namespace NotifyCenter
