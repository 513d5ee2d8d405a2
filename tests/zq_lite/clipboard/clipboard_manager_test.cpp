// The clipboard manager between a real stand-in service process and its
// engine: commands 11, 18, 19 and 20 in, commands 16 and 17 out, with the
// application's real task threads.
#include <chrono>
#include <fstream>
#include <thread>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "biz_common/utils/text_utils.h"
#include "ipc/ipc_api.h"
#include "main.pb.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"
#include "modules/coreapp/core_application.h"
#include "platform/sysroot.h"
#include "support/local_app_driver.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "support/threaded_task_sink.h"
#include "zq_lite/clipboard/clipboard_manager.h"

namespace {

bool waitFor(const std::function<bool()> &done, int timeoutMs = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QString base64(const std::string &bytes) {
    return QString::fromStdString(encodeBinaryToBase64(bytes, false));
}

QJsonObject autoSaveRequest(int64_t id) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    message.mutable_rpc_request()->mutable_clip_request()->mutable_auto_save_complete()->set_total_count(1);
    std::string bytes;
    message.SerializeToString(&bytes);
    return {{"cmd", 19}, {"handle", 0}, {"data", base64(bytes)}};
}

QJsonObject openClipboard(bool open) {
    return {{"cmd", 18}, {"is_open", open}};
}

// Pushed last in a batch: once the test sees it, the batch's earlier commands
// have been handled on the GUI thread.
QJsonObject marker(const char *name) {
    return {{"cmd", 10}, {"data", name}};
}

class ClipboardManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(platform::hostConfigPath()) << "[host]\r\nremote_session=0\r\n";
        ClipboardWindow::set_open_retry_sleep_ms(1);
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        proxy = app->getIpcSvrProxy();
        proxy->setPollIntervals(50, 400);
        proxy->connectedEvent += Poco::delegate(this, &ClipboardManagerTest::onConnected);
        proxy->messagePushEvent += Poco::delegate(this, &ClipboardManagerTest::onMarker);
    }
    void TearDown() override {
        manager.reset();
        standIn.kill();
        proxy->connectedEvent -= Poco::delegate(this, &ClipboardManagerTest::onConnected);
        proxy->messagePushEvent -= Poco::delegate(this, &ClipboardManagerTest::onMarker);
        app->uninit();
        app.reset();
        IPCApi::instance().reset();
        ClipboardWindow::set_open_retry_sleep_ms(10);
    }
    void onConnected(const void *) { ++connected; }
    void onMarker(const void *, const std::string &name) { markers.push_back(name); }

    // The manager, then the stand-in with its script, then the connection.
    void connect(const QJsonObject &replies) {
        manager = std::make_unique<ClipboardManager>();
        ASSERT_TRUE(waitFor([&] { return engine().get_hwnd() != 0; }));
        standIn.setScript({{"replies", replies}});
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(standIn.start());
        proxy->tryConnectServer();
        ASSERT_TRUE(waitFor([&] { return connected == 1; }));
    }
    void waitMarker(const std::string &name) {
        ASSERT_TRUE(waitFor([&] { return std::find(markers.begin(), markers.end(), name) != markers.end(); }));
        // Work the batch posted to worker thread 1 has run once this returns.
        sink.runOnWorker([] {});
    }
    std::vector<QJsonObject> sentWith(int cmd) {
        std::vector<QJsonObject> lines;
        for (const QJsonObject &line : standIn.recorded()) {
            if (line.value("cmd").toInt() == cmd) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    Clipboard &engine() { return *manager->getClipboard(); }

    quillon::test::LogCapture log;
    quillon::test::ThreadedTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    IpcSvrProxy *proxy = nullptr;
    quillon::test::StandInProcess standIn;
    std::unique_ptr<ClipboardManager> manager;
    int connected = 0;
    std::vector<std::string> markers;
};

} // namespace

// The engine's text goes out as command 16 with its bytes as they are; an
// empty text is logged and sends nothing.
TEST_F(ClipboardManagerTest, TextEventsBecomeCommand16) {
    connect({{"24", QJsonArray{marker("done")}}});
    std::string empty;
    std::string text = "h\xC3\xA9llo \"world\"";
    engine().text_event_.notify(nullptr, empty);
    engine().text_event_.notify(nullptr, text);
    proxy->sendReqAppList();
    waitMarker("done");
    ASSERT_TRUE(waitFor([&] { return sentWith(16).size() == 1; }));
    EXPECT_EQ(QString::fromStdString(text), sentWith(16)[0].value("data").toString());
    EXPECT_TRUE(log.has("info", "Clipboard text changed, size: 0"));
    EXPECT_EQ(1, log.count("Clipboard text changed, size: 14"));
}

TEST_F(ClipboardManagerTest, Command11PutsTheDecodedTextOnTheClipboard) {
    connect({{"24", QJsonArray{QJsonObject{{"cmd", 11}, {"data", base64("abcde")}}, marker("valid")}},
             {"26", QJsonArray{QJsonObject{{"cmd", 11}, {"data", "not*base64"}}, marker("invalid")}}});
    quillon::test::LocalAppDriver localApp;
    proxy->sendReqAppList();
    waitMarker("valid");
    const auto pasted = localApp.paste(platform::kCfText);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(std::string("abcde\0", 6), *pasted);

    proxy->sendCheckNetworkCard();
    waitMarker("invalid");
    EXPECT_TRUE(log.has("error", "Base64 decoding failed: "));
    EXPECT_EQ("abcde", localApp.pasteText().value_or("<none>"));
}

// Started at construction; command 18 stops and starts; a disconnect stops
// until the next command 18 true, whatever the reconnection.
TEST_F(ClipboardManagerTest, EngineLifeCycleFollowsCommand18AndThePipe) {
    connect({{"24", QJsonArray{openClipboard(false), marker("closed")}},
             {"26", QJsonArray{openClipboard(true), marker("opened")}},
             {"25", QJsonArray{openClipboard(true), openClipboard(true), marker("opened twice")}}});
    EXPECT_TRUE(engine().is_started());

    proxy->sendReqAppList();
    waitMarker("closed");
    EXPECT_FALSE(engine().is_started());
    proxy->sendCheckNetworkCard();
    waitMarker("opened");
    EXPECT_TRUE(engine().is_started());
    proxy->sendReqQueryControlledState();
    waitMarker("opened twice");
    EXPECT_TRUE(engine().is_started());
    EXPECT_TRUE(log.has("info", "Clipboard is already started"));

    standIn.kill();
    ASSERT_TRUE(waitFor([&] { return !engine().is_started(); }));
    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(waitFor([&] { return connected == 2; }));
    EXPECT_FALSE(engine().is_started());
    proxy->sendCheckNetworkCard();
    ASSERT_TRUE(waitFor([&] { return engine().is_started(); }));
}

// A request while stopped gets no command 17; a started engine answers with
// the request id cut to 32 bits, in the Base64 line form of the message.
TEST_F(ClipboardManagerTest, RequestsAreAnsweredAsCommand17OnlyWhileStarted) {
    connect({{"24", QJsonArray{openClipboard(false), autoSaveRequest(11), marker("stopped")}},
             {"26", QJsonArray{openClipboard(true), autoSaveRequest(4294967301LL), autoSaveRequest(0xFFFFFFFFLL),
                               marker("started")}}});
    proxy->sendReqAppList();
    waitMarker("stopped");
    proxy->sendCheckNetworkCard();
    waitMarker("started");
    ASSERT_TRUE(waitFor([&] { return sentWith(17).size() >= 2; }));
    const auto answers = sentWith(17);
    ASSERT_EQ(2u, answers.size());
    const int64_t expected[] = {5, -1};
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string text = answers[i].value("data").toString().toStdString();
        zq_pb::Message message;
        ASSERT_TRUE(message.ParseFromString(decodeBase64ToBinary(text)));
        std::string bytes;
        message.SerializeToString(&bytes);
        EXPECT_EQ(encodeBinaryToBase64(bytes, false), text);
        EXPECT_EQ(expected[i], message.rpc_response().response_header().request_id());
        EXPECT_EQ(zq_pb::CB_SUCCEEDED, message.rpc_response().clip_response().auto_save_complete_response().err());
    }
}
