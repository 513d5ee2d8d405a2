/*
 * Connects to the application's local server as a client and checks which bytes bring the main
 * window to the front. Server and client share one thread, so the waits have to run the event loop
 * for the server to read and answer. The last test checks where the socket lies.
 */
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>

#include "app_fixture.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

namespace {

using quillon::test::LogCapture;

// A main window is needed to see the activation: init builds it.
class SingleInstanceTest : public AppFixture {
protected:
    void SetUp() override {
        // The base class goes first: it provides the app that init is called on.
        AppFixture::SetUp();
        app->init();
    }
};

struct MessageCase {
    const char *name;
    QByteArray bytes;
    const char *logged;
    bool activates;
};

TEST_F(SingleInstanceTest, OnlyTheExactActivateMessageShowsTheWindow) {
    const MessageCase cases[] = {
        {"exact", "activate", "SingleApplication: Received message:activate", true},
        {"last letter missing", "activat", "SingleApplication: Received message:activat", false},
        {"trailing line feed", "activate\n", "SingleApplication: Received message:activate\\x0a", false},
    };
    ASSERT_TRUE(app->server() && app->server()->isListening());
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Hidden again for each row, so a visible window can only be the work of this row's
        // message.
        app->getMainWindow()->hide();
        LogCapture log;
        QLocalSocket socket;
        socket.connectToServer(SingleApplication::localServerPath());
        ASSERT_TRUE(socket.waitForConnected(3000));
        socket.write(c.bytes);
        ASSERT_TRUE(socket.waitForBytesWritten(1000));
        // Waits for any message at all; the exact text is compared afterwards, so a wrong one
        // fails with the log printed instead of timing out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("Received message:") > 0; }, 5000));
        // A line feed is logged as the four characters \x0a, which keeps the entry on one line.
        EXPECT_EQ(log.count(c.logged), 1) << log.text();
        EXPECT_EQ(app->getMainWindow()->isVisible(), c.activates);
        // One message per connection: the server drops the socket afterwards.
        EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
}

TEST_F(SingleInstanceTest, TheServerListensInTheSysrootRunFolder) {
    const QString path = SingleApplication::localServerPath();
    // Being inside the test's own root keeps the socket apart from that of an application running
    // on the same machine.
    EXPECT_TRUE(path.startsWith(QString::fromStdString(quillon::test::currentSysroot().string())));
    EXPECT_TRUE(path.endsWith(".sock"));
    EXPECT_EQ(app->server()->fullServerName(), path);
}

} // namespace
