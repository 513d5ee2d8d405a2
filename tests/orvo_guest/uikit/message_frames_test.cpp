/*
 * Drives message frames and the boxes they host through real key and mouse events, checking
 * geometry, signal order and lifetime. A host frame takes a content widget, usually shows it at
 * once, and closes on a key, a timer or the content's own request. Signals are appended to a
 * string list so that their order can be compared as a whole. Closing emits signals straight away
 * but deletes the frame later, so tests hold a QPointer and flush deferred deletes before
 * expecting null. Some steps are queued and need processEvents first. The operating system version
 * comes from an ini file in the test sysroot, written before the frames are built.
 */
#include <fstream>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/newui/command_message_box.h"
#include "orvo_guest/uikit/newui/common_content_box.h"
#include "orvo_guest/uikit/newui/global_message_frame.h"
#include "orvo_guest/uikit/newui/modal_box_frame.h"
#include "orvo_guest/uikit/newui/shadow_pixmap.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/shadow_frames.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

using namespace UiKit;

// Replaces the whole file, so nothing from an earlier case stays behind. The body brings its own
// line ends, and the stream is closed before the function returns, so a frame built next reads
// complete text.
void writeFrameHostIni(const std::string &body) {
    std::ofstream(quillon::test::currentSysroot() / "host.ini") << "[host]\n" << body;
}

// processEvents() does not deliver DeferredDelete events, so objects given to deleteLater() would
// outlive it in a test body. Asking for this event type by name with a null receiver deletes the
// pending objects of this thread at once.
void flushFrameDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A real mouse event at a point of the widget, with the global position the
// frame's drag arithmetic reads.
void sendFrameMouse(QWidget *widget, QEvent::Type type, const QPoint &local, Qt::MouseButton button,
                    Qt::MouseButtons buttons) {
    QMouseEvent event(type, local, widget->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Starts from the global point and derives the local one at the moment of sending. During a drag
// the frame moves between events, so a fixed local point would mean a different screen position
// each time. Moves keep button at NoButton and name the held button in buttons, as Qt does.
void sendMouseAtGlobal(QWidget *widget, QEvent::Type type, const QPoint &global, Qt::MouseButtons buttons,
                       Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, widget->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Content whose answer to the close question can be switched, with counters that show how often
// the frame called back. By default it asks, so closing goes through a question box carrying the
// texts below.
class QuitAskingContent : public ModalContentBase {
public:
    using ModalContentBase::ModalContentBase;
    bool askQuit = true;
    int quitConfirmed = 0;
    int backs = 0;
    bool needQuitConfirm() override { return askQuit; }
    void handleQuitConfirmed() override { ++quitConfirmed; }
    void handleBack() override { ++backs; }
    void quitQuestionTexts(QString &title, QString &content, QString &okText) override {
        title = "Leave?";
        content = "Unsaved changes are lost.";
        okText = "Leave";
    }
};

// The content gets its fixed size before it is handed over, because the frame derives its own size
// from it: 400x300 becomes 592x536. The frame has no parent, so the caller must own it or pass it
// to a host; contentOut only lends a pointer to the content.
ModalBoxFrame *newModalBox(QSize contentSize = QSize(400, 300), QuitAskingContent **contentOut = nullptr) {
    auto *content = new QuitAskingContent;
    content->setFixedSize(contentSize);
    auto *frame = new ModalBoxFrame;
    frame->setContentWidget(content);
    if (contentOut) {
        *contentOut = content;
    }
    return frame;
}

// Records the frame's signals in the order they come.
struct FrameSignals {
    QStringList seen;
    // The lambdas capture this and have no context object, so the recorder must stay at its
    // address for as long as the frame can emit.
    explicit FrameSignals(GlobalMessageFrame *frame) {
        QObject::connect(frame, &GlobalMessageFrame::sigTimeOutClose, [this] { seen << "timeout"; });
        QObject::connect(frame, &GlobalMessageFrame::sigOkBtnClicked,
                         [this](int param) { seen << QString("ok %1").arg(param); });
        QObject::connect(frame, &GlobalMessageFrame::sigCloseWindow, [this] { seen << "close"; });
        QObject::connect(frame, &GlobalMessageFrame::sigWebViewVisible,
                         [this](bool visible) { seen << QString("webview %1").arg(visible); });
        QObject::connect(frame, &GlobalMessageFrame::sigWindowDestroyed, [this] { seen << "destroyed"; });
    }
};

TEST(GlobalMessageFrame, ModalFrameClosesOnEscapeWithSignalsInOrder) {
    QWidget parent;
    parent.resize(800, 700);
    parent.show();
    ModalBoxFrame *box = newModalBox();
    QPointer<GlobalMessageFrame> frame = new GlobalMessageFrame(true, false, box->size(), &parent);
    // Connected before setContentWidget(), because showing the frame already emits the first web
    // view signal.
    FrameSignals record(frame);
    // The second argument shows the frame at once, the third starts the auto-close timer.
    frame->setContentWidget(box, true, false);
    EXPECT_TRUE(frame->isWindow());
    EXPECT_EQ(frame->windowModality(), Qt::WindowModal);
    // The frame has the box's size, so the box sits at (0, 0) and its title bar keeps its
    // coordinates: 96 of shadow, then 400 by 44.
    EXPECT_EQ(frame->contentDragArea(), QRect(96, 96, 400, 44));
    EXPECT_EQ(record.seen, QStringList{"webview 0"});

    QTest::keyClick(frame, Qt::Key_Return); // Return confirms only when asked to
    EXPECT_EQ(record.seen, QStringList{"webview 0"});
    QTest::keyClick(frame, Qt::Key_Escape);
    // All of these arrive during the key press, while the object still exists; it goes away only
    // with the deferred delete below.
    EXPECT_EQ(record.seen, (QStringList{"webview 0", "close", "webview 1", "destroyed"}));
    flushFrameDeletes();
    EXPECT_TRUE(frame.isNull());
}

TEST(GlobalMessageFrame, FollowerEmitsNoWebViewSignalAndFollowsItsParent) {
    QWidget parent;
    parent.move(120, 80);
    parent.show();
    QPointer<GlobalMessageFrame> frame = new GlobalMessageFrame(false, true, QSize(200, 100), &parent);
    FrameSignals record(frame);
    frame->setContentWidget(new MessageContentWidget(QSize(100, 50)), true, false);
    EXPECT_TRUE(frame->isWindow());
    // Called directly, so the check does not depend on when the frame would refresh its position
    // by itself.
    frame->onRefreshPosition();
    EXPECT_EQ(frame->pos(), parent.pos());
    frame->closeWindow();
    // The same close as for other frames, but without the web view signal in between.
    EXPECT_EQ(record.seen, (QStringList{"close", "destroyed"}));
}

TEST(GlobalMessageFrame, EnterConfirmsWithItsParameterAndAutoCloseGoesThroughTheEventLoop) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    {
        auto *frame = new GlobalMessageFrame(false, false, QSize(300, 200), &parent);
        FrameSignals record(frame);
        frame->setEnterKeyConfirm(true, 7);
        frame->setContentWidget(new MessageContentWidget(QSize(100, 50)), true, false);
        QTest::keyClick(frame, Qt::Key_Enter);
        // The 7 given to setEnterKeyConfirm() comes back in the OK signal, which is sent before
        // the close sequence starts.
        EXPECT_EQ(record.seen, (QStringList{"webview 0", "ok 7", "close", "webview 1", "destroyed"}));
    }
    {
        QPointer<GlobalMessageFrame> frame = new GlobalMessageFrame(false, false, QSize(300, 200), &parent);
        FrameSignals record(frame);
        frame->setContentWidget(new MessageContentWidget(QSize(100, 50)), true, true);
        ASSERT_NE(frame->autoCloseTimer(), nullptr);
        EXPECT_EQ(frame->autoCloseTimer()->interval(), GlobalMessageFrame::kAutoCloseMs);
        EXPECT_TRUE(frame->autoCloseTimer()->isActive());
        // The timer fires now; its slot runs only once the event loop turns.
        QMetaObject::invokeMethod(frame->autoCloseTimer(), "timeout", Qt::DirectConnection);
        EXPECT_EQ(record.seen, QStringList{"webview 0"});
        // Runs the queued slot: the timeout is reported first, then the frame closes in the usual
        // order.
        QCoreApplication::processEvents();
        EXPECT_EQ(record.seen, (QStringList{"webview 0", "timeout", "close", "webview 1", "destroyed"}));
    }
}

TEST(GlobalMessageFrame, ContentIsCentredButNeverPlacedOutside) {
    QWidget parent;
    auto *frame = new GlobalMessageFrame(false, false, QSize(300, 200), &parent);
    auto *small = new MessageContentWidget(QSize(100, 50));
    frame->setContentWidget(small, false, false);
    // (300 - 100) / 2 = 100 and (200 - 50) / 2 = 75.
    EXPECT_EQ(small->pos(), QPoint(100, 75));
    EXPECT_TRUE(frame->isHidden());
    auto *other = new GlobalMessageFrame(false, false, QSize(300, 200), &parent);
    auto *large = new MessageContentWidget(QSize(500, 100));
    other->setContentWidget(large, false, false);
    // (300 - 500) / 2 = -100 is held at 0, so the content's left edge stays reachable; y is (200 -
    // 100) / 2 = 50.
    EXPECT_EQ(large->pos(), QPoint(0, 50));
}

TEST(GlobalMessageFrame, BlockedKeyboardCloseRefusesAltAloneAndIgnoresEscape) {
    QWidget parent;
    parent.show();
    QPointer<GlobalMessageFrame> frame = new GlobalMessageFrame(true, false, QSize(300, 200), &parent);
    frame->setKeyboardCloseBlocked(true);
    frame->setContentWidget(new MessageContentWidget(QSize(100, 50)), true, false);
    QTest::keyClick(frame, Qt::Key_Escape);
    EXPECT_TRUE(frame->isVisible());

    QTest::keyPress(frame, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_FALSE(frame->close()); // Alt+F4
    EXPECT_TRUE(frame->isVisible());
    // Closing is refused only while Alt is the sole modifier, so adding Shift lets the same call
    // through.
    QTest::keyPress(frame, Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_TRUE(frame->close());
    // Qt keeps the modifier state for the whole application, so the keys are released with no
    // modifiers left or they could still count as held in later tests. It goes through the parent
    // because the frame has just closed.
    QTest::keyRelease(&parent, Qt::Key_Shift, Qt::NoModifier);
    flushFrameDeletes();
    EXPECT_TRUE(frame.isNull());
}

TEST(GlobalMessageFrame, DragAreaMovesTheFrameUnlessBlockedOrNearTheOrigin) {
    QWidget parent;
    parent.show();
    ModalBoxFrame *box = newModalBox();
    auto *frame = new GlobalMessageFrame(true, false, box->size(), &parent);
    frame->setContentWidget(box, true, false);
    frame->move(50, 50);
    const QPoint pressAt(100, 100); // inside the title bar (96, 96, 400, 44)
    const QPoint pressGlobal = frame->mapToGlobal(pressAt);
    // Distance from the frame's top-left to the pressed point. A drag keeps it constant, so moving
    // the mouse to offset + P should put the frame at P.
    const QPoint offset = pressGlobal - frame->pos();

    // The title bar ends at y = 96 + 44 = 140, so 200 lies in the content.
    sendFrameMouse(frame, QEvent::MouseButtonPress, QPoint(100, 200), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(frame->isDragging()); // below the title bar
    sendFrameMouse(frame, QEvent::MouseButtonRelease, QPoint(100, 200), Qt::LeftButton, Qt::NoButton);

    sendFrameMouse(frame, QEvent::MouseButtonPress, pressAt, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(frame->isDragging());
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(200, 120), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(200, 120));
    // A new top-left of Manhattan length 3 or less is not taken.
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(2, 1), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(200, 120));
    // 3 + 1 = 4 is the first length past the limit, while 2 + 1 = 3 above was ignored.
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(3, 1), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(3, 1));

    // The content's signal blocks its host. Blocking ignores moves but does not end the drag:
    // after unblocking, the next move works without a new press.
    emit box->sigBlockMove(true);
    EXPECT_TRUE(frame->isMoveBlocked());
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(300, 300), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(3, 1));
    emit box->sigBlockMove(false);
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(300, 300), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(300, 300));
    sendMouseAtGlobal(frame, QEvent::MouseButtonRelease, offset + QPoint(300, 300), Qt::NoButton, Qt::LeftButton);
    EXPECT_FALSE(frame->isDragging());

    // The system move is the window system's: refused here, so nothing moves.
    quillon::test::LogCapture log;
    frame->enableNewMoveFeature(true);
    EXPECT_TRUE(log.has("info", "enable new move feature, enable:1"));
    sendFrameMouse(frame, QEvent::MouseButtonPress, pressAt, Qt::LeftButton, Qt::LeftButton);
    sendMouseAtGlobal(frame, QEvent::MouseMove, offset + QPoint(10, 10), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), QPoint(300, 300));
    frame->close();
}

// The lines to put under [host] and whether square corners are expected with them.
struct CornerCase {
    const char *hostIni;
    bool legacy;
};

// 21999 and 22000 pin both sides of the limit. The last case names an old build but makes the
// version query fail, and the result is round corners, so a failure counts as a new system.
TEST(CornerStyle, SquareBelowBuild22000AndRoundFromItOrWhenTheQueryFails) {
    const CornerCase cases[] = {
        {"os_version=10.0.19045\n", true},  {"os_version=6.1.7601\n", true},
        {"os_version=10.0.21999\n", true},  {"os_version=10.0.22000\n", false},
        {"os_version=10.0.22631\n", false}, {"os_version=10.0.19045\nunavailable=RtlGetNtVersionNumbers\n", false},
    };
    for (const CornerCase &c : cases) {
        SCOPED_TRACE(c.hostIni);
        writeFrameHostIni(c.hostIni);
        QWidget parent;
        // Built inside the loop, after the ini is written, so that each set of frames sees its own
        // version; the parent deletes them at the end of the round.
        auto *overlay = new GlobalMessageFrame(false, false, QSize(100, 100), &parent);
        auto *follower = new GlobalMessageFrame(false, true, QSize(100, 100), &parent);
        auto *modalFollower = new GlobalMessageFrame(true, true, QSize(100, 100), &parent);
        EXPECT_EQ(overlay->legacyCorners(), c.legacy);
        EXPECT_EQ(overlay->maskRadius(), 0);
        overlay->setRoundedCorners(true);
        // A plain overlay has radius 0 until rounding is asked for, then 7, but on a legacy system
        // the request has no effect. A follower gets its 8 without asking.
        EXPECT_EQ(overlay->maskRadius(), c.legacy ? 0 : 7);
        EXPECT_EQ(follower->maskRadius(), c.legacy ? 0 : 8);
        // A modal frame gives -1 on old and new systems alike, even when it is also a follower.
        EXPECT_EQ(modalFollower->maskRadius(), -1);
        ModalBoxFrame box(&parent);
        EXPECT_EQ(box.legacyCorners(), c.legacy);
    }
}

TEST(ModalBoxFrame, GeometryAroundItsContent) {
    QuitAskingContent *content = nullptr;
    std::unique_ptr<ModalBoxFrame> frame(newModalBox(QSize(400, 300), &content));
    // Width is 400 + 2 * 96, height is 300 + 44 for the title bar + 2 * 96. contentSize() leaves
    // out the shadow but counts the title bar, hence 344.
    EXPECT_EQ(frame->size(), QSize(592, 536));
    EXPECT_EQ(frame->contentSize(), QSize(400, 344));
    EXPECT_EQ(frame->titleBar()->size(), QSize(400, 44));
    frame->show();
    EXPECT_EQ(frame->titleBar()->pos(), QPoint(96, 96));
    EXPECT_EQ(content->pos(), QPoint(96, 140));
    // Relative to the title bar, not to the frame.
    EXPECT_EQ(frame->closeButton()->pos(), QPoint(400 - 38, 6));
    EXPECT_EQ(frame->dragArea(), QRect(96, 96, 400, 44));
    // Centres the visible box, not the shadow around it.
    EXPECT_EQ(frame->centeredPosition(1000, 800), QPoint((1000 - 400) / 2 - 96, (800 - 344) / 2 - 96));

    EXPECT_TRUE(frame->backButton()->isHidden());
    // The button stays hidden until the content asks for it, and its click is passed back to the
    // content's handleBack().
    content->showBackButton(true);
    EXPECT_FALSE(frame->backButton()->isHidden());
    emit frame->backButton()->btnClicked();
    EXPECT_EQ(content->backs, 1);
}

TEST(ModalBoxFrame, BackgroundSlicesAtRatiosOneAndOneAndAHalf) {
    EXPECT_EQ(ModalBoxFrame::cornerSlice(1.0), 104);
    // The slice is in device pixels and grows with the ratio: 104 * 1.5 = 156.
    EXPECT_EQ(ModalBoxFrame::cornerSlice(1.5), 156);
    for (double ratio : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(ratio);
        const QPixmap bk = ModalBoxFrame::buildBackground(QSize(592, 536), ratio, false);
        // The pixmap is in device pixels too, 888x804 at ratio 1.5, while its ratio keeps the
        // logical size at 592x536.
        EXPECT_EQ(bk.size(), QSize(int(592 * ratio), int(536 * ratio)));
        EXPECT_DOUBLE_EQ(bk.devicePixelRatio(), ratio);
        const QImage image = bk.toImage();
        const int c = ModalBoxFrame::cornerSlice(ratio);
        EXPECT_EQ(image.pixelColor(c + 10, c + 10), QColor(248, 251, 253)); // the inside fill
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);                       // the shadow fades out at the edge
    }
    // Smaller than its corners: the middle pieces shrink to nothing instead of turning negative.
    EXPECT_EQ(ModalBoxFrame::buildBackground(QSize(100, 100), 1.0, true).size(), QSize(100, 100));
}

TEST(ModalBoxFrame, QuitQuestionConfirmThenCancelWithMoveBlockedMeanwhile) {
    QWidget parent;
    parent.show();
    QuitAskingContent *content = nullptr;
    ModalBoxFrame *box = newModalBox(QSize(400, 300), &content);
    auto *frame = new GlobalMessageFrame(true, false, box->size(), &parent);
    frame->setContentWidget(box, true, false);
    QStringList seen;
    QObject::connect(box, &MessageContentWidget::sigBlockMove,
                     [&seen](bool block) { seen << QString("block %1").arg(block); });
    QObject::connect(box, &MessageContentWidget::sigCloseWindow, [&seen] { seen << "close"; });

    // Cancel: the question closes itself, then the frame lets dragging resume.
    QMetaObject::invokeMethod(box, "onClose");
    EXPECT_TRUE(frame->isMoveBlocked());
    auto *question = box->findChild<QuitQuestionBox *>();
    ASSERT_NE(question, nullptr);
    // Covers the title bar and the content (44 + 300 = 344) but not the shadow.
    EXPECT_EQ(question->geometry(), QRect(96, 96, 400, 344));
    auto *ask = question->findChild<CommandMessageBox *>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->okButton()->text(), "Leave");
    ask->cancelButton()->click();
    // The click alone changes nothing here, as its effect is queued. processEvents() then runs it,
    // and the flush deletes the question.
    EXPECT_EQ(seen, QStringList{"block 1"});
    QCoreApplication::processEvents();
    flushFrameDeletes();
    EXPECT_EQ(seen, (QStringList{"block 1", "block 0"}));
    // The old question must be gone before the next one opens, or findChild() in the second half
    // could return the wrong box.
    EXPECT_EQ(box->findChild<QuitQuestionBox *>(), nullptr);
    EXPECT_FALSE(frame->isMoveBlocked());

    // Confirm: the content hears of it first, then the frame asks to close.
    seen.clear();
    QPointer<GlobalMessageFrame> guard(frame);
    QMetaObject::invokeMethod(box, "onClose");
    ask = box->findChild<QuitQuestionBox *>()->findChild<CommandMessageBox *>();
    ask->okButton()->click();
    EXPECT_EQ(seen, QStringList{"block 1"});
    QCoreApplication::processEvents();
    EXPECT_EQ(content->quitConfirmed, 1);
    // Here the close request comes before dragging is released, whereas cancelling sends no close
    // at all.
    EXPECT_EQ(seen, (QStringList{"block 1", "close", "block 0"}));
    flushFrameDeletes();
    EXPECT_TRUE(guard.isNull()); // the host closed on the frame's request
}

TEST(ModalBoxFrame, CloseWithoutQuestionAsksTheHostAtOnce) {
    QuitAskingContent *content = nullptr;
    // There is no host to react to the close signal, so the test owns the box and can still
    // inspect it afterwards.
    std::unique_ptr<ModalBoxFrame> box(newModalBox(QSize(200, 100), &content));
    content->askQuit = false;
    QSignalSpy close(box.get(), &MessageContentWidget::sigCloseWindow);
    QMetaObject::invokeMethod(box.get(), "onClose");
    EXPECT_EQ(close.count(), 1);
    EXPECT_EQ(box->findChild<QuitQuestionBox *>(), nullptr);
}

TEST(ModalBoxFrame, MessagesReplaceEachOtherAndCloseOnce) {
    QuitAskingContent *content = nullptr;
    std::unique_ptr<ModalBoxFrame> box(newModalBox(QSize(400, 300), &content));
    box->show();
    auto *first = new QLabel("first");
    first->setFixedSize(200, 100);
    content->showMessageWindow(first, false, 0);
    QPointer<GlobalMessageFrame> firstOverlay = box->messageFrame();
    ASSERT_FALSE(firstOverlay.isNull());
    // The overlay is a child widget laid over the visible part of the box, title bar included, and
    // not a window of its own.
    EXPECT_EQ(firstOverlay->geometry(), QRect(96, 96, 400, 344));
    EXPECT_FALSE(firstOverlay->isWindow());
    auto *shown = firstOverlay->findChild<CommonContentBox *>();
    ASSERT_NE(shown, nullptr);
    // The label's 200x100 gains 40 on each side. The result is centred in the overlay: (400 - 280)
    // / 2 = 60 and (344 - 180) / 2 = 82.
    EXPECT_EQ(shown->size(), QSize(280, 180));
    EXPECT_EQ(shown->pos(), QPoint(60, 82));

    auto *second = new QLabel("second");
    second->setFixedSize(200, 100);
    content->showMessageWindow(second, true, 5);
    // The replaced overlay is deleted later, not inside the second call, so it has to be flushed
    // before the check.
    flushFrameDeletes();
    EXPECT_TRUE(firstOverlay.isNull());
    QPointer<GlobalMessageFrame> secondOverlay = box->messageFrame();
    ASSERT_FALSE(secondOverlay.isNull());

    // Escape closes the overlay by itself; a later closeMessage has nothing to do.
    QTest::keyClick(secondOverlay, Qt::Key_Escape);
    flushFrameDeletes();
    EXPECT_TRUE(secondOverlay.isNull());
    content->closeMessageWindow();
    EXPECT_EQ(box->messageFrame(), nullptr);

    quillon::test::LogCapture log;
    QuitAskingContent loose;
    QLabel orphan("orphan");
    loose.showMessageWindow(&orphan, false, 0);
    loose.closeMessageWindow();
    // Content outside a modal frame only logs, once per call. The label lives on the stack, so
    // neither call may take ownership of it.
    EXPECT_EQ(log.count("pModalBoxFrame is nullptr"), 2);
}

TEST(ShadowFrames, FrameIsTheWidgetPlusFortyAllRound) {
    auto *card = new QWidget;
    card->setFixedSize(448, 170);
    QPointer<ShawdowContainerFrame> frame = new ShawdowContainerFrame;
    frame->setContentWidget(card);
    // 448 + 2 * 40 by 170 + 2 * 40.
    EXPECT_EQ(frame->size(), QSize(528, 250));
    frame->show();
    EXPECT_EQ(card->pos(), QPoint(40, 40));
    EXPECT_EQ(frame->shadow().size(), QSize(528, 250));
    frame->close();
    flushFrameDeletes();
    EXPECT_TRUE(frame.isNull()); // deletes itself when closed

    auto *content = new QuitAskingContent;
    content->setFixedSize(448, 170);
    ModalBoxFrameWithoutTitle titleless;
    titleless.setContentWidget(content);
    EXPECT_EQ(titleless.size(), QSize(528, 250));
    // With no title bar, the top 48 of the content, inside the shadow, serves as the drag strip.
    EXPECT_EQ(titleless.dragArea(), QRect(40, 40, 448, 48));
    QSignalSpy close(&titleless, &MessageContentWidget::sigCloseWindow);
    // The frame passes its content's close request on as its own, exactly once.
    emit content->sigCloseWindow();
    EXPECT_EQ(close.count(), 1);
}

TEST(ShadowFrames, SlicesAtRatiosOneAndTwo) {
    {
        const NineSliceLayout layout = shadowSliceLayout(QSize(140, 140), QSize(528, 250), 1.0);
        // The 140x140 source is cut into 48-pixel corners and strips one pixel wide, taken at 50,
        // which are stretched along the edges. The inner area is what two corners leave: 528 - 96
        // = 432 by 250 - 96 = 154.
        EXPECT_EQ(layout.pieces[TopLeft].source, QRect(0, 0, 48, 48));
        EXPECT_EQ(layout.pieces[Top].source, QRect(50, 0, 1, 48));
        EXPECT_EQ(layout.pieces[Left].source, QRect(0, 50, 48, 1));
        EXPECT_EQ(layout.inner, QRect(48, 48, 432, 154));
        const QImage image = buildShadowPixmap(QSize(528, 250), 1.0).toImage();
        EXPECT_EQ(image.pixelColor(100, 100), QColor(248, 251, 253));
    }
    {
        const NineSliceLayout layout = shadowSliceLayout(QSize(280, 280), QSize(528, 250), 2.0);
        EXPECT_EQ(layout.pieces[TopLeft].source, QRect(0, 0, 96, 96));
        EXPECT_EQ(layout.pieces[Top].source, QRect(100, 0, 1, 96));
        // At ratio 2 corners are 96, so the last one starts at 280 - 96 = 184.
        EXPECT_EQ(layout.pieces[BottomRight].source, QRect(184, 184, 96, 96));
        EXPECT_EQ(layout.inner, QRect(96, 96, 1056 - 192, 500 - 192));
        const QPixmap pixmap = buildShadowPixmap(QSize(528, 250), 2.0);
        EXPECT_EQ(pixmap.size(), QSize(1056, 500));
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
    }
    // Narrower than two corners: no negative middle.
    const NineSliceLayout narrow = shadowSliceLayout(QSize(140, 140), QSize(60, 60), 1.0);
    // 60 - 2 * 48 would be -36, which is held at 0.
    EXPECT_EQ(narrow.inner.width(), 0);
}

} // namespace
