#pragma once

// Engines on simulated desktops, with the application's real task threads, and
// helpers that wait for something to happen while the test thread keeps
// delivering its events.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"
#include "platform/clipboard/emulated_clipboard.h"
#include "platform/sysroot.h"
#include "support/link_relay.h"
#include "support/local_app_driver.h"
#include "support/log_capture.h"
#include "support/threaded_task_sink.h"

namespace clipboard_test {

inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000) {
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

// Pins the simulated host's remote-session answer.
inline void pinRemoteSession(bool remote) {
    std::ofstream(platform::hostConfigPath()) << "[host]\r\nremote_session=" << (remote ? 1 : 0) << "\r\n";
}

// What an engine sent to its peer, in order.
struct SentLog {
    std::mutex mutex;
    std::vector<zq_pb::RpcRequest> requests;
    std::vector<zq_pb::RpcResponse> responses;
    bool accept = true;

    void install(Clipboard &engine) {
        engine.request_sender_ = [this](const zq_pb::RpcRequest &request, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            return accept;
        };
        engine.response_sender_ = [this](const zq_pb::RpcResponse &response) {
            std::lock_guard<std::mutex> lock(mutex);
            responses.push_back(response);
            return accept;
        };
    }
    size_t responseCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return responses.size();
    }
    zq_pb::RpcResponse response(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return responses.at(i);
    }
};

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        pinRemoteSession(false);
        ClipboardWindow::set_open_retry_sleep_ms(1);
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
    }
    void TearDown() override {
        if (HasFailure()) {
            // The engine's story of a failed case.
            const std::string text = log.text();
            std::cerr << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
        ClipboardWindow::set_open_retry_sleep_ms(10);
        app->uninit();
        app.reset();
    }

    quillon::test::LogCapture log;
    quillon::test::ThreadedTaskSink sink;
    std::unique_ptr<CoreApplication> app;
};

// The emulated desktop, whose other program's offer a test may end (as the
// X11 desktop's does when that program ends).
struct EndingDesktop : platform::EmulatedClipboard {
    bool foreignOfferEnded() const override { return ended.load(); }
    std::atomic<bool> ended{false};
};

// One side of a link: its own desktop, a local application on it and a
// bridge with its engine.
struct Side {
    Side() : bridge(std::make_shared<ServerClipboard>()) {
        bridge->getClipboard()->set_desktop(&desktop);
        app = std::make_unique<quillon::test::LocalAppDriver>(desktop);
    }
    ~Side() {
        bridge->stop();
        app.reset();
    }
    Clipboard &engine() { return *bridge->getClipboard(); }

    EndingDesktop desktop;
    std::shared_ptr<ServerClipboard> bridge;
    std::unique_ptr<quillon::test::LocalAppDriver> app;
};

// Two sides joined by the relay; both engines started.
class LinkTest : public ClipboardTest {
protected:
    void SetUp() override {
        ClipboardTest::SetUp();
        relay = std::make_unique<quillon::test::LinkRelay>();
        for (int i = 0; i < 2; ++i) {
            connect(i);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    void TearDown() override {
        for (auto &side : sides) {
            if (side) {
                side->bridge->stop();
            }
        }
        relay.reset();
        for (auto &side : sides) {
            side.reset();
        }
        ClipboardTest::TearDown();
    }
    // Makes side i (anew) and joins it to the relay; its engine listens once
    // this returns.
    void connect(int i) {
        sides[i] = std::make_unique<Side>();
        std::weak_ptr<ServerClipboard> bridge = sides[i]->bridge;
        relay->setEndpoint(i, {[bridge](const std::string &text) {
                                   if (auto b = bridge.lock()) {
                                       b->onClipboardRequest(text);
                                   }
                               },
                               [bridge](const std::string &text) {
                                   if (auto b = bridge.lock()) {
                                       b->onClipboardResponse(text);
                                   }
                               }});
        sides[i]->bridge->setTransport(relay->transportFrom(i));
        ASSERT_TRUE(sides[i]->bridge->start());
        // Copies count from the moment the window listens.
        Clipboard &engine = sides[i]->engine();
        ASSERT_TRUE(waitFor([&] { return engine.get_hwnd() != 0; }));
    }
    // A message of the scripted peer.
    static zq_pb::Message request(const zq_pb::ClipboardRequest &clip, int64_t id = 900) {
        zq_pb::Message message;
        message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
        *message.mutable_rpc_request()->mutable_clip_request() = clip;
        return message;
    }
    static zq_pb::Message response(const zq_pb::ClipboardResponse &clip, int64_t id = 900) {
        zq_pb::Message message;
        message.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
        *message.mutable_rpc_response()->mutable_clip_response() = clip;
        return message;
    }
    // The header ids of the requests of this kind that a side sent, in order:
    // what a scripted peer's answers must carry back.
    std::vector<int64_t> requestIdsFrom(int side, zq_pb::ClipboardRequest::WhichCase which) {
        std::vector<int64_t> ids;
        for (const auto &m : relay->sentBy(side)) {
            if (m.has_rpc_request() && m.rpc_request().clip_request().which_case() == which) {
                ids.push_back(m.rpc_request().request_header().request_id());
            }
        }
        return ids;
    }
    Side &a() { return *sides[0]; }
    Side &b() { return *sides[1]; }

    std::unique_ptr<Side> sides[2];
    std::unique_ptr<quillon::test::LinkRelay> relay;
};

} // namespace clipboard_test
