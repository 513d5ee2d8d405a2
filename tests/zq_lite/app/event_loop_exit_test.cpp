// An exit() from within the event loop (what Qt's X11 platform does when the
// display goes away) while the report thread delivers to the report clients,
// whose static objects are built on that thread after start-up: the process
// ends at once, before any static object is destroyed under the thread.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "app_fixture.h"
#include "modules/coreapp/core_application.h"
#include "support/temp_sysroot.h"
#include "zq_lite/app/event_loop_exit_guard.h"

namespace {

constexpr char kExitChildVariable[] = "QUILLON_EVENT_LOOP_EXIT_CHILD";
constexpr char kExitStaticGone[] = "a static object was destroyed";

// Built after the guard, like the report clients: its destructor says so.
struct LateStatic {
    ~LateStatic() {
        std::fprintf(stderr, "%s\n", kExitStaticGone);
        std::fflush(stderr);
    }
};

using EventLoopExitChild = AppFixture;

// Run as the child of EventLoopExitTest when kExitChildVariable is set: it names
// how many report rounds are delivered before the exit.
TEST_F(EventLoopExitChild, ExitsFromWithinTheLoopWhileReportsAreDelivered) {
    const char *rounds = std::getenv(kExitChildVariable);
    if (!rounds) {
        GTEST_SKIP() << "the child of EventLoopExitTest";
    }
    const int exitAfter = std::atoi(rounds);
    app->setFinishStartUpFallback(0);
    app->init();
    EventLoopExitGuard guard;
    static LateStatic lateStatic;
    std::atomic<int> delivered{0};
    // Every tick queues a round of the reports' property updates (counting
    // and analytics clients) behind the clients' start: the thread is busy
    // with them when the loop exits.
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        DataReport::updateCommonProperties(false);
        postReportTask([&] { ++delivered; }, 0, false);
        if (delivered.load() >= exitAfter) {
            std::exit(1);
        }
    });
    feed.start(1);
    app->exec();
    ADD_FAILURE() << "the event loop returned";
}

TEST(EventLoopExitTest, AnExitFromWithinTheLoopEndsBeforeTheStaticObjectsGo) {
    if (std::getenv(kExitChildVariable)) {
        GTEST_SKIP();
    }
    int argc = 1;
    char name[] = "event_loop_exit_parent";
    char *argv[] = {name, nullptr};
    QCoreApplication core(argc, argv);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // What the child leaks by leaving mid-test is no finding.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    // The child's own sysroot goes below this test's, since the child leaves
    // mid-test without removing it.
    environment.insert("TMPDIR", QString::fromStdString(quillon::test::makeTempDir("child-tmp").string()));
    for (const char *sharding :
         {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"}) {
        environment.remove(sharding);
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        environment.insert(kExitChildVariable, QString::number(2 + attempt % 7 * 3));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QFile::symLinkTarget("/proc/self/exe"),
                    {"--gtest_filter=EventLoopExitChild.ExitsFromWithinTheLoopWhileReportsAreDelivered"});
        ASSERT_TRUE(child.waitForFinished(120000)) << "the child did not end";
        const std::string errors = child.readAllStandardError().toStdString();
        EXPECT_EQ(QProcess::NormalExit, child.exitStatus()) << errors;
        EXPECT_EQ(1, child.exitCode()) << errors;
        EXPECT_EQ(std::string::npos, errors.find(kExitStaticGone)) << errors;
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }
}

} // namespace
