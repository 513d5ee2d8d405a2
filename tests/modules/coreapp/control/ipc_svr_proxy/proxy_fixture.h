#pragma once

// A core application with its service proxy on the test thread, tasks run by
// Qt's event loop, and helpers that pump events until something happened.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include "ipc/ipc_api.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "support/stand_in_process.h"
#include "support/ui_task_sink.h"

namespace proxy_test {

// Runs for the whole time given, which suits checking that nothing more arrives.
inline void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The condition is tested before any event is handled, so one that already holds returns at once.
// It runs on the calling thread between batches of events and needs no lock against handlers run
// there.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 15000) {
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

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        proxy = app->getIpcSvrProxy();
        proxy->setPollIntervals(50, 400);
        proxy->connectedEvent += Poco::delegate(this, &ProxyTest::onConnected);
        proxy->disconnectedEvent += Poco::delegate(this, &ProxyTest::onDisconnected);
    }
    void TearDown() override {
        // Killed while the application still stands; the delegates go before the application does.
        standIn.kill();
        proxy->connectedEvent -= Poco::delegate(this, &ProxyTest::onConnected);
        proxy->disconnectedEvent -= Poco::delegate(this, &ProxyTest::onDisconnected);
        app->uninit();
        app.reset();
        IPCApi::instance().reset();
        pump(20);
        // Objects given to deleteLater outside a running event loop are not freed by
        // processEvents, so their deletion is sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void onConnected(const void *) { ++connected; }
    void onDisconnected(const void *) { ++disconnected; }

    // Installs and starts the stand-in, then connects the proxy to it.
    void connectToStandIn() {
        // A failed ASSERT leaves only this helper, not the calling test. The wait is for a count
        // of exactly 1, so it fits a test's first connection only.
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(standIn.start());
        proxy->tryConnectServer();
        ASSERT_TRUE(waitFor([&] { return connected == 1; }));
    }

    // The commands the stand-in recorded, waiting until there are at least n.
    std::vector<QJsonObject> recorded(size_t n) {
        std::vector<QJsonObject> lines;
        // The result is dropped: after a timeout the caller gets fewer than n lines and must check
        // the size.
        waitFor([&] {
            lines = standIn.recorded();
            return lines.size() >= n;
        });
        return lines;
    }

    // Declared before app, so it is destroyed after it.
    quillon::test::UiTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    IpcSvrProxy *proxy = nullptr;
    quillon::test::StandInProcess standIn;
    int connected = 0;
    int disconnected = 0;
};

} // namespace proxy_test
