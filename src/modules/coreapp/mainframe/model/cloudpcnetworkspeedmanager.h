#pragma once

// Measures the network path to the cloud-PC regions after the local network
// changed, and hands the figures on for upload.
//
//   auto &speed = CloudPcNetworkSpeedManager::getInstance();
//   speed.networkSpeedTaskTypeEvent += Poco::delegate(this, &Model::onEventNetworkSpeedTaskType);
//   speed.cloudPcNetworkSpeedResultEvent += Poco::delegate(this, &Model::onEventCloudPcNetworkSpeedResult);
//   speed.PushNetworkSpeedTask(task);   // on the GUI thread, with the targets the business API named
//
// Threading rule: network notices and the change timer run on their own
// threads and share only the change list, under a lock that is never held
// while the timer is waited for or an event is raised. Everything about tasks
// (push, start, results, time-outs) runs on the GUI thread: the checker's
// results are posted there, bound to this object's weak flag.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

#include "biz_common/network_manager/networkcheckermanager.h"
#include "biz_common/network_manager/networkmanager.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "xbase/weak_callback.h"

// The boot parameters travel with a speed check so that a waiting boot can go on.
using CloudPcNetworkSpeedContext = TurnOnCloudPcParam;
using CloudPcNetworkSpeedInfo = CloudPcSpeedInfo;

struct CloudPcNetworkSpeedTask {
    std::string sessionId;
    std::vector<CloudPcSpeedInfo> speedInfos;
    NetworkSpeedTaskType type = NetworkSpeedTaskType::None;
    CloudPcNetworkSpeedContext context;
};

struct NetworkChangeRecord {
    std::string network_id; // empty: the notice names no network
    int64_t time_ms = 0;    // since the Unix epoch
};

class CloudPcNetworkSpeedManager : public xbase::SupportWeakCallback {
public:
    // Latency given to a region whose address the checker did not report at all.
    static constexpr int32_t kUnreportedLatency = 10000000;
    static constexpr size_t kMaxRunningTasks = 2;

    struct Intervals {
        int networkChangeDelayMs = 5000; // quiet time after the last notice
        int resultTimeoutMs = 30000;     // a running check without a result ends as failed
        int startRetryMs = 1000;         // a start the checker refused is tried again
    };

    static CloudPcNetworkSpeedManager &getInstance();

    CloudPcNetworkSpeedManager(network::NetworkCheckerManager &checker, network::NetworkManager &networks,
                               Intervals intervals);
    ~CloudPcNetworkSpeedManager() override;
    CloudPcNetworkSpeedManager(const CloudPcNetworkSpeedManager &) = delete;
    CloudPcNetworkSpeedManager &operator=(const CloudPcNetworkSpeedManager &) = delete;

    // Any thread: a network notice; restarts the quiet time.
    void OnEventNeedNetworkChecker();
    // The change timer's thread.
    void OnNetworkChangeTaskCheckTimer();

    // GUI thread.
    void PushNetworkSpeedTask(const CloudPcNetworkSpeedTask &task);
    void StartNextNetworkSpeedTask();
    static void ParsePingCheckTask(const CloudPcNetworkSpeedTask &task, network::PingCheckTask &pingTask);
    void HandlePingCheckTaskResult(const network::PingCheckTaskResult &result);

    // The checker's pool thread: posts the result to the GUI thread.
    void OnEventPingCheckTaskResult(const void *sender, const network::PingCheckTaskResult &result);

    size_t runningTaskCount() const { return runningTasks.size(); }
    size_t pendingTaskCount() const { return pendingTasks.size(); }

    Poco::BasicEvent<CloudPcNetworkSpeedResult, Poco::FastMutex> cloudPcNetworkSpeedResultEvent;
    Poco::BasicEvent<NetworkSpeedTaskType, Poco::FastMutex> networkSpeedTaskTypeEvent;

private:
    struct RunningTask {
        CloudPcNetworkSpeedTask task;
        uint64_t run = 0; // tells a time-out which start it belongs to
    };

    CloudPcNetworkSpeedManager();
    void timerLoop();
    void onResultTimeout(uint64_t run);
    void finishTask(std::list<RunningTask>::iterator running, const network::PingCheckTaskResult &result);
    void scheduleRetry();

    network::NetworkCheckerManager &checker_;
    network::NetworkManager &networks_;
    Intervals intervals_;

    std::list<RunningTask> runningTasks;
    std::list<CloudPcNetworkSpeedTask> pendingTasks;
    uint64_t lastRun_ = 0;
    bool retryScheduled_ = false;

    // The change timer: a one-shot wait that every notice restarts, on a thread
    // of its own so that a restart never waits for a running callback.
    std::mutex changeMutex_;
    std::condition_variable changeWake_;
    std::vector<NetworkChangeRecord> networkChangeList;
    bool timerArmed_ = false;
    bool timerQuit_ = false;
    std::chrono::steady_clock::time_point timerDue_;
    std::thread networkChangeTimer;
};
