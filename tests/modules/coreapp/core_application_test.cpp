#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "support/log_capture.h"
#include "support/ui_task_sink.h"

namespace {

class CoreApplicationTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (app) {
            app->uninit();
            app.reset();
        }
        IPCApi::instance().reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::unique_ptr<CoreApplication> app;
};

} // namespace

TEST_F(CoreApplicationTest, TheConstructedObjectIsTheInstanceAndOwnsTheProxy) {
    app = std::make_unique<CoreApplication>();
    EXPECT_EQ(CoreApplication::instance(), app.get());
    EXPECT_EQ(CoreApplication::existingInstance(), app.get());
    ASSERT_NE(app->getIpcSvrProxy(), nullptr);
    ASSERT_NE(app->getBusinessData(), nullptr);
    EXPECT_EQ(IPCApi::instance().clientDispatch(), app->getIpcSvrProxy());
    EXPECT_EQ(CoreApplication::getHostInterface(), nullptr);
    EXPECT_TRUE(CoreApplication::isMainThread());
    bool onWorker = true;
    std::thread([&] { onWorker = CoreApplication::isMainThread(); }).join();
    EXPECT_FALSE(onWorker);
    EXPECT_EQ(CoreApplication::getApplicationVersion(), "4.25.0.8100");
    EXPECT_EQ(CoreApplication::getStreamerVersionLabel(), "V3.2.6");
}

TEST_F(CoreApplicationTest, ShortVersionIsComputedAndLoggedOnce) {
    quillon::test::LogCapture log;
    EXPECT_EQ(CoreApplication::getApplicationShortVersion(), "4.25.0");
    EXPECT_EQ(CoreApplication::getApplicationShortVersion(), "4.25.0");
    // The first call may have happened in an earlier test of this process.
    EXPECT_LE(log.count("version:4.25.0.8100 short_version:4.25.0"), 1);
}

TEST_F(CoreApplicationTest, PostsGoToTheirSlotsAndNothingAfterTeardown) {
    quillon::test::UiTaskSink sink;
    app = std::make_unique<CoreApplication>();
    // Before the shell set its sink: dropped, not crashed.
    postUiTask([] {}, 0, false);
    app->setApplicationEvent(&sink);
    int ran = 0;
    postUiTask([&] { ++ran; }, 0, false);
    postWorkTask([&] { ++ran; }, 0, false);
    postReportTask([&] { ++ran; }, 0, false);
    postRenderTask([&] { ++ran; }, 0, false);
    postSpareTask([&] { ++ran; }, 0, false);
    EXPECT_EQ(sink.uiPosts, 1);
    EXPECT_EQ(sink.workPosts, 1);
    EXPECT_EQ(sink.reportPosts, 1);
    EXPECT_EQ(sink.renderPosts, 1);
    EXPECT_EQ(sink.sparePosts, 1);
    for (int i = 0; i < 20 && ran < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(ran, 3);

    app->uninit();
    app.reset();
    EXPECT_EQ(CoreApplication::existingInstance(), nullptr);
    quillon::test::LogCapture log;
    postUiTask([&] { ++ran; }, 0, false);
    EXPECT_EQ(sink.uiPosts, 1);
    EXPECT_TRUE(log.has("warning", "postUiTask: no application event sink, task dropped"));
    EXPECT_EQ(IPCApi::instance().clientDispatch(), nullptr);
}

// A thread of its own (a report SDK's, logging late) may post while the shell
// tears the core application down and then deletes its sink: once the core
// application is gone, no post may still be using the sink. Each round holds a
// post inside the sink while the teardown runs, then looks at the sink before
// the shell would delete it.
TEST_F(CoreApplicationTest, APostRacingTheTeardownIsDoneWithTheSinkBeforeItCanBeDeleted) {
    struct SlowSink : quillon::test::UiTaskSink {
        void postReportTask(const std::function<void()> &, uint32_t, bool) override {
            inside.store(true);
            entered.store(true);
            // Long enough that the teardown reaches its end while the post is here.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++reportPosts;
            inside.store(false);
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> inside{false};
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto sink = std::make_unique<SlowSink>();
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(sink.get());
        std::thread poster([] { postReportTask([] {}, 0, false); });
        while (!sink->entered.load()) {
            std::this_thread::yield();
        }
        app->uninit();
        app.reset();
        // Where the shell deletes its sink: the post must have left it.
        EXPECT_FALSE(sink->inside.load());
        EXPECT_EQ(sink->reportPosts.load(), 1);
        sink.reset();
        poster.join();
        IPCApi::instance().reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
