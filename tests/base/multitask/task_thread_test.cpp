#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <gtest/gtest.h>

#include "base/multitask/task_thread.h"

namespace {

using namespace std::chrono_literals;

// Collects the order in which tasks ran and lets a test wait for a count.
class Journal {
public:
    void add(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(id);
        changed_.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ids_.size() >= count; });
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> ids_;
};

// A one-shot gate that a task can block on.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A clock the test holds still, so that posts share one due time.
std::atomic<int64_t> g_fakeNow{1000000};
int64_t fakeClock() {
    return g_fakeNow.load();
}

// Stands in for the application's event filter on the GUI thread.
class Owner : public QObject {
public:
    bool event(QEvent *e) override { return MultiTask::FunctionEvent::dispatch(e) || QObject::event(e); }
};

bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(TaskThread, EqualDueTimesRunInPostingOrderAcrossPostingThreads) {
    Journal journal;
    MultiTask::TaskThread thread(false, false, nullptr, &fakeClock);
    // Posted before the start: all merge together, so only the heap decides the order.
    constexpr int kPerThread = 200;
    std::mutex orderMutex;
    std::vector<int> postedOrder;
    auto poster = [&](int base) {
        for (int i = 0; i < kPerThread; ++i) {
            // Posting and recording under one lock makes the recorded order the sequence order.
            std::lock_guard<std::mutex> lock(orderMutex);
            int id = base + i;
            thread.addTask([&journal, id] { journal.add(id); }, 5, false);
            postedOrder.push_back(id);
        }
    };
    std::thread a(poster, 0);
    std::thread b(poster, 10000);
    a.join();
    b.join();
    thread.start();
    g_fakeNow += 5000; // every task comes due at the same instant
    thread.addTask([] {}, 0, false);
    ASSERT_TRUE(journal.waitFor(2 * kPerThread));
    EXPECT_EQ(journal.ids(), postedOrder);
}

TEST(TaskThread, ShorterDelayPostedLaterRunsFirst) {
    Journal journal;
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    thread.addTask([&] { journal.add(100); }, 100, false);
    thread.addTask([&] { journal.add(0); }, 0, false);
    ASSERT_TRUE(journal.waitFor(2));
    EXPECT_EQ(journal.ids(), (std::vector<int>{0, 100}));
}

TEST(TaskThread, DueTimeIsCreationPlusDelayIn64Bits) {
    const struct { uint32_t delay; } cases[] = {{0}, {4294967}, {4294968}, {UINT32_MAX}};
    for (const auto &c : cases) {
        MultiTask::FunctionEvent e(
            nullptr, [] {}, c.delay, false, 7);
        EXPECT_EQ(e.dueTime(), 7 + static_cast<int64_t>(c.delay) * 1000) << c.delay;
        EXPECT_EQ(e.type(), 1016);
    }
    MultiTask::FunctionEvent first(
        nullptr, [] {}, 0, false, 0);
    MultiTask::FunctionEvent second(
        nullptr, [] {}, 0, false, 0);
    EXPECT_TRUE(MultiTask::FunctionEvent::runsBefore(first, second));
    EXPECT_FALSE(MultiTask::FunctionEvent::runsBefore(second, first));
}

// A task posted for a due time runs when the clock reaches it, in due order
// with delayed tasks, never before; one whose due time has passed runs at once.
TEST(TaskThread, TaskAtADueTimeRunsWhenTheClockReachesIt) {
    Journal journal;
    MultiTask::TaskThread thread(false, false, nullptr, &fakeClock);
    thread.start();
    const int64_t start = thread.nowMicros();
    thread.addTaskAt([&] { journal.add(1500); }, start + 1500);
    thread.addTask([&] { journal.add(2000); }, 2, false);
    thread.addTask([&] { journal.add(1000); }, 1, false);
    thread.addTaskAt([&] { journal.add(0); }, start - 5);
    ASSERT_TRUE(journal.waitFor(1));
    // A marker posted at each step shows what had come due by then.
    int marker = -1;
    for (const int64_t at : {1499, 1500, 2000}) {
        g_fakeNow = start + at;
        thread.addTask([&journal, marker] { journal.add(marker); }, 0, false);
        --marker;
    }
    ASSERT_TRUE(journal.waitFor(7));
    EXPECT_EQ(journal.ids(), (std::vector<int>{0, 1000, -1, 1500, -2, 2000, -3}));
}

TEST(TaskThread, ThrowingOrEmptyTaskDoesNotStopTheThread) {
    Journal journal;
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    thread.addTask([] { throw std::runtime_error("boom"); }, 0, false);
    thread.addTask([] { throw 42; }, 0, false);
    thread.addTask(std::function<void()>(), 0, true);
    thread.addTask([&] { journal.add(1); }, 1, false);
    EXPECT_TRUE(journal.waitFor(1));
}

TEST(TaskThread, RepeatingTaskRunsUntilStopped) {
    std::atomic<int> runs{0};
    Journal journal;
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    thread.addTask([&] { journal.add(++runs); }, 5, true);
    ASSERT_TRUE(journal.waitFor(3));
    thread.stop();
    int after = runs.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), after);
}

// A task blocks the thread while a stop is requested and another task is posted:
// a drain thread still merges and runs the newcomer, a non-drain thread drops it;
// a task not yet due is dropped by both.
TEST(TaskThread, DrainAndNonDrainStop) {
    for (bool drain : {true, false}) {
        Journal journal;
        Gate gate, started;
        MultiTask::TaskThread thread(drain, false, nullptr);
        thread.start();
        thread.addTask(
            [&] {
                started.open();
                gate.pass();
                journal.add(1);
            },
            0, false);
        thread.addTask([&] { journal.add(99); }, 60000, false);
        started.pass();
        thread.addTask([&] { journal.add(2); }, 0, false);
        std::thread stopper([&] { thread.stop(); });
        while (!thread.isInterruptionRequested()) {
            std::this_thread::sleep_for(1ms);
        }
        gate.open();
        stopper.join();
        EXPECT_TRUE(thread.isFinished());
        std::vector<int> expected = drain ? std::vector<int>{1, 2} : std::vector<int>{1};
        EXPECT_EQ(journal.ids(), expected) << "drain=" << drain;
        // Posted after the end: never runs.
        thread.addTask([&] { journal.add(3); }, 0, false);
        EXPECT_EQ(journal.ids(), expected);
    }
}

TEST(TaskThread, OwnerTasksRunOnTheApplicationThreadAndRepeatFromThere) {
    Owner owner;
    auto *thread = new MultiTask::TaskThread(false, true, &owner);
    thread->start();
    std::vector<bool> onMainThread;
    thread->addTask([&] { onMainThread.push_back(QThread::currentThread() == qApp->thread()); }, 2, true);
    ASSERT_TRUE(pumpUntil([&] { return onMainThread.size() >= 3; }));
    for (bool b : onMainThread) {
        EXPECT_TRUE(b);
    }
    delete thread;
    size_t count = onMainThread.size();
    QCoreApplication::processEvents();
    EXPECT_LE(onMainThread.size(), count + 1);
}

// An owner event still queued in Qt when its task thread is destroyed must not
// repeat into the freed thread.
TEST(TaskThread, QueuedOwnerEventOutlivesItsTaskThread) {
    Owner owner;
    int runs = 0;
    {
        MultiTask::TaskThread thread(false, true, &owner);
        thread.setParent(nullptr);
        thread.start();
        thread.addTask([&] { ++runs; }, 0, true);
        // Wait until the event was handed to Qt (the heap is then empty).
        QThread::msleep(50);
    }
    QCoreApplication::sendPostedEvents(&owner, MultiTask::FunctionEvent::kType);
    EXPECT_EQ(runs, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

TEST(TaskThread, DestroyingAStartedThreadDropsPendingTasks) {
    std::atomic<int> runs{0};
    {
        MultiTask::TaskThread thread(true, false, nullptr);
        thread.start();
        thread.addTask([&] { ++runs; }, 60000, false);
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(WorkThread, RunsInOrderRefusesEmptyAndDrains) {
    for (bool drain : {true, false}) {
        Journal journal;
        Gate gate, started;
        MultiTask::WorkThread worker(drain);
        worker.addTask([&] { journal.add(1); });
        worker.addTask(std::function<void()>());
        worker.start();
        worker.addTask([&] {
            journal.add(2);
            started.open();
            gate.pass();
        });
        started.pass();
        worker.addTask([&] { journal.add(3); });
        // The stop is asked for while task 2 still blocks, so it cannot end in
        // time; whether task 3 runs then depends only on the drain setting.
        EXPECT_FALSE(worker.stop(1));
        gate.open();
        EXPECT_TRUE(worker.stop());
        std::vector<int> expected = drain ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2};
        EXPECT_EQ(journal.ids(), expected) << "drain=" << drain;
    }
}

TEST(WorkThread, StopReportsATaskThatDoesNotReturnInTime) {
    Gate gate, started;
    MultiTask::WorkThread worker(false);
    worker.start();
    worker.addTask([&] {
        started.open();
        gate.pass();
    });
    started.pass();
    EXPECT_FALSE(worker.stop(20));
    gate.open();
    EXPECT_TRUE(worker.stop(5000));
}

} // namespace
