#pragma once

// The clipboard manager as the application builds it, between a real stand-in
// service process and the process's desktop, with the application's real task
// threads. The peer behind the service is the test: what the program sent it
// (command 17) is read back from the stand-in's record, and its messages reach
// the program as the service proxy delivers commands 19 and 20.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <Poco/Delegate.h>
#include <QJsonArray>
#include <QJsonObject>

#include "biz_common/utils/text_utils.h"
#include "ipc/ipc_api.h"
#include "main.pb.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard_fixture.h"
#include "support/stand_in_process.h"
#include "zq_lite/clipboard/clipboard_manager.h"

namespace service_link {

// The service link is slower than an in-process one: a longer default wait.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 15000) {
    return clipboard_test::waitFor(done, timeoutMs);
}

inline QString base64(const std::string &bytes) {
    return QString::fromStdString(encodeBinaryToBase64(bytes, false));
}

inline std::string serialized(const zq_pb::Message &message) {
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}

inline zq_pb::Message peerRequest(const zq_pb::ClipboardRequest &clip, int64_t id) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    *message.mutable_rpc_request()->mutable_clip_request() = clip;
    return message;
}

inline zq_pb::Message peerResponse(const zq_pb::ClipboardResponse &clip, int64_t id) {
    zq_pb::Message message;
    message.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
    *message.mutable_rpc_response()->mutable_clip_response() = clip;
    return message;
}

// Command 19 as the stand-in pushes it.
inline QJsonObject command19(const zq_pb::ClipboardRequest &clip, int64_t id) {
    return {{"cmd", 19}, {"handle", 0}, {"data", base64(serialized(peerRequest(clip, id)))}};
}

// An offer of named formats, with an automatic save when asked.
inline zq_pb::ClipboardRequest offerOf(const std::vector<std::pair<uint32_t, std::string>> &formats,
                                       bool autoSave = false) {
    zq_pb::ClipboardRequest offer;
    auto *list = offer.mutable_format_list();
    for (const auto &[id, name] : formats) {
        auto *format = list->add_formats();
        format->set_id(id);
        format->set_name(name);
    }
    if (autoSave) {
        list->set_has_action(1);
        list->mutable_auto_save();
    }
    return offer;
}

inline zq_pb::ClipboardRequest fileOffer(bool autoSave = false) {
    return offerOf({{0xC0A1, "FileGroupDescriptorW"}, {0xC0A2, "FileContents"}}, autoSave);
}

// Pushed last in a batch: once the test sees it, the batch's earlier commands
// have been handled on the GUI thread.
inline QJsonObject marker(const char *name) {
    return {{"cmd", 10}, {"data", name}};
}

class ServiceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(platform::hostConfigPath()) << "[host]\r\nremote_session=0\r\n";
        ClipboardWindow::set_open_retry_sleep_ms(1);
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        proxy = app->getIpcSvrProxy();
        proxy->setPollIntervals(50, 400);
        proxy->connectedEvent += Poco::delegate(this, &ServiceLinkTest::onConnected);
        proxy->messagePushEvent += Poco::delegate(this, &ServiceLinkTest::onMarker);
    }
    void TearDown() override {
        if (HasFailure()) {
            const std::string text = log.text();
            std::cerr << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
        manager.reset();
        standIn.kill();
        proxy->connectedEvent -= Poco::delegate(this, &ServiceLinkTest::onConnected);
        proxy->messagePushEvent -= Poco::delegate(this, &ServiceLinkTest::onMarker);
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
    // The program's messages to the peer (command 17), decoded, in order.
    std::vector<zq_pb::Message> sentToPeer() {
        std::vector<zq_pb::Message> messages;
        for (const QJsonObject &line : sentWith(17)) {
            zq_pb::Message message;
            if (message.ParseFromString(decodeBase64ToBinary(line.value("data").toString().toStdString()))) {
                messages.push_back(message);
            }
        }
        return messages;
    }
    // The program's requests of one kind to the peer, in order.
    std::vector<zq_pb::ClipboardRequest> requestsToPeer(zq_pb::ClipboardRequest::WhichCase which) {
        std::vector<zq_pb::ClipboardRequest> found;
        for (const auto &message : sentToPeer()) {
            if (message.has_rpc_request() && message.rpc_request().clip_request().which_case() == which) {
                found.push_back(message.rpc_request().clip_request());
            }
        }
        return found;
    }
    // The peer's messages, as the proxy delivers commands 19 and 20.
    void fromPeer(const zq_pb::ClipboardRequest &clip, int64_t id = 700) {
        ClipboardMessage message{0, encodeBinaryToBase64(serialized(peerRequest(clip, id)), false)};
        proxy->clipboardRequestEvent.notify(this, message);
    }
    void fromPeer(const zq_pb::ClipboardResponse &clip, int64_t id = 700) {
        ClipboardMessage message{0, encodeBinaryToBase64(serialized(peerResponse(clip, id)), false)};
        proxy->clipboardResponseEvent.notify(this, message);
    }

    // Answers the program's file requests from `files` (name, bytes) until
    // `done`: the list in one segment, sizes and ranges of each file.
    // `holdContents` keeps the contents unanswered while it returns true.
    bool serveFiles(
        const std::vector<std::pair<std::string, std::string>> &files, const std::function<bool()> &done,
        const std::function<bool()> &holdContents = [] { return false; }) {
        size_t handled = 0;
        return waitFor(
            [&] {
                const auto messages = sentToPeer();
                for (; handled < messages.size(); ++handled) {
                    const auto &message = messages[handled];
                    if (!message.has_rpc_request()) {
                        continue;
                    }
                    const auto &clip = message.rpc_request().clip_request();
                    if (clip.has_file_desc_list_request()) {
                        answerList(clip.file_desc_list_request().task_id(), files);
                    } else if (clip.has_file_contents_request()) {
                        if (holdContents()) {
                            break; // this one again at the next look
                        }
                        answerContents(message.rpc_request().request_header().request_id(),
                                       clip.file_contents_request(), files);
                    }
                }
                return done();
            },
            30000);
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

private:
    void answerList(uint32_t task, const std::vector<std::pair<std::string, std::string>> &files) {
        zq_pb::ClipboardResponse list;
        list.mutable_file_desc_list_response()->set_task_id(task);
        list.mutable_file_desc_list_response()->set_segment_count(1);
        list.mutable_file_desc_list_response()->set_err(zq_pb::CB_SUCCEEDED);
        fromPeer(list);
        zq_pb::ClipboardRequest segment;
        segment.mutable_desc_segment()->set_task_id(task);
        segment.mutable_desc_segment()->set_segment_id(1);
        for (const auto &[name, bytes] : files) {
            auto *descriptor = segment.mutable_desc_segment()->add_file_descs();
            descriptor->set_file_name(name);
            descriptor->set_file_size(bytes.size());
        }
        fromPeer(segment);
    }
    // The answer carries the request's id back, as the peer's does.
    void answerContents(int64_t id, const zq_pb::ClipboardFileContentsRequest &asked,
                        const std::vector<std::pair<std::string, std::string>> &files) {
        zq_pb::ClipboardResponse answer;
        auto *contents = answer.mutable_file_contents_response();
        contents->set_task_id(asked.task_id());
        contents->set_err(zq_pb::CB_SUCCEEDED);
        if (asked.list_index() >= files.size()) {
            contents->set_err(zq_pb::CB_FAILED);
        } else if (asked.flags() == 1) {
            const uint64_t size = files[asked.list_index()].second.size();
            contents->set_data(std::string(reinterpret_cast<const char *>(&size), 8));
        } else {
            const std::string &bytes = files[asked.list_index()].second;
            if (asked.pos_offset() < bytes.size()) {
                contents->set_data(bytes.substr(asked.pos_offset(), asked.requested_len()));
            }
        }
        fromPeer(answer, id);
    }
};

} // namespace service_link
