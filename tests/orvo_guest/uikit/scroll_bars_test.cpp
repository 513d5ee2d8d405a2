/*
 * Exercises the arithmetic and the input handling of the scroll bars, then the scroll areas that
 * show and hide them. A request in pixels is clamped to the slider's travel (bar length minus
 * slider length) and reported as a ratio from 0 to 1; signal spies catch that ratio while the
 * slider's position is read directly. Clicks, wheel events and drags are synthesised and delivered
 * synchronously, so results can be checked right after the call. The area tests send Enter and
 * Leave and call the timeout slot by hand instead of waiting for the timer.
 */
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/customscrollarea.h"
#include "orvo_guest/uikit/horizontalscrollbar.h"
#include "orvo_guest/uikit/verticalscrollarea.h"
#include "orvo_guest/uikit/verticalscrollbar.h"

namespace {

using namespace UiKit;

// Returns the ratio of the latest signal. With no signal it gives -1, which is outside the 0 to 1
// range, so a missing report can't pass for a ratio of 0.
double lastRatio(const QSignalSpy &spy) {
    return spy.isEmpty() ? -1 : spy.last().first().toDouble();
}

// Sends a vertical wheel turn straight to the target. Only the angle delta is filled in and the
// pixel delta stays null; a positive delta means the wheel turned away from the user.
void wheelBar(QWidget *target, int delta) {
    QWheelEvent e(QPointF(1, 1), QPointF(target->mapToGlobal(QPoint(1, 1))), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
}

// Covers the conversion in both directions. With no travel the position is always 0 and the ratio
// depends on the request alone: above 0 gives 1.0, otherwise 0.0, which avoids dividing by zero.
TEST(ScrollPosition, ClampAndRatioIncludingNoTravel) {
    struct Case {
        int request, travel, position;
        double ratio;
    } cases[] = {
        {30, 60, 30, 0.5}, {-5, 60, 0, 0.0}, {100, 60, 60, 1.0}, {0, 0, 0, 0.0}, {1, 0, 0, 1.0}, {-1, 0, 0, 0.0},
    };
    for (const Case &c : cases) {
        // The function clamps its first argument in place, so it gets a copy and the request stays
        // intact for the failure message.
        int position = c.request;
        EXPECT_DOUBLE_EQ(clampScrollPosition(position, c.travel), c.ratio) << c.request << "/" << c.travel;
        EXPECT_EQ(position, c.position);
    }
    EXPECT_EQ(scrollPositionForRatio(0.5, 60), 30);
    EXPECT_EQ(scrollPositionForRatio(7.0, 60), 60);
    EXPECT_EQ(scrollPositionForRatio(-1.0, 60), 0);
    // NaN fails every ordinary comparison, so it would slip through a plain clamp; it has to end
    // up at 0.
    EXPECT_EQ(scrollPositionForRatio(std::numeric_limits<double>::quiet_NaN(), 60), 0);
}

// A ratio of 0.5 makes the slider half of the 120 px bar, which leaves 120 - 60 = 60 px of travel
// for the numbers below.
TEST(HorizontalScroll, RatioTableClicksAndWheel) {
    HorizontalScrollBar bar(0.5);
    HorizontalScrollSlider *slider = bar.slider();
    EXPECT_EQ(bar.size(), QSize(120, 4));
    EXPECT_EQ(slider->size(), QSize(60, 4));
    EXPECT_EQ(slider->travel(), 60);
    // The spy listens to the bar while the slider is moved, so these checks also cover the
    // slider's reports reaching the bar's own signal.
    QSignalSpy scrolled(&bar, &HorizontalScrollBar::sendHorizontalScroll);

    const struct {
        int x, pos;
        double ratio;
    } moves[] = {{30, 30, 0.5}, {-5, 0, 0.0}, {100, 60, 1.0}};
    for (const auto &m : moves) {
        slider->moveTo(m.x);
        EXPECT_EQ(slider->x(), m.pos);
        EXPECT_DOUBLE_EQ(lastRatio(scrolled), m.ratio);
    }

    // Back at 0 the slider covers 0 to 59, so the click at 100 hits the bare track. The slider's
    // right edge goes to the click: 100 - 60 = 40.
    slider->moveTo(0);
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(100, 2));
    EXPECT_EQ(slider->x(), 40);
    EXPECT_DOUBLE_EQ(lastRatio(scrolled), 40.0 / 60.0);
    const int reports = scrolled.count();
    // The slider now covers 40 to 99, so 70 falls on it, and the click must neither move it nor
    // produce a report.
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(70, 2));
    EXPECT_EQ(slider->x(), 40) << "a click on the slider does not move it";
    EXPECT_EQ(scrolled.count(), reports);

    wheelBar(&bar, 120); // away from the user: 120 px to the left, clamped
    EXPECT_EQ(slider->x(), 0);
    wheelBar(&bar, -120); // towards: the right edge lands 120 px right of the old left edge
    EXPECT_EQ(slider->x(), 60);

    scrolled.clear();
    // Setting the ratio from outside moves the slider, 0.25 * 60 = 15, but stays silent; only user
    // movement and moveTo report.
    bar.setScrollRatio(0.25);
    EXPECT_EQ(slider->x(), 15);
    EXPECT_TRUE(scrolled.isEmpty());
}

// The bar must be shown and the real cursor moved along with each synthetic event, so that the
// global position agrees whichever source a handler reads.
TEST(HorizontalScroll, DragSkipsJitterAndStopsWhenTheCursorStrays) {
    HorizontalScrollBar bar(0.5);
    bar.show();
    HorizontalScrollSlider *slider = bar.slider();
    QSignalSpy scrolled(slider, &HorizontalScrollSlider::sendHorizontalScroll);
    // Taken once before the drag: the slider moves during it, so mapping the same local point
    // later would give another global position.
    const QPoint pressAt = slider->mapToGlobal(QPoint(10, 2));
    QCursor::setPos(pressAt);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(10, 2));
    EXPECT_EQ(slider->hoverState(), 2);
    const auto drag = [&](int dx) {
        QCursor::setPos(pressAt + QPoint(dx, 0));
        QMouseEvent move(QEvent::MouseMove, QPointF(10 + dx, 2), QPointF(pressAt + QPoint(dx, 0)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    };
    drag(3);
    EXPECT_TRUE(scrolled.isEmpty()) << "a candidate at x 3 is jitter";
    drag(20);
    EXPECT_EQ(slider->x(), 20);
    // Far from the slider the drag stops following and shows the normal colour.
    QCursor::setPos(slider->mapToGlobal(QPoint(10, 40)));
    // The cursor is 40 px down while the slider is only 4 px high. The button is still held, yet
    // the position stays at 20 and the hover state drops from 2 to 0.
    QMouseEvent away(QEvent::MouseMove, QPointF(10, 40), QPointF(slider->mapToGlobal(QPoint(10, 40))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &away);
    EXPECT_EQ(slider->x(), 20);
    EXPECT_EQ(slider->hoverState(), 0);
    QTest::mouseRelease(slider, Qt::LeftButton);
    EXPECT_FALSE(slider->isPressed());
}

// Slider and bar have equal length, so travel is 0 and a plain position / travel would be 0 / 0.
// Both calls still report, with 0.0 for the request 0 and 1.0 for the request 5.
TEST(HorizontalScroll, FullWidthSliderNeverReportsNaN) {
    HorizontalScrollBar bar(1.0);
    QSignalSpy scrolled(&bar, &HorizontalScrollBar::sendHorizontalScroll);
    bar.slider()->moveTo(0);
    bar.slider()->moveTo(5);
    ASSERT_EQ(scrolled.count(), 2);
    EXPECT_DOUBLE_EQ(scrolled.at(0).first().toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(scrolled.at(1).first().toDouble(), 1.0);
}

// Same rules on the vertical axis: 0.25 of 300 px is a 75 px slider with 225 px of travel, so
// position 90 reports 90 / 225 = 0.4.
TEST(VerticalScroll, RatioTableTrackClicksAndWheel) {
    VerticalScrollBar bar(0.25, 300);
    VerticalScrollSlider *slider = bar.slider();
    EXPECT_EQ(bar.size(), QSize(4, 300));
    EXPECT_EQ(slider->height(), 75);
    EXPECT_EQ(slider->travel(), 225);
    QSignalSpy scrolled(&bar, &VerticalScrollBar::sendVerticalScroll);
    const struct {
        int top, pos;
        double ratio;
    } moves[] = {{300, 225, 1.0}, {-5, 0, 0.0}, {90, 90, 0.4}};
    for (const auto &m : moves) {
        slider->setSliderPosition(m.top);
        EXPECT_EQ(slider->y(), m.pos);
        EXPECT_DOUBLE_EQ(lastRatio(scrolled), m.ratio);
    }

    slider->setSliderPosition(0);
    // A click below the slider aligns its bottom edge with the click: 200 - 75 = 125.
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(2, 200));
    EXPECT_EQ(slider->y() + slider->height(), 200) << "the bottom edge lands on the click";
    // The right button is ignored, so the slider stays at the 125 set by the left click.
    QTest::mouseClick(&bar, Qt::RightButton, Qt::NoModifier, QPoint(2, 10));
    EXPECT_EQ(slider->y(), 125);

    slider->setSliderPosition(100);
    // 100 - 120 = -20 is clamped to 0 and reported as ratio 0.
    wheelBar(&bar, 120);
    EXPECT_EQ(slider->y(), 0);
    EXPECT_DOUBLE_EQ(lastRatio(scrolled), 0.0);
    const int reports = scrolled.count();
    // A wheel event without vertical movement must not even repeat the current ratio.
    wheelBar(&bar, 0);
    EXPECT_EQ(scrolled.count(), reports);

    scrolled.clear();
    bar.setScrollRatio(0.5);
    // 0.5 * 225 = 112.5 is truncated to 112.
    EXPECT_EQ(slider->y(), 112);
    EXPECT_TRUE(scrolled.isEmpty());

    // With no travel the slider can't leave 0, but a request of 40 still reports 1.0.
    VerticalScrollBar full(1.0, 300);
    QSignalSpy fullScrolled(&full, &VerticalScrollBar::sendVerticalScroll);
    full.slider()->setSliderPosition(0);
    full.slider()->setSliderPosition(40);
    EXPECT_EQ(full.slider()->y(), 0);
    EXPECT_DOUBLE_EQ(fullScrolled.at(0).first().toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(fullScrolled.at(1).first().toDouble(), 1.0);
}

// Starting from position 0, a move of 2 px is swallowed as jitter and one of 4 px is followed.
// Both offsets are measured from the press point, not from the previous move.
TEST(VerticalScroll, DragFromOriginNeedsMoreThanThreePixels) {
    VerticalScrollBar bar(0.25, 300);
    bar.show();
    VerticalScrollSlider *slider = bar.slider();
    QSignalSpy scrolled(slider, &VerticalScrollSlider::sendVerticalScroll);
    const QPoint pressAt = slider->mapToGlobal(QPoint(2, 10));
    QCursor::setPos(pressAt);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(2, 10));
    const auto drag = [&](QPoint delta) {
        QCursor::setPos(pressAt + delta);
        QMouseEvent move(QEvent::MouseMove, QPointF(QPoint(2, 10) + delta), QPointF(pressAt + delta), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    };
    drag(QPoint(1, 2));
    EXPECT_TRUE(scrolled.isEmpty());
    drag(QPoint(0, 4));
    EXPECT_EQ(slider->y(), 4);
}

// Walks through the visibility cycle: hidden at first, shown on Enter, timer started on Leave,
// timer cancelled by a new Enter, hidden on timeout.
TEST(VerticalScrollArea, BarShowsOnHoverHidesAfterTheTimerUnlessPinned) {
    VerticalScrollArea area(false);
    auto *content = new QLabel("content");
    content->setFixedSize(100, 1000);
    area.setContentWidget(content);
    EXPECT_EQ(area.contentWidget(), content);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(area.property("customScrollArea"), QVariant(true));
    EXPECT_EQ(area.hideTimer()->interval(), 3000);

    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&area, &enter);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QApplication::sendEvent(&area, &leave);
    EXPECT_TRUE(area.hideTimer()->isActive());
    QApplication::sendEvent(&area, &enter);
    EXPECT_FALSE(area.hideTimer()->isActive()) << "coming back keeps the bar";
    QApplication::sendEvent(&area, &leave);
    // Called by name as a direct call, which runs the timeout at once instead of after 3000 ms.
    // The slot must also stop the timer, as checked below.
    QMetaObject::invokeMethod(&area, "onTimerOut", Qt::DirectConnection);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(area.hideTimer()->isActive());

    // The bar was hidden just above and no Enter follows, so pinning has to bring it back as well
    // as make the timeout leave it alone.
    area.pinScrollBar();
    QApplication::sendEvent(&area, &leave);
    QMetaObject::invokeMethod(&area, "onTimerOut", Qt::DirectConnection);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

// Style sheet margins run top, right, bottom, left. The first flag moves the 2 px side gap from
// the bar to its handle and narrows the width from 10 to 6 px.
TEST(VerticalScrollArea, BarStyleByKindAndMargins) {
    const QString compact = VerticalScrollArea::scrollBarStyle(true, 10, 10);
    EXPECT_TRUE(compact.contains("margin:10px 0px 10px 0px;"));
    EXPECT_TRUE(compact.contains("width:6px;border-radius:3px;margin:0px 2px 0px 2px;}"));
    VerticalScrollArea area(false);
    area.setScrollBarMargins(4, 8);
    const QString sheet = area.verticalScrollBar()->styleSheet();
    EXPECT_TRUE(sheet.startsWith("QScrollBar:vertical{margin:4px 2px 8px 2px;"));
    EXPECT_TRUE(sheet.contains("width:10px;border-radius:3px;margin:0px 0px 0px 0px;}"));
}

// Built with true, the area starts with its vertical bar available, and the timeout still switches
// it off.
TEST(CustomScrollArea, TransparentFramelessWithThinBars) {
    CustomScrollArea area(true);
    EXPECT_TRUE(area.widgetResizable());
    EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_TRUE(area.verticalScrollBar()->styleSheet().contains("min-height:50px"));
    EXPECT_TRUE(area.horizontalScrollBar()->styleSheet().contains("min-width:50px"));
    area.setResizable(false);
    EXPECT_FALSE(area.widgetResizable());
    QMetaObject::invokeMethod(&area, "onTimerOut", Qt::DirectConnection);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

} // namespace
