#pragma once

// Task threads: run small function objects later, either on a thread of their
// own or, handed over as Qt events, on the thread of an owner object (the GUI).
//
//   MultiTask::TaskThread worker(false, false, app);
//   worker.start();
//   worker.addTask([] { ... }, 100, false);   // runs about 100 ms from now
//
// An owner that receives handed-over tasks must pass every event of type
// MultiTask::FunctionEvent::kType to MultiTask::FunctionEvent::dispatch (the
// application does this in its event filter on the GUI thread).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QEvent>
#include <QThread>

class QObject;

namespace MultiTask {

class TaskThread;

// Microseconds on the monotonic clock that orders tasks. A change of the system
// time moves no due time.
int64_t taskClockMicros();

using TaskClock = int64_t (*)();

// One posted task. The heaps of a task thread own it until it comes due; a task
// handed to the owner's thread is owned by Qt from then on.
class FunctionEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 16);

    // The owner link is shared so that an event still queued in Qt after its task
    // thread was destroyed finds out instead of posting into freed memory.
    struct OwnerLink {
        std::mutex mutex;
        TaskThread *thread = nullptr;
    };

    // due = nowMicros + delay x 1000, in 64 bits, so every 32-bit delay keeps its
    // exact due time.
    FunctionEvent(std::shared_ptr<OwnerLink> owner, std::function<void()> function, uint32_t delayMs, bool repeat,
                  int64_t nowMicros);
    // A task that runs once, when the task thread's clock reaches dueMicros.
    FunctionEvent(std::shared_ptr<OwnerLink> owner, std::function<void()> function, int64_t dueMicros);
    ~FunctionEvent() override;

    // Runs the function (exceptions are caught and logged); a repeating task is
    // posted again to its task thread with the same delay. An empty function does
    // nothing, not even repeat.
    void execute();

    int64_t dueTime() const { return due_; }
    int64_t sequence() const { return sequence_; }
    uint32_t delay() const { return delay_; }
    bool repeat() const { return repeat_; }

    // For an owner's event handler or filter: runs and consumes a task event,
    // returns false for every other event.
    static bool dispatch(QEvent *event);

    // Earlier due time first; equal due times in posting order.
    static bool runsBefore(const FunctionEvent &a, const FunctionEvent &b) {
        return a.due_ < b.due_ || (a.due_ == b.due_ && a.sequence_ < b.sequence_);
    }

private:
    std::shared_ptr<OwnerLink> owner_;
    std::function<void()> function_;
    uint32_t delay_;
    bool repeat_;
    int64_t due_;
    int64_t sequence_;
};

class TaskThread : public QThread {
public:
    // The owner becomes the QThread parent; with postToOwner, due tasks are posted
    // to it and run on its thread. Tests may pass their own clock.
    TaskThread(bool drainOnStop, bool postToOwner, QObject *owner, TaskClock clock = &taskClockMicros);
    ~TaskThread() override;

    // Callable from any thread, before or after start.
    void addTask(std::function<void()> function, uint32_t delayMs, bool repeat);
    // Runs the function once when this thread's clock reaches dueMicros (at
    // once when it has passed): a chain of steps that keeps a cadence finer
    // than a millisecond. Callable from any thread.
    void addTaskAt(std::function<void()> function, int64_t dueMicros);
    // This thread's clock, the one due times are read on.
    int64_t nowMicros() const { return clock_(); }

    // Ends the loop and waits, without a time limit, for the thread to end.
    void stop();

protected:
    void run() override;

private:
    using EventPtr = std::unique_ptr<FunctionEvent>;
    struct Later {
        bool operator()(const EventPtr &a, const EventPtr &b) const { return FunctionEvent::runsBefore(*b, *a); }
    };

    void postTask(std::function<void()> function, uint32_t delayMs, bool repeat);
    void postEvent(std::unique_ptr<FunctionEvent> event);
    bool mergeIncoming();
    void runDueTasks();
    void waitForWork();

    const bool postToOwner_;
    const bool drainOnStop_;
    bool stopRequested_ = false; // guarded by mutex_
    QObject *owner_;
    const TaskClock clock_;
    std::shared_ptr<FunctionEvent::OwnerLink> link_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<EventPtr> incoming_; // guarded by mutex_
    std::vector<EventPtr> work_;     // task thread only
};

// A plain first-in first-out worker without delays.
class WorkThread : public QThread {
public:
    explicit WorkThread(bool drainOnStop, QObject *parent = nullptr);
    ~WorkThread() override;

    // Refuses (and logs) an empty function.
    void addTask(std::function<void()> function);

    // Ends the loop and waits at most timeoutMs for the thread; returns whether it ended.
    bool stop(unsigned long timeoutMs = 3000);

protected:
    void run() override;

private:
    void postTask(std::function<void()> function);
    bool mergeIncoming();

    const bool drainOnStop_;
    bool stopRequested_ = false; // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> incoming_; // guarded by mutex_
    std::deque<std::function<void()>> work_;     // worker thread only
};

} // namespace MultiTask
