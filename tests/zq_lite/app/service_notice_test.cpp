// The main window without the local service: the program cannot log in and
// so would never show its window; it shows it, saying why nothing happens.
#include <QLabel>
#include <QTest>

#include "app_fixture.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

namespace {

using quillon::test::LogCapture;

class ServiceNoticeTest : public AppFixture {
protected:
    void TearDown() override {
        AppFixture::TearDown();
        EXPECT_TRUE(quillon::test::stopManagedService());
    }
    bool noticeShown() const {
        ZqLiteMainWindow *window = app->getMainWindow();
        return window->isVisible() && window->getDisconnectBar()->isVisible() &&
               window->getDisconnectLabel()->text() == ZqLiteMainWindow::serviceNotRunningText();
    }
};

// No service is installed: it cannot be started, so the window shows at once.
TEST_F(ServiceNoticeTest, WithNoServiceInstalledTheWindowShowsAtOnceSayingSo) {
    app->setServiceWait(60000);
    app->init();
    // After init, which installs the program's own log.
    LogCapture log;
    EXPECT_FALSE(app->getMainWindow()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return noticeShown(); }, 5000)) << log.text();
    EXPECT_EQ(log.count("ZqLiteApplication: the local service is not running; the main window says so"), 1);
    EXPECT_EQ(app->getMainWindow()->getDeviceIdLabel()->text(), QString("--- --- ---"));
    // The poll goes on.
    EXPECT_TRUE(app->getCoreApp()->getIpcSvrProxy()->isPolling());
}

// A service that was started but does not answer in time: the window shows
// with the notice, which goes once the service is connected.
TEST_F(ServiceNoticeTest, AServiceSlowerThanTheWaitGetsTheNoticeUntilItConnects) {
    quillon::test::StandInProcess standIn("QuillonLiteService");
    ASSERT_TRUE(standIn.install(1500));
    app->setServiceWait(100);
    app->init();
    IpcSvrProxy *proxy = app->getCoreApp()->getIpcSvrProxy();
    proxy->setPollIntervals(50, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return noticeShown(); }, 5000));
    EXPECT_FALSE(proxy->isConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return proxy->isConnected(); }, 30000));
    EXPECT_FALSE(app->getMainWindow()->getDisconnectBar()->isVisible());
    EXPECT_FALSE(app->getMainWindow()->isServiceNotRunningShown());
}

// The window the person had hidden stays hidden when the wait ends.
TEST_F(ServiceNoticeTest, AWindowHiddenBeforeTheWaitEndsIsNotShownAgain) {
    app->setServiceWait(200);
    quillon::test::StandInProcess standIn("QuillonLiteService");
    ASSERT_TRUE(standIn.install(2000));
    app->init();
    app->showMainWindow();
    app->getMainWindow()->hide();
    QTest::qWait(400);
    EXPECT_FALSE(app->getMainWindow()->isVisible());
    EXPECT_TRUE(app->getMainWindow()->isServiceNotRunningShown());
}

} // namespace
