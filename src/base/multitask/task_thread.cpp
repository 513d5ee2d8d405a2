#include "base/multitask/task_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <QCoreApplication>
#include <QObject>

#include "base/log/log.h"
#include "base/tsan_annotations.h"

namespace MultiTask {

namespace {

// One counter for the whole process, so that equal due times keep their posting
// order even when tasks of several task threads are compared.
std::atomic<int64_t> g_sequence{0};

void runGuarded(const std::function<void()> &function, const char *what) {
    try {
        function();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << what << " threw: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << what << " threw an unknown exception";
    }
}

} // namespace

int64_t taskClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FunctionEvent::FunctionEvent(std::shared_ptr<OwnerLink> owner, std::function<void()> function, uint32_t delayMs,
                             bool repeat, int64_t nowMicros)
    : QEvent(kType), owner_(std::move(owner)), function_(std::move(function)), delay_(delayMs), repeat_(repeat),
      due_(nowMicros + static_cast<int64_t>(delayMs) * 1000), sequence_(++g_sequence) {}

FunctionEvent::FunctionEvent(std::shared_ptr<OwnerLink> owner, std::function<void()> function, int64_t dueMicros)
    : QEvent(kType), owner_(std::move(owner)), function_(std::move(function)), delay_(0), repeat_(false),
      due_(dueMicros), sequence_(++g_sequence) {}

FunctionEvent::~FunctionEvent() {
    // An event that Qt drops undelivered (its owner went first) is destroyed
    // wherever Qt drops it.
    QUILLON_TSAN_ACQUIRE(this);
}

void FunctionEvent::execute() {
    QUILLON_TSAN_ACQUIRE(this);
    if (!function_) {
        return;
    }
    runGuarded(function_, "task");
    if (!repeat_ || !owner_) {
        return;
    }
    std::lock_guard<std::mutex> lock(owner_->mutex);
    if (owner_->thread) {
        owner_->thread->addTask(function_, delay_, repeat_);
    }
}

bool FunctionEvent::dispatch(QEvent *event) {
    if (!event) {
        return false;
    }
    // Before the event's first read, its type included.
    QUILLON_TSAN_ACQUIRE(event);
    if (event->type() != kType) {
        return false;
    }
    static_cast<FunctionEvent *>(event)->execute();
    return true;
}

TaskThread::TaskThread(bool drainOnStop, bool postToOwner, QObject *owner, TaskClock clock)
    : QThread(owner), postToOwner_(postToOwner), drainOnStop_(drainOnStop), owner_(owner),
      clock_(clock ? clock : &taskClockMicros), link_(std::make_shared<FunctionEvent::OwnerLink>()) {
    link_->thread = this;
    if (postToOwner_ && !owner_) {
        LOG_ERROR(LogModule::Global) << "task thread posts to its owner but has none; its tasks will be dropped";
    }
}

TaskThread::~TaskThread() {
    {
        // Owner events still queued in Qt must not repeat into this object any more.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->thread = nullptr;
    }
    stop();
    // Tasks left in either heap are destroyed unrun with the vectors.
}

void TaskThread::addTask(std::function<void()> function, uint32_t delayMs, bool repeat) {
    postTask(std::move(function), delayMs, repeat);
}

void TaskThread::addTaskAt(std::function<void()> function, int64_t dueMicros) {
    postEvent(std::make_unique<FunctionEvent>(link_, std::move(function), dueMicros));
}

void TaskThread::postTask(std::function<void()> function, uint32_t delayMs, bool repeat) {
    postEvent(std::make_unique<FunctionEvent>(link_, std::move(function), delayMs, repeat, clock_()));
}

void TaskThread::postEvent(std::unique_ptr<FunctionEvent> event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming_.push_back(std::move(event));
        std::push_heap(incoming_.begin(), incoming_.end(), Later());
    }
    wake_.notify_one();
}

void TaskThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    // A long task may look at isInterruptionRequested() and return early.
    requestInterruption();
    wake_.notify_one();
    wait();
    // Qt tells a waiter that its thread ended through its own mutex.
    QUILLON_TSAN_ACQUIRE(this);
}

bool TaskThread::mergeIncoming() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (incoming_.empty()) {
        return false;
    }
    if (work_.empty()) {
        // A burst of posts costs no per-event moves.
        work_.swap(incoming_);
        return true;
    }
    while (!incoming_.empty()) {
        std::pop_heap(incoming_.begin(), incoming_.end(), Later());
        work_.push_back(std::move(incoming_.back()));
        incoming_.pop_back();
        std::push_heap(work_.begin(), work_.end(), Later());
    }
    return true;
}

void TaskThread::runDueTasks() {
    const int64_t now = clock_();
    while (!work_.empty() && work_.front()->dueTime() <= now) {
        std::pop_heap(work_.begin(), work_.end(), Later());
        EventPtr event = std::move(work_.back());
        work_.pop_back();
        if (postToOwner_) {
            if (owner_) {
                // Qt owns the event from here; the owner's thread runs it.
                QUILLON_TSAN_RELEASE(event.get());
                QCoreApplication::postEvent(owner_, event.release(), Qt::NormalEventPriority);
            }
        } else {
            event->execute();
        }
    }
}

void TaskThread::waitForWork() {
    // Sleeps until the next due time, a new post or a stop request: an idle task
    // thread does not wake up at all.
    const bool haveWork = !work_.empty();
    const int64_t remaining = haveWork ? work_.front()->dueTime() - clock_() : 0;
    std::unique_lock<std::mutex> lock(mutex_);
    auto woken = [this] { return stopRequested_ || !incoming_.empty(); };
    if (!haveWork) {
        wake_.wait(lock, woken);
    } else if (remaining > 0) {
        wake_.wait_for(lock, std::chrono::microseconds(remaining), woken);
    }
}

void TaskThread::run() {
    for (;;) {
        if (!drainOnStop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopRequested_) {
                    break;
                }
            }
            mergeIncoming();
        } else {
            const bool merged = mergeIncoming();
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopRequested_ && !merged) {
                break;
            }
        }
        runDueTasks();
        waitForWork();
    }
    QUILLON_TSAN_RELEASE(this);
}

WorkThread::WorkThread(bool drainOnStop, QObject *parent) : QThread(parent), drainOnStop_(drainOnStop) {}

WorkThread::~WorkThread() {
    if (!stop()) {
        // Destroying a running QThread would abort the process; a task that does
        // not return blocks here instead, as it would block a task thread's stop.
        LOG_ERROR(LogModule::Global) << "work thread did not end within 3000 ms; waiting for its task";
        wait();
        QUILLON_TSAN_ACQUIRE(this);
    }
}

void WorkThread::addTask(std::function<void()> function) {
    if (!function) {
        LOG_WARN(LogModule::Global) << "work thread refused an empty task";
        return;
    }
    postTask(std::move(function));
}

void WorkThread::postTask(std::function<void()> function) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming_.push_back(std::move(function));
    }
    wake_.notify_one();
}

bool WorkThread::stop(unsigned long timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_one();
    const bool ended = wait(timeoutMs);
    if (ended) {
        // Qt tells a waiter that its thread ended through its own mutex.
        QUILLON_TSAN_ACQUIRE(this);
    }
    return ended;
}

bool WorkThread::mergeIncoming() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (incoming_.empty()) {
        return false;
    }
    if (work_.empty()) {
        work_.swap(incoming_);
    } else {
        std::move(incoming_.begin(), incoming_.end(), std::back_inserter(work_));
        incoming_.clear();
    }
    return true;
}

void WorkThread::run() {
    for (;;) {
        const bool merged = mergeIncoming();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopRequested_ && (!drainOnStop_ || !merged)) {
                break;
            }
        }
        while (!work_.empty()) {
            runGuarded(work_.front(), "work task");
            work_.pop_front();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopRequested_ || !incoming_.empty(); });
    }
    QUILLON_TSAN_RELEASE(this);
}

} // namespace MultiTask
