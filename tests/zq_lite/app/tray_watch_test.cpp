// The tray watch on a real X display: a tray that appears and goes away is
// heard from Qt, without asking again at an interval.
//
// Qt's X11 platform runs in a child process of the test (this executable,
// with the one test that does the work): the keymap library of that platform
// reads past a string it duplicates, which the strict string checks of the
// sanitizer build report, and those options are fixed at a process's start.
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "support/fake_x_tray.h"
#include "support/xvfb_display.h"
#include "zq_lite/app/tray_watch.h"

namespace {

constexpr char kChildVariable[] = "QUILLON_TRAY_WATCH_CHILD";

// The child's part: Qt on the display the parent started.
TEST(TrayWatchOnX11, ChildFollowsATrayThatComesAndGoes) {
    if (!std::getenv(kChildVariable)) {
        GTEST_SKIP() << "runs in the child of TrayWatchOnX11.ATrayThatComesAndGoesIsHeardWithoutPolling";
    }
    int argc = 1;
    char name[] = "tray_watch_child";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), QString("xcb"));
    TrayWatch watch;
    std::vector<bool> changes;
    QObject::connect(&watch, &TrayWatch::availabilityChanged, [&](bool available) { changes.push_back(available); });
    watch.start(60000);
    EXPECT_TRUE(watch.isNotified());
    EXPECT_FALSE(watch.isPolling());
    EXPECT_FALSE(watch.isAvailable());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        changes.clear();
        {
            quillon::test::FakeXTray tray(std::getenv("DISPLAY"));
            ASSERT_TRUE(tray.ok());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.empty(); }, 10000)) << "the tray's arrival went unheard";
            EXPECT_EQ(changes, std::vector<bool>{true});
            EXPECT_TRUE(watch.isAvailable());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return changes.size() == 2; }, 10000)) << "the tray's end went unheard";
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));
        EXPECT_FALSE(watch.isAvailable());
    }
}

TEST(TrayWatchOnX11, ATrayThatComesAndGoesIsHeardWithoutPolling) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    int argc = 1;
    char name[] = "tray_watch_parent";
    char *argv[] = {name, nullptr};
    QCoreApplication core(argc, argv);
    quillon::test::XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildVariable, "1");
    // The child runs its one test whatever share of this executable's tests ctest gave this process.
    environment.remove("GTEST_SHARD_INDEX");
    environment.remove("GTEST_TOTAL_SHARDS");
    environment.remove("GTEST_OUTPUT");
    environment.insert("DISPLAY", QString::fromStdString(x.display()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":strict_string_checks=0:detect_leaks=0");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QFile::symLinkTarget("/proc/self/exe"),
                {"--gtest_filter=TrayWatchOnX11.ChildFollowsATrayThatComesAndGoes"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
