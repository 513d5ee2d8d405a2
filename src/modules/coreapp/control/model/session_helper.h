#pragma once

// The clock work of one remote-control session: the keyboard heartbeat timer,
// the retry timer of the protobuf control link, the thread that polls the
// engine for statistics while a handle exists, and the usage report of the
// video connection's outcome. It decides nothing: its timers call back into
// the session, which starts and stops them.
//
// Threads: the helper and its timers live on the GUI thread; the statistics
// thread only reads its stop flag and handle and calls the engine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <QObject>
#include <QThread>

class ControllerWrapper;
class QTimer;

// What the helper's timers call on the session.
class ISessionTimerTarget {
public:
    virtual ~ISessionTimerTarget() = default;
    virtual void tryPbConnect() = 0;
    virtual void sendKbHeartbeat() = 0;
};

class StatisticsThread : public QThread {
public:
    StatisticsThread(ControllerWrapper *wrapper, int intervalMs, QObject *parent);

    void setHandle(int32_t handle) { handle_.store(handle); }
    int32_t handle() const { return handle_.load(); }
    void clearStop();
    // Sets the stop flag and wakes the loop out of its sleep.
    void requestStop();

protected:
    void run() override;

private:
    ControllerWrapper *wrapper_;
    int intervalMs_;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> handle_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The helper's clock, in milliseconds; tests shorten it.
struct SessionHelperIntervals {
    int kbHeartMs = 15;
    int pbConnectMs = 500;
    int statisticsMs = 500;
    int stopWaitMs = 500;
};

class SessionHelper : public QObject {
    Q_OBJECT
public:
    using Intervals = SessionHelperIntervals;

    // `wrapper` null means the process-wide one.
    explicit SessionHelper(ISessionTimerTarget *session, ControllerWrapper *wrapper = nullptr,
                           Intervals intervals = Intervals());
    ~SessionHelper() override;

    void startKbHeartTimer();
    void stopKbHeartTimer();
    void startPbConnectTimer();
    void stopPbConnectTimer(bool pbConnected);
    void startStatisticsThread();
    void stopStatisticsThread();
    void setStatisticsHandle(int32_t handle);
    int64_t recordStartTime();
    void clearStartTime() { startTime_ = 0; }
    int64_t startTime() const { return startTime_; }
    void reportVideoConnectResult(bool success, int32_t errorCode);

    bool isKbHeartTimerActive() const;
    bool hasPbConnectTimer() const { return pbConnectTimer_ != nullptr; }
    bool isStatisticsThreadRunning() const { return statisticsThread_->isRunning(); }

public slots:
    void onPbConnectTimeout();
    void onKbHeartTimeout();

private:
    void stopThread();

    ISessionTimerTarget *session_;
    Intervals intervals_;
    int64_t startTime_ = 0;
    QTimer *pbConnectTimer_ = nullptr;
    QTimer *kbHeartTimer_ = nullptr;
    StatisticsThread *statisticsThread_;
};
