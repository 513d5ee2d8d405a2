#pragma once

// UDP echo checks of groups of hosts, run on a small pool of threads.
//
//   auto &checker = network::NetworkCheckerManager::GetInstance();
//   checker.pingCheckTaskResultEvent += Poco::delegate(this, &Owner::onResult);
//   if (!checker.StartPingCheck(task)) { /* no free thread: try again later */ }
//
// Threading rule: the result event is raised on the pool thread that ran the
// check; a subscriber that touches its own state posts to its own thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include "xbase/weak_callback.h"

namespace network {

struct PingCheckGroup {
    int32_t protocol = 0; // 0: the method "echo"; every group is probed alike
    int32_t port = 0;
    std::vector<std::string> hosts; // IPv4 literals
};

struct PingCheckTask {
    std::string task_id;
    std::vector<PingCheckGroup> groups;
};

struct PingCheckHostResult {
    std::string host;
    int32_t port = 0;
    int32_t rtt = -1;  // average round trip in ms; -1 when nothing was counted
    double loss = 1.0; // 0.0 to 1.0
};

struct PingCheckTaskResult {
    std::string task_id;
    std::vector<PingCheckHostResult> results; // one per host of the task, in its order
};

// The probe pattern of one check.
struct PingCheckSettings {
    int batch = 25;
    int pauseMs = 10;
    int rounds = 6;
    int timeoutMs = 5000;
};

// One check on a pool thread. The pool does not own it: it deletes itself
// when it has reported.
class NetworkCheckPingRunnable : public Poco::Runnable {
public:
    using Completion = std::function<void(const PingCheckTaskResult &)>;

    NetworkCheckPingRunnable(const PingCheckTask &task, Completion completion, PingCheckSettings settings = {});
    void run() override;

    // The result of a task whose hosts were not measured.
    static PingCheckTaskResult unmeasured(const PingCheckTask &task);

private:
    std::string task_id_;
    std::vector<PingCheckGroup> groups_;
    Completion completion_;
    PingCheckSettings settings_;
};

class NetworkCheckerManager : public xbase::SupportWeakCallback {
public:
    static NetworkCheckerManager &GetInstance();

    explicit NetworkCheckerManager(int maxThreads = 6, PingCheckSettings settings = {});
    ~NetworkCheckerManager() override;
    NetworkCheckerManager(const NetworkCheckerManager &) = delete;
    NetworkCheckerManager &operator=(const NetworkCheckerManager &) = delete;

    // Sockets need no start-up here.
    bool Init();
    // Stops the pool's threads (waiting for running checks).
    bool Uninit();

    // False when no pool thread is free; the task is then not run.
    bool StartPingCheck(const PingCheckTask &task);

    // Subscribers take the result by const reference.
    Poco::BasicEvent<const PingCheckTaskResult, Poco::FastMutex> pingCheckTaskResultEvent;

private:
    PingCheckSettings settings_;
    Poco::ThreadPool pool_;
};

} // namespace network
