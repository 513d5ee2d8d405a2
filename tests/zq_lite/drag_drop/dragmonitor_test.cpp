// The drag monitor with a window-event source the test fires, and the X11
// source against an X server of the test's own.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "drag_test_util.h"
#include "support/log_capture.h"
#include "support/xvfb_display.h"
#include "zq_lite/drag_drop/dragmonitor.h"

using namespace dragtest;

namespace {

TEST(DragMonitor, OneStartPerDragAndTheEndFromThePoll) {
    FakePlatform fake;
    DragMonitor monitor;
    monitor.setPollInterval(5);
    QSignalSpy started(&monitor, &DragMonitor::dragStarted);
    QSignalSpy ended(&monitor, &DragMonitor::dragEnded);
    monitor.start();
    monitor.start();
    EXPECT_EQ(fake.events->installs, 1);

    fake.events->create(0x10, "sysdragimage");               // case differs
    fake.events->create(0x11, "SysDragImageX");              // longer
    fake.events->create(0x12, platform::kDragImageClass, 3); // not the window itself
    EXPECT_EQ(started.count(), 0);
    fake.events->create(0x20);
    fake.events->create(0x21); // a second image window of the same drag
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(monitor.trackedCount(), 2u);
    fake.events->destroy(0x20); // the image goes while the button is down
    QTest::qWait(30);
    EXPECT_EQ(ended.count(), 0);
    EXPECT_TRUE(monitor.isDragActive());
    *fake.button = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 2000));
    EXPECT_EQ(monitor.trackedCount(), 0u);

    // A new drag starts again; stop ends it without a signal.
    *fake.button = true;
    fake.events->create(0x30);
    EXPECT_EQ(started.count(), 2);
    monitor.stop();
    *fake.button = false;
    QTest::qWait(30);
    EXPECT_EQ(ended.count(), 1);
    fake.events->create(0x31); // no hook: nothing
    EXPECT_EQ(started.count(), 2);
}

TEST(DragMonitor, DestroyedMonitorHearsNothing) {
    FakePlatform fake;
    auto monitor = std::make_unique<DragMonitor>();
    monitor->start();
    fake.events->create(0x40);
    monitor.reset();
    // The hook is gone with the monitor; a late callback finds no monitor.
    DragMonitor::winEventCallback(platform::EVENT_OBJECT_CREATE, 0x41, 0);
    EXPECT_FALSE(fake.events->installed());
}

// A second client of a test's own X server takes the drag selection as a drag source does.
TEST(X11DragSource, EachTakingOfTheDragSelectionIsADragImage) {
    quillon::test::XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    auto source = platform::createX11DragSource(server.display().c_str());
    ASSERT_TRUE(source);
    std::vector<std::pair<uint32_t, uintptr_t>> events;
    ASSERT_TRUE(source->install([&](uint32_t event, uintptr_t hwnd, int32_t) { events.emplace_back(event, hwnd); }));

    Display *dragger = XOpenDisplay(server.display().c_str());
    ASSERT_NE(dragger, nullptr);
    const Window window = XCreateSimpleWindow(dragger, DefaultRootWindow(dragger), 0, 0, 10, 10, 0, 0, 0);
    const Atom selection = XInternAtom(dragger, "XdndSelection", False);
    XSetSelectionOwner(dragger, selection, window, CurrentTime);
    XFlush(dragger);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 1; }, 5000));
    EXPECT_EQ(events[0].first, platform::EVENT_OBJECT_CREATE);
    EXPECT_EQ(source->className(events[0].second), platform::kDragImageClass);
    // The same owner starting a second drag is a second drag image.
    XSetSelectionOwner(dragger, selection, window, CurrentTime);
    XFlush(dragger);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 3; }, 5000));
    EXPECT_EQ(events[1], std::make_pair(platform::EVENT_OBJECT_DESTROY, events[0].second));
    EXPECT_EQ(events[2].first, platform::EVENT_OBJECT_CREATE);
    EXPECT_NE(events[2].second, events[0].second);
    source->uninstall();
    XCloseDisplay(dragger);
}

} // namespace
