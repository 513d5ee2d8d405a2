#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "tallyx/sdk.h"

namespace tallyx::test {

// An app key whose first decoded byte is `region`.
std::string makeAppKey(uint8_t region);

std::string gunzip(const std::string &data);

// A settable wall clock for the client.
struct FakeClock {
    std::atomic<int64_t> ms{1'700'000'000'000};
    std::function<int64_t()> fn() {
        return [this] { return ms.load(); };
    }
};

// Starts the client's background threads only when the test says so, and
// joins them, so a test knows when a configuration fetch has ended.
class ThreadGate {
public:
    ~ThreadGate();
    std::function<void(std::function<void()>)> starter();
    // Hold new bodies instead of running them (until release()).
    void hold(bool on);
    size_t heldCount();
    // Runs every held body on its own thread.
    void release();
    // Joins every started thread (including those started meanwhile).
    void joinAll();
    size_t startedCount();

private:
    std::mutex mutex_;
    bool hold_ = false;
    std::vector<std::function<void()>> held_;
    std::vector<std::thread> threads_;
    size_t started_ = 0;
};

struct RecordedRequest {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The counting service on the loopback interface: the project configuration
// exchange and the upload endpoint.
class FakeCountingService {
public:
    FakeCountingService();
    ~FakeCountingService();

    std::string baseUrl() const { return server_.baseUrl(); }
    std::string uploadUrl() const { return server_.baseUrl() + "/upload"; }
    nlohmann::json goodConfig() const;

    void setConfigResponse(int status, std::string body);
    void setUploadStatus(int status);
    // While blocked, uploads wait until unblock().
    void blockUploads();
    void unblockUploads();
    bool waitForUploadStarted(int count);

    std::vector<RecordedRequest> configRequests();
    std::vector<RecordedRequest> uploads();

private:
    quillon::test::LoopbackServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int configStatus_ = 200;
    std::string configBody_;
    int uploadStatus_ = 200;
    bool blocked_ = false;
    int uploadsStarted_ = 0;
    std::vector<RecordedRequest> configRequests_;
    std::vector<RecordedRequest> uploads_;
};

} // namespace tallyx::test
