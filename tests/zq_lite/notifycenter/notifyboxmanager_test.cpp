/*
 * These tests feed notices to a box manager and check the stack of frames it keeps. A notice is
 * shown at once when nothing is animating, otherwise it waits in a queue, so tests wait for
 * idleness before they look at the stack. Index 0 of the stack is the lowest box, and lower notice
 * types sit below higher ones. Closed frames go away through deferred deletion, which tests flush
 * by hand before checking that a pointer has become null.
 */
#include "zq_lite/notifycenter/notifyboxmanager.h"

#include <memory>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include "notify_test_util.h"
#include "support/log_capture.h"
#include "zq_lite/notifycenter/controlledmessagebox.h"
#include "zq_lite/notifycenter/filetransfersend.h"
#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifyboxframe.h"

using NotifyCenter::NotifyBoxFrame;
using NotifyCenter::NotifyBoxInfo;
using NotifyCenter::NotifyBoxManager;
using namespace notifytest;

namespace {

class NotifyBoxManagerTest : public ::testing::Test {
protected:
    // The manager goes first, and the flush then deletes frames it handed to deleteLater, so that
    // none of them lives on into the next test.
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Both conditions are needed: an animation may run with an empty queue, and notices may still
    // be queued when one animation has ended.
    bool waitIdle() {
        return QTest::qWaitFor([this] { return !manager->isBusy() && manager->pendingCount() == 0; }, 5000);
    }

    // ASSERT_TRUE in a helper leaves only the helper, so a timeout here marks the test as failed
    // but the caller still goes on.
    void stack(const QList<NotifyBoxInfo> &notices) {
        for (const NotifyBoxInfo &info : notices) {
            manager->showNotifyBox(info);
        }
        ASSERT_TRUE(waitIdle());
    }

    QList<int> types() {
        QList<int> out;
        for (NotifyBoxFrame *f : manager->boxes()) {
            // An entry can be null when its frame was deleted elsewhere; -1 keeps its place in the
            // list, so the comparison shows where the gap is.
            out.append(f ? f->getNotifyBoxType() : -1);
        }
        return out;
    }

    // Declared before the manager, so it is constructed first and destroyed last, and the manager
    // never runs without it.
    FastAnimations fast;
    std::unique_ptr<NotifyBoxManager> manager = std::make_unique<NotifyBoxManager>(60000);
};

TEST_F(NotifyBoxManagerTest, NoticesSentAtOnceRunOneAfterAnotherInTypeOrder) {
    manager->showNotifyBox(sendFile("PC-A", "a.txt"));
    manager->showNotifyBox(sendFile("PC-B", "b.txt"));
    manager->showNotifyBox(connected());
    EXPECT_TRUE(manager->isBusy());
    // The first notice has its box already while it animates in; the two others wait, which makes
    // one box and two pending.
    EXPECT_EQ(manager->boxes().size(), 1);
    EXPECT_EQ(manager->pendingCount(), 2);

    ASSERT_TRUE(waitIdle());
    // The type 2 notice was sent last and still ends at the bottom, because the position follows
    // the type and not the time of sending.
    EXPECT_EQ(types(), (QList<int>{2, 11, 11}));

    // Stacked upward from the primary screen's available corner, touching.
    const QRect r = QGuiApplication::primaryScreen()->availableGeometry();
    const QList<NotifyBoxFrame *> boxes = manager->boxes();
    int bottom = r.bottom();
    for (NotifyBoxFrame *box : boxes) {
        const QSize s = box->getWindowSize();
        // The gap of 6 is kept to the screen edge once, not between boxes. With heights 162 and
        // 100, the first box starts at bottom - 168 and the second at bottom - 162 - 106 = bottom
        // - 268, so it ends exactly where the first begins.
        EXPECT_EQ(box->pos(), QPoint(r.right() - (s.width() + 6), bottom - (s.height() + 6)));
        bottom -= s.height();
    }
    EXPECT_TRUE(manager->isCheckTimerActive());
}

TEST_F(NotifyBoxManagerTest, RemoteAssistNoticeReplacesTheShownOneInPlace) {
    stack({sendFile("PC-A"), connected()});
    QPointer<NotifyBoxFrame> old = manager->boxes().at(0);

    // Same type with another subtype: this must take over the shown box's place instead of adding
    // a second one of type 2.
    NotifyBoxInfo gone = connected();
    gone.notifyBoxSubType = NotifyCenter::kSubControlledDisconnected;
    manager->showNotifyBox(gone);
    ASSERT_TRUE(waitIdle());
    // The manager can be idle before the old frame's deferred deletion has run, so it is forced
    // here to make the null check reliable.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(old.isNull());
    ASSERT_EQ(types(), (QList<int>{2, 11}));
    auto *box = qobject_cast<NotifyCenter::ControlledMessageBox *>(manager->boxes().at(0)->content());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isSameNotify(gone));
}

TEST_F(NotifyBoxManagerTest, FullStackClosesTheTopBoxAndInsertsAboveTheLowerType) {
    stack({connected(), sendFile("PC-A", "a"), sendFile("PC-B", "b")});
    // Both pointers are taken by position, whichever device the box belongs to: index 1 is the
    // middle box and index 2 the top one, which has to give way.
    QPointer<NotifyBoxFrame> a = manager->boxes().at(1);
    QPointer<NotifyBoxFrame> b = manager->boxes().at(2);

    manager->showNotifyBox(sendFile("PC-C", "c"));
    ASSERT_TRUE(waitIdle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(b.isNull());
    const QList<NotifyBoxFrame *> boxes = manager->boxes();
    ASSERT_EQ(boxes.size(), 3);
    // The former middle box is now on top, because the new transfer box was put in below it,
    // directly above the type 2 box.
    EXPECT_EQ(boxes.at(2), a.data());
    EXPECT_NE(boxes.at(1), a.data());
    // The remaining transfer box slid up above the new one.
    EXPECT_EQ(a->pos(), manager->getBoxWindowPosition(2));
}

TEST_F(NotifyBoxManagerTest, BoxesAboveSlideFromTheirPlaceEvenWhenTheWindowSystemReportsAnotherOne) {
    stack({connected(), sendFile("PC-A", "a")});
    QPointer<NotifyBoxFrame> top = manager->boxes().at(1);
    // The place is remembered before the window is moved behind the manager's back, since pos()
    // can no longer be relied on for it afterwards.
    const QPoint place = top->pos();
    ASSERT_EQ(place, manager->getBoxWindowPosition(1));
    // The window system has not confirmed the last move yet and reports the
    // window at the origin.
    top->windowHandle()->setPosition(0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return top->pos() == QPoint(0, 0); }, 5000));

    manager->showNotifyBox(sendFile("PC-B", "b"));
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(manager->boxes().size(), 3);
    ASSERT_EQ(manager->boxes().at(2), top.data());
    // Slid up by the new box's height from where it was, not to (0, -h).
    EXPECT_EQ(top->pos(), manager->getBoxWindowPosition(2));
    // The expected way is one window height of the box that came in below. Starting from the
    // reported origin instead would give a negative y and put the box off the screen.
    EXPECT_EQ(top->pos(), place - QPoint(0, manager->boxes().at(1)->getWindowSize().height()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (NotifyBoxFrame *box : manager->boxes()) {
        EXPECT_TRUE(screen.contains(box->frameGeometry())) << box->getWindowId().toStdString();
    }

    // And down again when the box below it closes: back to its first place.
    top->windowHandle()->setPosition(0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return top->pos() == QPoint(0, 0); }, 5000));
    NotifyBoxInfo close;
    close.operateType = 1;
    close.notifyBoxType = NotifyCenter::kNotifyFileTransfer;
    // A close request carries the window id in this field, which for other notices holds a name.
    close.marjorName = manager->boxes().at(1)->getWindowId();
    manager->showNotifyBox(close);
    ASSERT_TRUE(waitIdle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(manager->boxes().size(), 2);
    EXPECT_EQ(top->pos(), place);
}

TEST_F(NotifyBoxManagerTest, SameTransferMergesWithoutANewBox) {
    stack({sendFile("PC-A", "a.txt")});
    NotifyBoxFrame *box = manager->boxes().at(0);
    const QString id = box->getWindowId();

    // The same device again, this time with a failed file: it is counted in the shown box, giving
    // two files of which one succeeded.
    manager->showNotifyBox(sendFile("PC-A", "", false));
    // The merge starts no animation: the queue goes on at once.
    EXPECT_FALSE(manager->isBusy());
    ASSERT_EQ(manager->boxes().size(), 1);
    EXPECT_EQ(manager->boxes().at(0)->getWindowId(), id);
    auto *send = qobject_cast<NotifyCenter::FileTransferSend *>(box->content());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->fileCount(), 2);
    EXPECT_EQ(send->successCount(), 1);
}

// A new transfer's first notice takes the place of the earlier transfer's box
// to the same device, even while that one's notices still wait in the queue,
// and leaves every other box (the session's with its disconnect button) where
// it is; a notice may stand for many files.
TEST_F(NotifyBoxManagerTest, ANewTransferReplacesOnlyTheEarlierTransfersBox) {
    // The notice is taken by value, so the copy can be changed and returned without touching the
    // caller's.
    auto counted = [](NotifyBoxInfo info, int files, bool newTransfer) {
        info.fileCount = files;
        info.newTransfer = newTransfer;
        return info;
    };
    stack({connected(QStringLiteral("张三的电脑")), sendFile("PC-B", "other.txt")});
    const QString session = manager->boxes().at(0)->getWindowId();
    const QString otherDevice = manager->boxes().at(1)->getWindowId();
    // The earlier transfer: its box appears and its second notice waits while
    // the box animates in; the next transfer's notices follow at once.
    manager->showNotifyBox(counted(sendFile("PC-A", "first.txt"), 0, true));
    manager->showNotifyBox(counted(sendFile("PC-A", "", false), 5, false));
    manager->showNotifyBox(counted(sendFile("PC-A", "second.txt"), 1000, true));
    manager->showNotifyBox(counted(sendFile("PC-A", "gone", false), 3, false));
    // By now the first transfer's failure notice for 5 files has either been shown or waited
    // behind its box; in both cases it must not be counted in the next transfer.
    ASSERT_TRUE(waitIdle());
    const QList<NotifyBoxFrame *> boxes = manager->boxes();
    ASSERT_EQ(boxes.size(), 3);
    EXPECT_EQ(boxes.at(0)->getWindowId(), session);
    // A new file-transfer box goes in right above the lower types.
    EXPECT_EQ(boxes.at(2)->getWindowId(), otherDevice);
    auto *send = qobject_cast<NotifyCenter::FileTransferSend *>(boxes.at(1)->content());
    ASSERT_NE(send, nullptr);
    // 1000 successes and 3 failures of the second transfer make 1003. Had the first transfer's 5
    // failures been carried over, this would read 1008.
    EXPECT_EQ(send->fileCount(), 1003);
    EXPECT_EQ(send->successCount(), 1000);
    EXPECT_EQ(send->captionLabel()->text(), QStringLiteral("成功 1000 个，失败 3 个"));
}

TEST_F(NotifyBoxManagerTest, AFourthBoxNeverAppears) {
    quillon::test::LogCapture log;
    // Three boxes fill the stack, and they share type 11, so the two notices below differ only in
    // being above or below that type.
    stack({sendFile("PC-A"), sendFile("PC-B"), sendFile("PC-C")});

    // A higher type than all three is dropped.
    manager->showNotifyBox(notice(12, 0, "x"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(types(), (QList<int>{11, 11, 11}));
    EXPECT_EQ(log.count("findPos is false, ignore"), 1);

    // A lower type replaces the top-most box.
    QPointer<NotifyBoxFrame> top = manager->boxes().at(2);
    manager->showNotifyBox(connected());
    ASSERT_TRUE(waitIdle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(top.isNull());
    EXPECT_EQ(types(), (QList<int>{2, 11, 11}));
}

TEST_F(NotifyBoxManagerTest, CloseAllWhileIdleClosesAtOnceAndKeepsTheCheckOffUntilANoticeRan) {
    stack({connected(), sendFile("PC-A")});
    ASSERT_TRUE(manager->isCheckTimerActive());
    QList<QPointer<NotifyBoxFrame>> shown;
    for (NotifyBoxFrame *f : manager->boxes()) {
        shown.append(f);
    }

    // With nothing animating, the request does not go through the queue: the boxes are gone from
    // the list when the call returns, and the frames follow with the flush.
    manager->forceCloseAllWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(manager->boxes().isEmpty());
    EXPECT_FALSE(manager->isBusy());
    EXPECT_FALSE(manager->isCheckTimerActive());
    for (const auto &f : shown) {
        EXPECT_TRUE(f.isNull());
    }

    // The next notice that runs turns the periodic check on again, so a close-all does not leave
    // it off for good.
    manager->showNotifyBox(sendFile("PC-B"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(types(), (QList<int>{11}));
    EXPECT_TRUE(manager->isCheckTimerActive());
}

TEST_F(NotifyBoxManagerTest, CloseAllWhileAnimatingDropsOnlyTheNoticesQueuedBeforeIt) {
    manager->showNotifyBox(connected());                      // animating
    manager->showNotifyBox(sendFile("PC-OLD"));               // waits, queued before the close-all
    manager->forceCloseAllWindow();                           // front of the queue
    manager->showNotifyBox(sendFile("PC-NEW", "result.txt")); // a transfer's result, sent right after
    // The box being animated is not counted. Waiting are the close-all, the old transfer and the
    // new one.
    EXPECT_EQ(manager->pendingCount(), 3);

    ASSERT_TRUE(waitIdle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The old notice and the connected box are gone, and the one sent after the close-all
    // survives, although it was queued while the same animation ran.
    ASSERT_EQ(types(), (QList<int>{11}));
    auto *send = qobject_cast<NotifyCenter::FileTransferSend *>(manager->boxes().at(0)->content());
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(send->canMerge(sendFile("PC-NEW")));
    EXPECT_TRUE(manager->isCheckTimerActive());
}

TEST_F(NotifyBoxManagerTest, CloseRequestForAnUnknownWindowContinuesTheQueue) {
    quillon::test::LogCapture log;
    manager->showNotifyBox(connected());
    NotifyBoxInfo close;
    close.operateType = NotifyCenter::kOperateClose;
    // An id that no frame has. Such a request starts no animation whose end could continue the
    // queue, so the manager has to go on by itself or waitIdle would time out.
    close.marjorName = QStringLiteral("999999999");
    manager->showNotifyBox(close);
    manager->showNotifyBox(sendFile("PC-A"));

    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(types(), (QList<int>{2, 11}));
    EXPECT_EQ(log.count("Unexcepted, not find windowId"), 1);
}

TEST_F(NotifyBoxManagerTest, StoppedManagerDropsNoticesUntilACloseAll) {
    // While stopped, a notice is discarded and not queued: the stack after the close-all holds
    // just the one sent later.
    manager->setStop(true);
    manager->showNotifyBox(connected());
    EXPECT_TRUE(manager->boxes().isEmpty());
    manager->forceCloseAllWindow();
    manager->showNotifyBox(connected());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(types(), (QList<int>{2}));
}

TEST_F(NotifyBoxManagerTest, DisconnectButtonCallsTheCallbackThenClosesTheBox) {
    QStringList calls;
    // The callback writes to a local of this test, so no click may reach it once the test body has
    // ended.
    manager->setDisconnectCallback([&calls](const QString &id) { calls.append(id); });
    stack({connected("Bob", "device-42")});
    QPointer<NotifyBoxFrame> frame = manager->boxes().at(0);
    auto *box = qobject_cast<NotifyCenter::ControlledMessageBox *>(frame->content());
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->bottomWidget()->firstButton(), nullptr);

    QTest::mouseClick(box->bottomWidget()->firstButton(), Qt::LeftButton);
    // The callback has run when the click returns, whereas the box closes through its animation
    // and needs the wait below.
    EXPECT_EQ(calls, QStringList{"device-42"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.isNull(); }, 5000));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(manager->boxes().isEmpty());
}

TEST_F(NotifyBoxManagerTest, CloseNotifyBoxClosesTheMatchingRemoteAssistBox) {
    stack({connected("Bob"), sendFile("PC-A")});
    // Of the same type but for another name: no box matches, so nothing starts to animate.
    manager->closeNotifyBox(connected("Someone else"));
    EXPECT_FALSE(manager->isBusy());
    manager->closeNotifyBox(connected("Bob"));
    EXPECT_TRUE(manager->isBusy());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(types(), (QList<int>{11}));
}

TEST_F(NotifyBoxManagerTest, CheckPutsAMovedBoxBackAndClosesAllForADeadOne) {
    quillon::test::LogCapture log;
    stack({connected(), sendFile("PC-A")});
    NotifyBoxFrame *lower = manager->boxes().at(0);
    const QPoint home = lower->pos();
    lower->move(home - QPoint(40, 40));

    // The slot is called directly, so the test does not depend on the timer's interval.
    QMetaObject::invokeMethod(manager.get(), "onCheckTimeout");
    EXPECT_EQ(lower->pos(), home);
    EXPECT_EQ(log.count("Window position or size is changed, index:0"), 1);
    EXPECT_EQ(manager->boxes().size(), 2);

    // A box that vanished without the manager: everything closes, nothing
    // dereferences the dead entry.
    delete manager->boxes().at(1);
    QMetaObject::invokeMethod(manager.get(), "onCheckTimeout");
    EXPECT_EQ(log.count("Has empty window, close all"), 1);
    EXPECT_TRUE(manager->boxes().isEmpty());
}

TEST(NotifyBoxManagerInstance, IsCreatedOnceAndAnswersToItsInterfaceName) {
    // This test uses the process-wide instance and not the fixture's manager, so it puts no
    // notices into it that would outlast the test.
    NotifyCenter::INotifyCenterManager *first = NotifyBoxManager::instance();
    EXPECT_EQ(first, NotifyBoxManager::instance());
    auto *object = dynamic_cast<QObject *>(first);
    ASSERT_NE(object, nullptr);
    // qt_metacast finds an interface by its name string, which is how qobject_cast gets to
    // interfaces; it gives null if the class does not declare it.
    EXPECT_NE(object->qt_metacast("INotifyCenterManager"), nullptr);
}

} // namespace
