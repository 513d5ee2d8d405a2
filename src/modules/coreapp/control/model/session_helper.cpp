/*
 * Runs the periodic work of a session: two timers that call back into the session target, and a
 * worker thread that asks the engine for statistics on the current handle. The GUI side steers the
 * worker through a stop flag and a handle: a start clears the flag before launching the thread, a
 * stop sets it and cuts the sleep short. Polling needs both startStatisticsThread and a non-zero
 * handle, as setting a handle starts nothing. recordStartTime has to precede
 * reportVideoConnectResult for the report to carry a start time.
 */
#include "modules/coreapp/control/model/session_helper.h"

#include <chrono>

#include <QTimer>

#include "base/log/log.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "modules/coreapp/utils/data_report/data_report.h"

StatisticsThread::StatisticsThread(ControllerWrapper *wrapper, int intervalMs, QObject *parent)
    : QThread(parent), wrapper_(wrapper), intervalMs_(intervalMs) {}

void StatisticsThread::clearStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(false);
}

void StatisticsThread::requestStop() {
    // Without the mutex a stop could fall between the loop's check of the flag and its sleep; the
    // wake-up would be lost and the thread would sleep out the interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    wake_.notify_all();
}

void StatisticsThread::run() {
    if (stop_.load()) {
        return;
    }
    for (;;) {
        // Read anew in each round, so a handle set while the thread runs is picked up by the next
        // one. 0 skips the engine call but keeps the loop alive. The mutex is not held during the
        // call, so requestStop does not wait for the engine.
        const int32_t handle = handle_.load();
        if (handle != 0) {
            wrapper_->requestQosStats(handle);
        }
        // The sleep ends at once on a stop, so a stop never waits out an interval.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stop_.load(); });
        if (stop_.load()) {
            return;
        }
    }
}

SessionHelper::SessionHelper(ISessionTimerTarget *session, ControllerWrapper *wrapper, Intervals intervals)
    : session_(session), intervals_(intervals),
      statisticsThread_(new StatisticsThread(wrapper != nullptr ? wrapper : &ControllerWrapper::instance(),
                                             intervals.statisticsMs, this)) {}

SessionHelper::~SessionHelper() {
    stopPbConnectTimer(false);
    if (statisticsThread_->isRunning()) {
        stopThread();
    }
    // A running thread is never deleted: the loop wakes on the stop at once,
    // so this wait ends as soon as an engine call in progress returns.
    statisticsThread_->wait();
    if (kbHeartTimer_ != nullptr) {
        kbHeartTimer_->stop();
        kbHeartTimer_->deleteLater();
        kbHeartTimer_ = nullptr;
    }
    delete statisticsThread_;
    statisticsThread_ = nullptr;
}

void SessionHelper::startKbHeartTimer() {
    if (kbHeartTimer_ == nullptr) {
        LOG_INFO(LogModule::Global) << "init kb heart timer";
        kbHeartTimer_ = new QTimer(this);
        connect(kbHeartTimer_, &QTimer::timeout, this, &SessionHelper::onKbHeartTimeout);
        kbHeartTimer_->setInterval(intervals_.kbHeartMs);
    }
    // Starting an active QTimer restarts its interval, so repeated calls would keep pushing the
    // next heartbeat back.
    if (kbHeartTimer_->isActive()) {
        return;
    }
    LOG_INFO(LogModule::Global) << "start kb heart timer";
    kbHeartTimer_->start();
}

void SessionHelper::stopKbHeartTimer() {
    if (kbHeartTimer_ != nullptr) {
        LOG_INFO(LogModule::Global) << "stop kb heart timer";
        kbHeartTimer_->stop();
    }
}

bool SessionHelper::isKbHeartTimerActive() const {
    return kbHeartTimer_ != nullptr && kbHeartTimer_->isActive();
}

void SessionHelper::startPbConnectTimer() {
    LOG_INFO(LogModule::Global) << "start pb connect timer";
    stopPbConnectTimer(false);
    // The first attempt is made at once; the timer only brings the retries, 500 ms apart by
    // default.
    onPbConnectTimeout();
    pbConnectTimer_ = new QTimer(this);
    connect(pbConnectTimer_, &QTimer::timeout, this, &SessionHelper::onPbConnectTimeout);
    pbConnectTimer_->setInterval(intervals_.pbConnectMs);
    pbConnectTimer_->start();
}

void SessionHelper::stopPbConnectTimer(bool pbConnected) {
    LOG_INFO(LogModule::Global) << "stop pb connect timer, pbConntect: " << (pbConnected ? 1 : 0);
    if (pbConnectTimer_ != nullptr) {
        pbConnectTimer_->stop();
        // The session may stop the timer from inside its own timeout.
        pbConnectTimer_->deleteLater();
        pbConnectTimer_ = nullptr;
    }
    // With true the heartbeat timer is left as it is; starting it takes a call to
    // startKbHeartTimer.
    if (pbConnected) {
        LOG_INFO(LogModule::Global) << "Pb connect, start kb heart timer";
    } else {
        LOG_INFO(LogModule::Global) << "Pb disconnect, stop kb heart timer";
        stopKbHeartTimer();
    }
}

void SessionHelper::onPbConnectTimeout() {
    if (session_ != nullptr) {
        session_->tryPbConnect();
    }
}

void SessionHelper::onKbHeartTimeout() {
    if (session_ != nullptr) {
        session_->sendKbHeartbeat();
    }
}

void SessionHelper::startStatisticsThread() {
    // A flag left set by an earlier stop would make run return at once.
    statisticsThread_->clearStop();
    statisticsThread_->start(QThread::InheritPriority);
}

void SessionHelper::stopThread() {
    statisticsThread_->requestStop();
    // The wait is bounded so that a slow engine call cannot hold the caller for long; the thread
    // may therefore still be running on return.
    statisticsThread_->wait(static_cast<unsigned long>(intervals_.stopWaitMs));
}

void SessionHelper::stopStatisticsThread() {
    stopThread();
    stopKbHeartTimer();
}

void SessionHelper::setStatisticsHandle(int32_t handle) {
    if (handle == 0) {
        stopThread();
    }
    statisticsThread_->setHandle(handle);
}

int64_t SessionHelper::recordStartTime() {
    startTime_ = DataReport::currentTimeMillis();
    return startTime_;
}

// A success reports error code 0 whatever errorCode says.
void SessionHelper::reportVideoConnectResult(bool success, int32_t errorCode) {
    const int64_t endTime = DataReport::currentTimeMillis();
    DataReport::reportEvent("video_connect_result",
                            {{"result", success},
                             {"errcode", static_cast<int32_t>(success ? 0 : errorCode)},
                             {"start_time", startTime_},
                             {"end_time", endTime}},
                            false, DataReport::kAnalytics | DataReport::kCounting);
}
