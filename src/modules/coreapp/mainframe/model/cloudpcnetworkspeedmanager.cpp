/*
 * Turns bursts of network notices into one request for a speed check, raised through
 * networkSpeedTaskTypeEvent once the notices have stopped for a while. Tasks pushed by the model
 * wait in pendingTasks until the checker takes them, then move to runningTasks. A running task
 * ends through finishTask, either with the checker's result or with a made-up one after a
 * time-out, and its figures leave through cloudPcNetworkSpeedResultEvent. Pushes, results,
 * time-outs and retries each call StartNextNetworkSpeedTask, which keeps the queue moving.
 */
#include "modules/coreapp/mainframe/model/cloudpcnetworkspeedmanager.h"

#include <exception>

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "modules/coreapp/core_application.h"

namespace {
int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

CloudPcNetworkSpeedManager &CloudPcNetworkSpeedManager::getInstance() {
    static CloudPcNetworkSpeedManager instance;
    return instance;
}

CloudPcNetworkSpeedManager::CloudPcNetworkSpeedManager()
    : CloudPcNetworkSpeedManager(network::NetworkCheckerManager::GetInstance(), network::NetworkManager::GetInstance(),
                                 Intervals{}) {}

CloudPcNetworkSpeedManager::CloudPcNetworkSpeedManager(network::NetworkCheckerManager &checker,
                                                       network::NetworkManager &networks, Intervals intervals)
    : checker_(checker), networks_(networks), intervals_(intervals) {
    // Started in the body, when the mutex, the condition variable and the flags that the loop
    // reads are already built.
    networkChangeTimer = std::thread([this] { timerLoop(); });
    checker_.pingCheckTaskResultEvent += Poco::delegate(this, &CloudPcNetworkSpeedManager::OnEventPingCheckTaskResult);
    networks_.needCheckNetworkSpeedEvent +=
        Poco::delegate(this, &CloudPcNetworkSpeedManager::OnEventNeedNetworkChecker);
}

// The delegates go first, so that no notice arms the timer and no result is posted while the rest
// is taken down.
CloudPcNetworkSpeedManager::~CloudPcNetworkSpeedManager() {
    // Removing a delegate waits for a call of it in progress.
    checker_.pingCheckTaskResultEvent -= Poco::delegate(this, &CloudPcNetworkSpeedManager::OnEventPingCheckTaskResult);
    networks_.needCheckNetworkSpeedEvent -=
        Poco::delegate(this, &CloudPcNetworkSpeedManager::OnEventNeedNetworkChecker);
    runningTasks.clear();
    pendingTasks.clear();
    {
        // Set under the lock: otherwise the timer thread could read the old flag, miss the wake-up
        // and then wait on, and the join below would hang.
        std::lock_guard<std::mutex> lock(changeMutex_);
        timerQuit_ = true;
    }
    changeWake_.notify_all();
    if (networkChangeTimer.joinable()) {
        networkChangeTimer.join();
    }
}

void CloudPcNetworkSpeedManager::OnEventNeedNetworkChecker() {
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        networkChangeList.push_back(NetworkChangeRecord{std::string(), nowUnixMs()});
        size = networkChangeList.size();
        timerArmed_ = true;
        // Each notice moves the due time. With the default 5000 ms, notices at 0 s and 3 s lead to
        // one check at 8 s.
        timerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervals_.networkChangeDelayMs);
    }
    LOG_INFO(LogModule::Global) << "receive need network check event, add list, size:" << size;
    changeWake_.notify_all();
}

// Holds the lock except while it waits or runs the callback, so the flags and the due time are
// read consistently.
void CloudPcNetworkSpeedManager::timerLoop() {
    std::unique_lock<std::mutex> lock(changeMutex_);
    for (;;) {
        if (timerQuit_) {
            return;
        }
        if (!timerArmed_) {
            changeWake_.wait(lock);
            continue;
        }
        // A time-out alone is not enough: a notice may take the lock just before this thread gets
        // it back and move timerDue_ later, so the clock is compared again.
        if (changeWake_.wait_until(lock, timerDue_) == std::cv_status::no_timeout ||
            std::chrono::steady_clock::now() < timerDue_) {
            continue; // a new notice moved the due time, or an early wake-up
        }
        // Disarmed before the lock is released: a notice that arrives during the callback arms the
        // timer again, and that is not overwritten.
        timerArmed_ = false;
        lock.unlock();
        // An exception that left the thread function would end the whole program.
        try {
            OnNetworkChangeTaskCheckTimer();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Global) << "network change task check fail: " << e.what();
        } catch (...) {
            LOG_ERROR(LogModule::Global) << "network change task check fail";
        }
        lock.lock();
    }
}

void CloudPcNetworkSpeedManager::OnNetworkChangeTaskCheckTimer() {
    LOG_INFO(LogModule::Global) << "network change task check time start";
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        // Only whether there were notices counts; three records give one event, just as one does.
        changed = !networkChangeList.empty();
        networkChangeList.clear();
    }
    if (!changed) {
        return;
    }
    // A named variable, since notify takes its argument by non-const reference.
    NetworkSpeedTaskType type = NetworkSpeedTaskType::NetworkChange;
    networkSpeedTaskTypeEvent.notify(this, type);
    LOG_INFO(LogModule::Global) << "start network speed task, type:" << static_cast<int32_t>(type);
}

void CloudPcNetworkSpeedManager::PushNetworkSpeedTask(const CloudPcNetworkSpeedTask &task) {
    pendingTasks.push_back(task);
    StartNextNetworkSpeedTask();
}

// Starts one task at most per call. That is enough, because a push adds one task and a result or
// time-out frees one place.
void CloudPcNetworkSpeedManager::StartNextNetworkSpeedTask() {
    if (pendingTasks.empty() || runningTasks.size() >= kMaxRunningTasks) {
        return;
    }
    CloudPcNetworkSpeedTask task = std::move(pendingTasks.front());
    pendingTasks.pop_front();
    network::PingCheckTask pingTask;
    ParsePingCheckTask(task, pingTask);
    if (!checker_.StartPingCheck(pingTask)) {
        // Back to the front, so a refused task keeps its turn ahead of later pushes.
        pendingTasks.push_front(std::move(task));
        scheduleRetry();
        return;
    }
    const uint64_t run = ++lastRun_;
    runningTasks.push_back(RunningTask{std::move(task), run});
    postUiTask(toWeakCallback([this, run] { onResultTimeout(run); }), static_cast<uint32_t>(intervals_.resultTimeoutMs),
               false);
}

void CloudPcNetworkSpeedManager::scheduleRetry() {
    // Without a retry a refused start would wait for the next push or result,
    // which may never come (a boot waiting for its check would not go on).
    if (retryScheduled_) {
        return;
    }
    retryScheduled_ = true;
    postUiTask(toWeakCallback([this] {
                   // Cleared before the new attempt, so that another refusal can schedule the next
                   // retry.
                   retryScheduled_ = false;
                   StartNextNetworkSpeedTask();
               }),
               static_cast<uint32_t>(intervals_.startRetryMs), false);
}

// Time-outs are not cancelled when a result arrives. If a session id runs as run 1, finishes and
// is pushed again as run 2, the time-out of run 1 matches nothing and leaves run 2 alone.
void CloudPcNetworkSpeedManager::onResultTimeout(uint64_t run) {
    for (auto it = runningTasks.begin(); it != runningTasks.end(); ++it) {
        if (it->run == run) {
            // A check whose result never came counts as every probe lost, so
            // that it frees its place and a boot waiting for it goes on.
            LOG_WARN(LogModule::Global) << "network speed task time out, session_id:" << it->task.sessionId;
            network::PingCheckTask pingTask;
            ParsePingCheckTask(it->task, pingTask);
            finishTask(it, network::NetworkCheckPingRunnable::unmeasured(pingTask));
            StartNextNetworkSpeedTask();
            // finishTask has erased the element, so the iterator must not be advanced.
            return;
        }
    }
}

void CloudPcNetworkSpeedManager::ParsePingCheckTask(const CloudPcNetworkSpeedTask &task,
                                                    network::PingCheckTask &pingTask) {
    pingTask.task_id = task.sessionId;
    pingTask.groups.clear();
    for (const auto &info : task.speedInfos) {
        network::PingCheckGroup group;
        // Only the echo method is known; the checker probes every group alike.
        group.protocol = info.method == "echo" ? 0 : -1;
        group.port = static_cast<int32_t>(info.udpPort);
        for (const auto &entry : info.udpIp) {
            // Only the address goes to the checker; finishTask finds the region again by comparing
            // addresses.
            group.hosts.push_back(entry.second);
        }
        pingTask.groups.push_back(std::move(group));
    }
}

void CloudPcNetworkSpeedManager::OnEventPingCheckTaskResult(const void *, const network::PingCheckTaskResult &result) {
    // The result is captured by copy, as the task runs after this call has returned.
    postUiTask(toWeakCallback([this, result] {
                   HandlePingCheckTaskResult(result);
                   StartNextNetworkSpeedTask();
               }),
               0, false);
}

void CloudPcNetworkSpeedManager::HandlePingCheckTaskResult(const network::PingCheckTaskResult &result) {
    auto running = runningTasks.begin();
    while (running != runningTasks.end() && running->task.sessionId != result.task_id) {
        ++running;
    }
    // Reached, for one, when the result comes after its task timed out; the task was already
    // reported then, so the result is dropped.
    if (running == runningTasks.end()) {
        LOG_INFO(LogModule::Global) << "ping check result for no running task, task_id:" << result.task_id;
        return;
    }
    finishTask(running, result);
}

// Reports each region of the task, even one the checker left out: such a region gets a latency of
// 10000000 and a loss of 1.0. Regions that share an address get the same figures.
void CloudPcNetworkSpeedManager::finishTask(std::list<RunningTask>::iterator running,
                                            const network::PingCheckTaskResult &result) {
    const CloudPcNetworkSpeedTask &task = running->task;
    CloudPcNetworkSpeedResult speed;
    speed.sessionId = task.sessionId;
    speed.type = task.type;
    speed.context = task.context;
    speed.force = false;
    for (const auto &info : task.speedInfos) {
        CloudPcSpeedResultItem item;
        item.method = info.method;
        item.regions = info.regions;
        for (const auto &[region, address] : info.udpIp) {
            const network::PingCheckHostResult *found = nullptr;
            for (const auto &host : result.results) {
                if (host.host == address) {
                    found = &host;
                    break;
                }
            }
            item.latencyDetail[region] = found ? found->rtt : kUnreportedLatency;
            item.lossRateDetail[region] = found ? found->loss : 1.0;
        }
        speed.results.push_back(std::move(item));
    }
    // Erased before the event, so a handler that pushes a task finds the place free. The reference
    // `task` dangles from here on; `speed` holds its own copies.
    runningTasks.erase(running);
    cloudPcNetworkSpeedResultEvent.notify(this, speed);
}
