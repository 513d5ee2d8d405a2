/*
 * Lets a test wait for asynchronous IPC results on its own thread: waitFor runs pending Qt events
 * between checks, and ClientRecorder turns the callbacks into lists that the condition can read.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "ipc/ipc_api.h"

// Pumps the Qt event loop until done() holds or the time is up.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records what the client channel reports, in order.
struct ClientRecorder : IIPCClientDispatch {
    std::vector<std::string> events;
    std::vector<std::string> payloads;
    void onConnected() override { events.push_back("connected"); }
    void onDisconnected() override { events.push_back("disconnected"); }
    // The code is kept in the text, so onError(7) is recorded as "error:7".
    void onError(int code) override { events.push_back("error:" + std::to_string(code)); }
    void onRecvData(const std::string &payload) override { payloads.push_back(payload); }
};
