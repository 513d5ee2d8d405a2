/*
 * Checks how a window handle is turned into the mode of the display it is on, first against a fake
 * list of displays and placements, then against Qt's own screens. Both tests ask
 * platform::windowDisplayMode, whose false result means there is no mode to give for that handle.
 */
#include <memory>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include "platform/displays.h"
#include "platform/native_window.h"
#include "support/fake_system.h"

namespace {

TEST(WindowDisplay, FakeDisplaysKnowWhereEachWindowIs) {
    quillon::test::FakeDisplays fake;
    fake.add(u"Main", 60);
    fake.add(u"Side", 144, true, true, 2560, 1440);
    fake.add(u"Broken", 75, true, false);
    // Only the addresses of these ints matter: they stand as window handles. The placements count
    // displays from 0, so 1 is Side, 2 is Broken and 7 lies past the three that were added.
    int a = 0;
    int b = 0;
    int c = 0;
    fake.placeWindow(&a, 1);
    fake.placeWindow(&b, 2);
    fake.placeWindow(&c, 7);

    platform::DisplayDevice mode;
    ASSERT_TRUE(platform::windowDisplayMode(&a, mode));
    EXPECT_EQ(mode.description, u"Side");
    EXPECT_EQ(mode.frequency, 144u);
    EXPECT_EQ(mode.width, 2560);
    // No mode: unreadable, a display the list does not have, an unplaced window.
    EXPECT_FALSE(platform::windowDisplayMode(&b, mode));
    EXPECT_FALSE(platform::windowDisplayMode(&c, mode));
    int unplaced = 0;
    EXPECT_FALSE(platform::windowDisplayMode(&unplaced, mode));
    EXPECT_FALSE(platform::windowDisplayMode(nullptr, mode));
}

// Without a fake the answer comes from Qt's screens (the offscreen platform has one).
TEST(WindowDisplay, QtWindowsAndWidgetsAreOnTheirScreen) {
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    platform::DisplayDevice mode;

    QWindow window;
    window.setGeometry(10, 10, 200, 100);
    EXPECT_TRUE(platform::windowDisplayMode(platform::nativeWindow(&window), mode));
    EXPECT_TRUE(mode.primary);
    EXPECT_TRUE(mode.modeAvailable);

    auto top = std::make_unique<QWidget>();
    top->setGeometry(20, 20, 300, 200);
    auto *child = new QWidget(top.get());
    const platform::NativeWindow childHandle = platform::nativeWindow(child);
    EXPECT_TRUE(platform::windowDisplayMode(childHandle, mode));
    EXPECT_TRUE(mode.primary);

    // Deleting top deletes its child too, so childHandle now names a widget that is gone; the
    // lookup must notice that.
    top.reset();
    EXPECT_FALSE(platform::windowDisplayMode(childHandle, mode));
    int notAWindow = 0;
    EXPECT_FALSE(platform::windowDisplayMode(&notAWindow, mode));
}

} // namespace
