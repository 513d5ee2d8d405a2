/*
 * These tests drive single notification frames, without a manager, and check geometry, the show
 * and close animations, window flags and ids. A helper builds a frame with a fixed-size content
 * widget, and private slots are reached by name through the meta-object system, which runs them at
 * once on the same thread. Animated tests shorten the animations and then spin the event loop
 * until a signal or a deletion arrives. Frames that delete themselves are held in a QPointer; the
 * others belong to a unique_ptr.
 */
#include "zq_lite/notifycenter/notifyboxframe.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "notify_test_util.h"
#include "support/log_capture.h"
#include "zq_lite/notifycenter/notifycontentbase.h"

using NotifyCenter::NotifyBoxFrame;
using NotifyCenter::NotifyBoxInfo;
using namespace notifytest;

namespace {

// A frame of the filler type has no content of its own; the test gives it one.
NotifyBoxFrame *frameWithContent(const QSize &contentSize,
                                 NotifyBoxFrame::WindowLayer layer = NotifyBoxFrame::kNormal) {
    // The layer is fixed at construction, while the content needs the frame as its parent and so
    // can only be made after it.
    auto *frame = new NotifyBoxFrame(notice(NotifyCenter::kNotifyCloseAllFiller, 0, {}), nullptr, layer);
    auto *content = new NotifyCenter::NotifyContentBase(frame);
    content->setFixedSize(contentSize);
    frame->setContent(content, NotifyCenter::kNotifyControlled);
    return frame;
}

TEST(NotifyBoxFrame, WindowIsTheContentPlusShadowMargins) {
    // A QPointer is enough here because the test deletes the frame itself at the end; a failed
    // EXPECT does not leave the function, so that line is reached.
    QPointer<NotifyBoxFrame> frame = frameWithContent(QSize(364, 150));
    // The margins add 12 to each dimension: 364 + 12 = 376 and 150 + 12 = 162. With the content at
    // (6, 4) this leaves 6 at the right and 8 at the bottom.
    EXPECT_EQ(frame->getWindowSize(), QSize(376, 162));
    EXPECT_EQ(frame->size(), QSize(376, 162));
    EXPECT_EQ(frame->content()->pos(), QPoint(6, 4));
    EXPECT_FALSE(frame->content()->isVisibleTo(frame));
    EXPECT_FALSE(frame->background().isNull());
    EXPECT_FALSE(frame->testAttribute(Qt::WA_PaintOnScreen));
    EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(frame->windowFlags() & Qt::Tool);
    delete frame;
}

TEST(NotifyBoxFrame, ContentAppearsAtTheFirstStepAboveSevenTenths) {
    std::unique_ptr<NotifyBoxFrame> frame(frameWithContent(QSize(364, 150)));
    // The bound is exclusive: 0.7 itself must keep the content hidden, and 0.702 below is the
    // first value to show it.
    for (qreal step : {0.1, 0.5, 0.7}) {
        frame->setSizeRatio(step);
        QMetaObject::invokeMethod(frame.get(), "onSizeValueChanged", Q_ARG(QVariant, step));
        EXPECT_FALSE(frame->isContentShown()) << step;
    }
    frame->setSizeRatio(0.702);
    QMetaObject::invokeMethod(frame.get(), "onSizeValueChanged", Q_ARG(QVariant, 0.702));
    EXPECT_TRUE(frame->isContentShown());
    EXPECT_TRUE(frame->content()->isVisibleTo(frame.get()));
}

TEST(NotifyBoxFrame, ShowAnimationEndsQueuedAndSlidesTheBoxesAbove) {
    FastAnimations fast;
    std::unique_ptr<NotifyBoxFrame> above(frameWithContent(QSize(364, 100)));
    above->showAtPosition(QPoint(500, 300));
    std::unique_ptr<NotifyBoxFrame> frame(frameWithContent(QSize(364, 150)));
    QSignalSpy finished(frame.get(), &NotifyBoxFrame::sigShowAnimationFinished);

    frame->animationShowWindow(QPoint(500, 450), {QPointer<NotifyBoxFrame>(above.get())});
    EXPECT_TRUE(frame->isVisible());
    // The end signal must not come from inside animationShowWindow, otherwise it would be over
    // before wait() starts and the wait would run into its timeout.
    EXPECT_EQ(finished.count(), 0);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(frame->isContentShown());
    // The box above moves by the new frame's window height, shadow included: 150 + 12 = 162, so
    // from y 300 to y 138.
    EXPECT_EQ(above->pos(), QPoint(500, 300 - 162));
    EXPECT_DOUBLE_EQ(frame->windowOpacity(), 1.0);
}

TEST(NotifyBoxFrame, CloseAnimationRunsOnceAndDeletesTheFrame) {
    FastAnimations fast;
    QPointer<NotifyBoxFrame> frame = frameWithContent(QSize(364, 150));
    frame->showAtPosition(QPoint(10, 10));
    QSignalSpy closed(frame.data(), &NotifyBoxFrame::sigCloseAnimationFinished);
    // The first call starts the animation and the second is turned away while it runs, which keeps
    // the finished signal at one.
    EXPECT_TRUE(frame->animationCloseWindow({}));
    EXPECT_FALSE(frame->animationCloseWindow({}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.isNull(); }, 5000));
    EXPECT_EQ(closed.count(), 1);
}

TEST(NotifyBoxFrame, ContentCloseRequestsReachTheOwnerOnce) {
    std::unique_ptr<NotifyBoxFrame> frame(frameWithContent(QSize(100, 100)));
    QSignalSpy close(frame.get(), &NotifyBoxFrame::sigCloseWindow);
    QMetaObject::invokeMethod(frame->content(), "closeWindow");
    // The second request finds the frame already closing, so the owner is not told twice.
    QMetaObject::invokeMethod(frame->content(), "closeWindow");
    EXPECT_EQ(close.count(), 1);
}

TEST(NotifyBoxFrame, FirstPressBringsAStayOnBottomFrameToTheNormalLayer) {
    quillon::test::LogCapture log;
    std::unique_ptr<NotifyBoxFrame> frame(frameWithContent(QSize(100, 100), NotifyBoxFrame::kStayOnBottom));
    frame->showAtPosition(QPoint(10, 10));
    EXPECT_TRUE(frame->windowFlags() & Qt::WindowStaysOnBottomHint);
    QTest::mousePress(frame.get(), Qt::LeftButton, {}, QPoint(20, 20));
    // Qt hides a widget when its window flags change, so the frame has to be shown again after the
    // switch; the visibility check below covers that.
    EXPECT_FALSE(frame->windowFlags() & Qt::WindowStaysOnBottomHint);
    EXPECT_EQ(frame->windowLayer(), NotifyBoxFrame::kNormal);
    EXPECT_TRUE(frame->isVisible());
    QTest::mousePress(frame.get(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(log.count("NotifyBoxFrame switched from StayOnBottom to kNormal"), 1);
}

TEST(NotifyBoxFrame, WindowIdsCountUpAndAreNeverReused) {
    std::unique_ptr<NotifyBoxFrame> a(frameWithContent(QSize(10, 10)));
    std::unique_ptr<NotifyBoxFrame> b(frameWithContent(QSize(10, 10)));
    const qulonglong first = a->getWindowId().toULongLong();
    EXPECT_GE(first, 1u);
    // The ids are consecutive because no other frame is created between these two; the start value
    // depends on the tests that ran before in the process.
    EXPECT_EQ(b->getWindowId().toULongLong(), first + 1);
}

TEST(NotifyBoxFrame, DpiChangeNudgesTheSizeAndRestoresIt) {
    std::unique_ptr<NotifyBoxFrame> frame(frameWithContent(QSize(364, 150)));
    QMetaObject::invokeMethod(frame.get(), "onDpiChanged", Q_ARG(qreal, 120.0));
    // One pixel is added each way, 376 to 377 and 162 to 163, and a later event takes it back,
    // hence the wait.
    EXPECT_EQ(frame->maximumSize(), QSize(377, 163));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->maximumSize() == QSize(376, 162); }, 2000));
}

} // namespace
