/*
 * Stacks notice windows in the bottom-right corner and runs one step, a show, merge or close, at a
 * time. Notices go through startShowWindow, which sets busy_ and either starts an animation on a
 * frame or ends the step at once. The frame's finished signal or that direct end leads to
 * onShowAnimationFinished, which takes the next entry from pending_ or, with none left, clears
 * busy_ and starts the position check. boxes_ runs from the lowest box to the highest and holds
 * weak pointers, since frames delete themselves.
 */
#include "zq_lite/notifycenter/notifyboxmanager.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>

#include "base/log/log.h"
#include "zq_lite/notifycenter/notifyboxframe.h"

namespace NotifyCenter {

namespace {

NotifyBoxManager *g_manager = nullptr;

// Window margin between the screen edge and the frame's shadow.
constexpr int kScreenMargin = 6;

QSize windowSizeOf(const QWidget *w) {
    return w ? w->property("window_size").toSize() : QSize();
}

// Tolerates up to 2 device pixels, because logical values scaled by a fractional ratio are
// truncated to int: 100 and 102 match, 100 and 103 do not.
bool nearlyEqual(int a, int b) {
    return std::abs(a - b) < 3;
}

} // namespace

NotifyBoxManager::NotifyBoxManager(int checkIntervalMs) : QObject(nullptr) {
    checkTimer_.setInterval(checkIntervalMs);
    checkTimer_.setSingleShot(false);
    connect(&checkTimer_, &QTimer::timeout, this, &NotifyBoxManager::onCheckTimeout);
}

NotifyBoxManager::~NotifyBoxManager() {
    checkTimer_.stop();
    for (const QPointer<NotifyBoxFrame> &box : boxes_) {
        if (box) {
            box->forceCloseWindow();
        }
    }
    boxes_.clear();
    pending_.clear();
    disconnectCallback_ = nullptr;
}

INotifyCenterManager *NotifyBoxManager::instance() {
    if (!g_manager) {
        g_manager = new NotifyBoxManager();
    }
    return g_manager;
}

// Entries may be null: a box that died since the last purge is still listed.
QList<NotifyBoxFrame *> NotifyBoxManager::boxes() {
    QList<NotifyBoxFrame *> out;
    for (const QPointer<NotifyBoxFrame> &box : boxes_) {
        out.append(box.data());
    }
    return out;
}

void NotifyBoxManager::showNotifyBox(const NotifyBoxInfo &info) {
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::showNotifyBox, operateType: " << info.operateType
                                << ", notifyBoxType: " << info.notifyBoxType
                                << ", notifyBoxSubType: " << info.notifyBoxSubType
                                << ", marjorName: " << info.marjorName.toStdString()
                                << ", minorName: " << info.minorName.toStdString();
    // A stopped centre drops the notice instead of queuing it. Notices already waiting still run,
    // because the queue calls startShowWindow directly.
    if (stopped_) {
        LOG_INFO(LogModule::Global) << "NotifyBoxManager is stop, return";
        return;
    }
    LOG_INFO(LogModule::Global) << "Start show";
    startShowWindow(info, false);
}

void NotifyBoxManager::setStop(bool stop) {
    stopped_ = stop;
}

void NotifyBoxManager::setDisconnectCallback(std::function<void(const QString &)> callback) {
    disconnectCallback_ = std::move(callback);
}

// Puts the entry ahead of everything waiting but still gives it the newest number, so seq tells
// when it was queued, not its place in the list.
void NotifyBoxManager::pushFront(const NotifyBoxInfo &info) {
    pending_.prepend(Pending{info, nextSeq_++});
}

void NotifyBoxManager::pushBack(const NotifyBoxInfo &info) {
    pending_.append(Pending{info, nextSeq_++});
}

// The window id travels in marjorName, where startShowWindow reads it for a kOperateClose record.
NotifyBoxInfo NotifyBoxManager::closeRecord(int type, const QString &windowId) const {
    NotifyBoxInfo record;
    record.operateType = kOperateClose;
    record.notifyBoxType = type;
    record.notifyBoxSubType = 0;
    record.marjorName = windowId;
    return record;
}

void NotifyBoxManager::purgeDeadBoxes() {
    // A box can die between a close and the next check; the walks never touch
    // a dead one.
    boxes_.removeAll(QPointer<NotifyBoxFrame>());
}

// Takes one request to the point where an animation runs or the step is over. A path that leaves
// no animation running has to call onShowAnimationFinished or clear busy_ itself, otherwise the
// queue stands still.
void NotifyBoxManager::startShowWindow(const NotifyBoxInfo &info, bool fromQueue, quint64 seq) {
    // busy_ is still true when the queue hands over its next entry, so only calls from outside are
    // sent to the back.
    if (!fromQueue && busy_) {
        LOG_INFO(LogModule::Global) << "AnimationGroup is running, buffer";
        pushBack(info);
        return;
    }
    checkTimer_.stop();
    busy_ = true;

    if (info.operateType == kOperateClose) {
        doCloseAnimation(info.marjorName);
        return;
    }
    if (info.operateType == kOperateCloseAll) {
        closeAllWindowNow(fromQueue ? seq : nextSeq_);
        return;
    }

    purgeDeadBoxes();
    if (info.notifyBoxType == kNotifyFileTransfer) {
        for (int i = 0; i < boxes_.size(); ++i) {
            const QPointer<NotifyBoxFrame> &box = boxes_[i];
            if (box->canMergeNotify(info)) {
                if (info.newTransfer) {
                    // An earlier transfer's box makes way; the notice runs
                    // again, from the queue, once it has gone.
                    pushFront(info);
                    box->animationCloseWindow(boxes_.mid(i + 1));
                    return;
                }
                if (box->mergeNotify(info)) {
                    onShowAnimationFinished();
                    return;
                }
                // A refused merge goes on to normal placement. With types 2 and 11 shown, another
                // 11 gets index 1 and the older box moves up to 2.
                break;
            }
        }
    }

    // Counts the boxes with a lower type; the notice goes directly above them and below an equal
    // one. The unsigned comparison ranks a negative type above the positive ones.
    int index = 0;
    for (const QPointer<NotifyBoxFrame> &box : boxes_) {
        if (static_cast<unsigned>(box->getNotifyBoxType()) < static_cast<unsigned>(info.notifyBoxType)) {
            ++index;
        } else {
            break;
        }
    }
    // Three boxes of lower type leave no room: with 1, 2 and 9 shown, an 11 gets index 3 and is
    // dropped, and the queue moves on.
    if (index >= kMaxBoxes) {
        LOG_INFO(LogModule::Global) << "findPos is false, ignore";
        onShowAnimationFinished();
        return;
    }
    LOG_INFO(LogModule::Global) << "find window pos, windowIndex:" << index;

    // A controlled or drag-and-drop confirm notice takes the place of a box of its own type.
    // Otherwise only a full stack gives one up, the top one: with 2, 9 and 11 shown, a 1 gets
    // index 0 and the 11 closes.
    int replaced = -1;
    if (index < boxes_.size()) {
        const bool sameKind =
            (info.notifyBoxType == kNotifyControlled || info.notifyBoxType == kNotifyDragDropConfirm) &&
            boxes_[index]->getNotifyBoxType() == info.notifyBoxType;
        if (sameKind) {
            replaced = index;
        } else if (boxes_.size() == kMaxBoxes) {
            replaced = kMaxBoxes - 1;
        }
    }
    if (replaced < 0) {
        doStartAnimatioShow(info, index);
        return;
    }
    // The notice runs again once the replaced box has gone.
    pushFront(info);
    QList<QPointer<NotifyBoxFrame>> above = boxes_.mid(replaced + 1);
    if (!boxes_[replaced]->animationCloseWindow(above)) {
        // Already closing: the running animation continues the queue.
        return;
    }
}

void NotifyBoxManager::doStartAnimatioShow(const NotifyBoxInfo &info, int index) {
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::doStartAnimatioShow, windowIndex: " << index;
    NotifyBoxFrame *frame = createNotifyBoxFrame(info);
    // The frame enters boxes_ before its position is computed, because getBoxWindowPosition reads
    // the size from the list. The boxes now above it are passed along to slide out of the way.
    boxes_.insert(index, QPointer<NotifyBoxFrame>(frame));
    const QPoint pos = getBoxWindowPosition(index);
    frame->animationShowWindow(pos, boxes_.mid(index + 1));
}

NotifyBoxFrame *NotifyBoxManager::createNotifyBoxFrame(const NotifyBoxInfo &info) {
    auto layer = info.notifyBoxType == kNotifyCloseAllFiller ? NotifyBoxFrame::kStayOnBottom : NotifyBoxFrame::kNormal;
    auto *frame = new NotifyBoxFrame(info, nullptr, layer);
    connect(frame, &NotifyBoxFrame::sigCloseWindow, this, &NotifyBoxManager::onCloseFrameWindow);
    connect(frame, &NotifyBoxFrame::sigShowAnimationFinished, this, &NotifyBoxManager::onShowAnimationFinished);
    connect(frame, &NotifyBoxFrame::sigCloseAnimationFinished, this, &NotifyBoxManager::onCloseAnimationFinished);
    connect(frame, &NotifyBoxFrame::sigDisconnectRequested, this, [this](const QString &deviceId) {
        if (disconnectCallback_) {
            disconnectCallback_(deviceId);
        }
    });
    frame->setProperty("window_size", frame->getWindowSize());
    // winId() forces the native window into being; the id is kept so that onCheckTimeout can tell
    // whether it still belongs to this frame.
    frame->setProperty("window_handle", static_cast<qulonglong>(frame->winId()));
    return frame;
}

// QRect::right() and bottom() name the last pixel inside. With 1920x1040 available at the origin,
// a 360x120 box at index 0 goes to x = 1919 - 366 = 1553 and y = 1039 - 126 = 913; above a box 100
// high it goes to y = 813.
QPoint NotifyBoxManager::getBoxWindowPosition(int index) {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        LOG_INFO(LogModule::Global) << "primary screen is null";
        return QPoint(0, 0);
    }
    const QRect r = screen->availableGeometry();
    const QSize s = index >= 0 && index < boxes_.size() ? windowSizeOf(boxes_[index]) : QSize();
    const int x = r.right() - (s.width() + kScreenMargin);
    int y = r.bottom() - (s.height() + kScreenMargin);
    LOG_INFO(LogModule::Global) << "getBoxWindowPosition: screenRect=" << r.x() << "," << r.y() << "," << r.width()
                                << "x" << r.height() << ", windowSize=" << s.width() << "x" << s.height()
                                << ", result=(" << x << "," << y << ")"
                                << ", dpr=" << screen->devicePixelRatio();
    for (int below = 0; below < index && below < boxes_.size(); ++below) {
        y -= windowSizeOf(boxes_[below]).height();
    }
    return QPoint(x, y);
}

QRect NotifyBoxManager::noticeArea() {
    // Where each box belongs, not where an animation has it now.
    QRect area;
    for (int i = 0; i < boxes_.size(); ++i) {
        if (boxes_[i]) {
            area |= QRect(getBoxWindowPosition(i), windowSizeOf(boxes_[i]));
        }
    }
    return area;
}

void NotifyBoxManager::doCloseAnimation(const QString &windowId) {
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::doCloseAnimation, windowId: " << windowId.toStdString();
    purgeDeadBoxes();
    for (int i = 0; i < boxes_.size(); ++i) {
        if (boxes_[i]->getWindowId() != windowId) {
            continue;
        }
        LOG_INFO(LogModule::Global) << "Start close window";
        if (boxes_[i]->animationCloseWindow(boxes_.mid(i + 1))) {
            LOG_INFO(LogModule::Global) << "Start close animation running";
            checkTimer_.stop();
            busy_ = true;
        }
        return;
    }
    LOG_INFO(LogModule::Global) << "Unexcepted, not find windowId";
    // The box may have gone before its close record came up, for example through a close-all. The
    // step still has to end, or a queued record would leave busy_ set.
    onShowAnimationFinished();
}

void NotifyBoxManager::onCloseFrameWindow() {
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::onCloseFrameWindow";
    auto *frame = qobject_cast<NotifyBoxFrame *>(sender());
    if (!frame) {
        LOG_INFO(LogModule::Global) << "pNotifyBoxFrame is null";
        return;
    }
    // During an animation the request waits as a record at the front, ahead of the notices already
    // queued. It keeps the id, not the pointer, as the frame may be gone by then.
    if (busy_) {
        LOG_INFO(LogModule::Global) << "AnimationGroup is running, buffer";
        pushFront(closeRecord(frame->getNotifyBoxType(), frame->getWindowId()));
        return;
    }
    LOG_INFO(LogModule::Global) << "Start close window, id: " << frame->getWindowId().toStdString();
    doCloseAnimation(frame->getWindowId());
}

// Closes the first shown box of this type that recognises the notice. Waiting notices are not
// searched, and without a match nothing happens.
void NotifyBoxManager::closeNotifyBox(const NotifyBoxInfo &info) {
    purgeDeadBoxes();
    for (const QPointer<NotifyBoxFrame> &box : boxes_) {
        if (box->getNotifyBoxType() != info.notifyBoxType || !box->isSameNotify(info)) {
            continue;
        }
        box->updateNotifyInfo(info);
        const QString id = box->getWindowId();
        if (busy_) {
            LOG_INFO(LogModule::Global) << "AnimationGroup is running, buffer";
            pushFront(closeRecord(info.notifyBoxType, id));
        } else {
            doCloseAnimation(id);
        }
        return;
    }
}

void NotifyBoxManager::forceCloseAllWindow() {
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::forceCloseAllWindow";
    // Also lifts a stop, so notices sent after this call are accepted again.
    setStop(false);
    if (busy_) {
        NotifyBoxInfo record;
        record.operateType = kOperateCloseAll;
        record.notifyBoxType = kNotifyCloseAllFiller;
        pushFront(record);
        return;
    }
    closeAllWindowNow(nextSeq_);
}

// With 4 and 5 waiting, a buffered close-all gets 6 and a later notice 7; it then removes 4 and 5
// and keeps 7. Called straight from an idle centre, nextSeq_ is above every number given out, so
// nothing waiting survives.
void NotifyBoxManager::closeAllWindowNow(quint64 beforeSeq) {
    checkTimer_.stop();
    closeAllBoxes();
    // Only what waited before the close-all goes: notices sent right after it
    // (a transfer's results) still show.
    for (int i = pending_.size() - 1; i >= 0; --i) {
        // Numbers are not in list order, as pushFront puts new ones first, so the whole list is
        // scanned, from the end so that removals leave the indexes still to visit unchanged.
        if (pending_[i].seq < beforeSeq) {
            pending_.removeAt(i);
        }
    }
    busy_ = false;
    if (!pending_.isEmpty()) {
        onShowAnimationFinished();
    }
}

void NotifyBoxManager::closeAllBoxes() {
    for (const QPointer<NotifyBoxFrame> &box : boxes_) {
        if (box) {
            box->forceCloseWindow();
        }
    }
    boxes_.clear();
}

// Common end of a step, reached by signal or by direct call. busy_ stays set while entries remain,
// so an outside notice cannot slip in between two queued ones.
void NotifyBoxManager::onShowAnimationFinished() {
    if (pending_.isEmpty()) {
        busy_ = false;
        checkTimer_.stop();
        checkTimer_.start();
        return;
    }
    const Pending next = pending_.takeFirst();
    startShowWindow(next.info, true, next.seq);
}

void NotifyBoxManager::onCloseAnimationFinished() {
    LOG_INFO(LogModule::Global) << "Start close animation finished, item size: " << boxes_.size();
    if (auto *frame = qobject_cast<NotifyBoxFrame *>(sender())) {
        const int at = boxes_.indexOf(QPointer<NotifyBoxFrame>(frame));
        if (at >= 0) {
            boxes_.removeAt(at);
        }
        LOG_INFO(LogModule::Global) << "Remove window, id:" << frame->getWindowId().toStdString()
                                    << ", result:" << (at >= 0 ? 1 : 0);
    }
    purgeDeadBoxes();
    LOG_INFO(LogModule::Global) << "end close animation finished, item size: " << boxes_.size();
    onShowAnimationFinished();
}

// Compares each box with its computed place while the centre is idle. A box that is merely off is
// put back; one that is dead or has no usable window closes the whole stack.
void NotifyBoxManager::onCheckTimeout() {
    if (stopped_) {
        LOG_INFO(LogModule::Global) << "NotifyBoxManager is stop, ignore";
        return;
    }
    if (busy_) {
        LOG_INFO(LogModule::Global) << "AnimationGroup is running, ignore";
        return;
    }
    LOG_INFO(LogModule::Global) << "NotifyBoxManager::onCheckTimeout, item size: " << boxes_.size();
    QScreen *screen = QGuiApplication::primaryScreen();
    const double s = screen ? screen->devicePixelRatio() : 1.0;
    bool closeAll = false;
    for (int i = 0; i < boxes_.size() && !closeAll; ++i) {
        NotifyBoxFrame *box = boxes_[i].data();
        if (!box) {
            LOG_INFO(LogModule::Global) << "Window is null, i:" << i;
            closeAll = true;
            break;
        }
        // find() returns the widget that owns a native id, so a recreated or lost window no longer
        // matches the id stored at creation.
        const auto handle = static_cast<WId>(box->property("window_handle").toULongLong());
        if (!box->windowHandle() || QWidget::find(handle) != box) {
            LOG_INFO(LogModule::Global) << "Window is not valid, i:" << i;
            closeAll = true;
            break;
        }
        // Placing and checking share one computation: the expected position is
        // the placement, in device pixels.
        const QPoint logical = getBoxWindowPosition(i);
        // At a ratio of 1.5 a logical 1553 becomes 2329.5 and is cut to 2329; the actual geometry
        // below is scaled the same way.
        const int x = static_cast<int>(logical.x() * s);
        const int y = static_cast<int>(logical.y() * s);
        // Without a primary screen getBoxWindowPosition gives (0, 0), which ends here.
        if (x <= 0 || y <= 0) {
            LOG_INFO(LogModule::Global) << "Window position is invalid, i:" << i << ", windowPos:" << x << "," << y;
            closeAll = true;
            break;
        }
        const QRect frame = box->frameGeometry();
        const int left = static_cast<int>(frame.x() * s);
        const int top = static_cast<int>(frame.y() * s);
        const int width = static_cast<int>(frame.width() * s);
        const int height = static_cast<int>(frame.height() * s);
        if (width <= 0 || height <= 0) {
            LOG_INFO(LogModule::Global) << "current window width & height:" << width << "," << height;
            closeAll = true;
            break;
        }
        const bool moved = !nearlyEqual(x, left) || !nearlyEqual(y, top);
        if (moved) {
            LOG_INFO(LogModule::Global) << "Window position is changed, index:" << i << ", windowPos:" << x << "," << y
                                        << ", window left & top:" << left << "," << top;
        }
        const QSize size = windowSizeOf(box);
        const int ew = static_cast<int>(size.width() * s);
        const int eh = static_cast<int>(size.height() * s);
        const bool resized = !nearlyEqual(ew, width) || !nearlyEqual(eh, height);
        if (resized) {
            LOG_INFO(LogModule::Global) << "Window size is changed, index:" << i << ", window width & height:" << ew
                                        << "," << eh << ", current window width & height:" << width << "," << height;
        }
        if (moved || resized) {
            LOG_INFO(LogModule::Global) << "Window position or size is changed, index:" << i;
            box->placeAt(logical);
            box->resize(size);
            box->update();
        }
    }
    if (closeAll) {
        LOG_INFO(LogModule::Global) << "Has empty window, close all";
        closeAllBoxes();
    }
}

} // namespace NotifyCenter
