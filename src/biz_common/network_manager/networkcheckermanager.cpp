/*
 * Runs UDP echo checks on a thread pool and reports round-trip time and loss per host through an
 * event. StartPingCheck allocates a runnable for the task; its run pings the hosts, passes one
 * result to the completion and deletes itself. The completion raises pingCheckTaskResultEvent on
 * the pool's thread, so subscribers must expect calls from there.
 */
#include "biz_common/network_manager/networkcheckermanager.h"

#include <exception>

#include <Poco/Exception.h>

#include "base/log/log.h"
#include "biz_common/network_manager/udpechopinger.h"

namespace network {

NetworkCheckPingRunnable::NetworkCheckPingRunnable(const PingCheckTask &task, Completion completion,
                                                   PingCheckSettings settings)
    : task_id_(task.task_id), groups_(task.groups), completion_(std::move(completion)), settings_(settings) {}

// Makes one entry per host, in group order and then host order. run builds its targets in the same
// order and pairs the two lists by index, so both loops must change together.
PingCheckTaskResult NetworkCheckPingRunnable::unmeasured(const PingCheckTask &task) {
    PingCheckTaskResult result;
    result.task_id = task.task_id;
    for (const auto &group : task.groups) {
        for (const auto &host : group.hosts) {
            PingCheckHostResult r;
            r.host = host;
            r.port = (group.port >= 0 && group.port <= 0xFFFF) ? group.port : 0;
            result.results.push_back(r);
        }
    }
    return result;
}

void NetworkCheckPingRunnable::run() {
    PingCheckTaskResult result = unmeasured(PingCheckTask{task_id_, groups_});
    try {
        std::vector<UdpEchoTarget> targets;
        for (const auto &group : groups_) {
            for (const auto &host : group.hosts) {
                UdpEchoTarget target;
                target.host = host;
                // A port out of range is not probed: cut to 16 bits it would
                // reach some other service.
                target.port = (group.port >= 0 && group.port <= 0xFFFF) ? static_cast<uint16_t>(group.port) : 0;
                target.flags = kUdpEchoTargetProbe;
                targets.push_back(target);
            }
        }
        UdpEchoPinger pinger;
        pinger.ping(targets, settings_.batch, settings_.pauseMs, settings_.rounds, settings_.timeoutMs, -1);
        for (size_t i = 0; i < targets.size() && i < result.results.size(); ++i) {
            result.results[i].port = targets[i].port;
            result.results[i].rtt = targets[i].avg;
            // A percentage becomes a fraction: 25 gives 0.25.
            result.results[i].loss = targets[i].loss_percent / 100.0;
        }
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "ping check fail, task_id:" << task_id_ << ", error:" << e.what();
        // Rebuilt so that a failed check still reports its hosts, without half-copied
        // measurements.
        result = unmeasured(PingCheckTask{task_id_, groups_});
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "ping check fail, task_id:" << task_id_;
        result = unmeasured(PingCheckTask{task_id_, groups_});
    }
    // A separate try block, so that an exception from a subscriber is logged and cannot skip the
    // delete below.
    try {
        if (completion_) {
            completion_(result);
        }
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "ping check completion fail, task_id:" << task_id_ << ", error:" << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "ping check completion fail, task_id:" << task_id_;
    }
    // The object must come from new, and no member may be touched after this.
    delete this;
}

NetworkCheckerManager &NetworkCheckerManager::GetInstance() {
    static NetworkCheckerManager instance;
    return instance;
}

// The maximum is raised to at least 1, since the pool's minimum is 1 and Poco requires the maximum
// not to be lower. Threads idle for 60 seconds may be released.
NetworkCheckerManager::NetworkCheckerManager(int maxThreads, PingCheckSettings settings)
    : settings_(settings), pool_(1, std::max(maxThreads, 1), 60) {}

NetworkCheckerManager::~NetworkCheckerManager() {
    // A running check raises this object's event when it ends.
    pool_.joinAll();
}

bool NetworkCheckerManager::Init() {
    return true;
}

bool NetworkCheckerManager::Uninit() {
    pool_.stopAll();
    return true;
}

bool NetworkCheckerManager::StartPingCheck(const PingCheckTask &task) {
    auto *runnable = new NetworkCheckPingRunnable(
        task, [this](const PingCheckTaskResult &result) { pingCheckTaskResultEvent.notify(nullptr, result); },
        settings_);
    try {
        pool_.start(*runnable);
    } catch (const Poco::NoThreadAvailableException &) {
        LOG_WARN(LogModule::Global) << "no thread available for ping check, task_id:" << task.task_id;
        // run will not be called here, so nothing else frees the runnable. After a successful
        // start it may already have deleted itself and must not be used.
        delete runnable;
        return false;
    }
    return true;
}

} // namespace network
