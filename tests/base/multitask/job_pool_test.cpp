/*
 * Tests that jobs posted to a JobGroup run on its JobPool in the promised order, and that
 * cancelling a group drops its queued jobs, wakes its running ones and leaves the pool free for
 * others. A running job learns of the cancel through the CancelToken it is given; several tests
 * hold jobs at a CancellableGate, which waits on that token, to fix what is running when the
 * cancel comes. Jobs capture the tests' locals by reference, so a group must be finished before
 * those go.
 */
#include "base/multitask/job_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using MultiTask::CancelToken;
using MultiTask::JobGroup;
using MultiTask::JobPool;

namespace {

// A gate that jobs wait behind until the test opens it, or their group is cancelled.
struct CancellableGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};

    // Returns whether the gate opened (false: cancelled first).
    bool pass(const CancelToken &token) {
        // Subscribe before taking the mutex: on a token already cancelled the callback runs at
        // once on this thread, and it locks the same mutex.
        auto sub = token.onCancel([this] {
            { std::lock_guard<std::mutex> lock(mutex); }
            // The empty lock just before this waits until a job between its check and its sleep is
            // really asleep; a notification sent in that gap would be lost.
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        cv.wait(lock, [&] { return open || token.cancelled(); });
        --waiting;
        return open;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Polls without a time limit, so n must not exceed the number of jobs the pool can run at
    // once.
    void waitForWaiting(int n) {
        while (waiting.load() < n)
            std::this_thread::sleep_for(1ms);
    }
};

} // namespace

TEST(JobPoolTest, SerialGroupRunsJobsOneAtATimeInOrder) {
    JobPool pool("test", 4);
    JobGroup group(pool, JobGroup::Order::Serial);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 50; ++i) {
        group.post([&, i](const CancelToken &) {
            int now = ++running;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(100us);
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    while (group.pending() != 0)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(most.load(), 1);
}

TEST(JobPoolTest, CancelDropsQueuedJobsAndWakesRunningOnes) {
    for (int loop = 0; loop < 20; ++loop) {
        JobPool pool("test", 2);
        JobGroup stalled(pool);
        CancellableGate gate;
        std::atomic<int> ran{0};
        std::atomic<int> opened{0};
        // Six jobs on two threads: two wait at the gate and four stay queued, so ran must still be
        // 2 after the cancel.
        for (int i = 0; i < 6; ++i) {
            stalled.post([&](const CancelToken &token) {
                ++ran;
                if (gate.pass(token))
                    ++opened;
            });
        }
        gate.waitForWaiting(2); // both threads held by the group
        stalled.cancelAndWait();
        EXPECT_EQ(ran.load(), 2) << "queued jobs ran after cancel, loop " << loop;
        EXPECT_EQ(opened.load(), 0);
        EXPECT_EQ(stalled.pending(), 0u);
        EXPECT_FALSE(stalled.post([&](const CancelToken &) { ++ran; }));

        // A later owner's jobs are not held behind the cancelled ones.
        JobGroup healthy(pool);
        std::promise<void> done;
        healthy.post([&](const CancelToken &) { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
}

TEST(JobPoolTest, CancelAndWaitReleasesCapturesBeforeReturning) {
    JobPool pool("test", 2);
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    {
        JobGroup group(pool);
        CancellableGate gate;
        group.post([held = owned, &gate](const CancelToken &token) { gate.pass(token); });
        // Moving the last outside owner in leaves the two captures as the sole owners, so watch
        // expires only once both jobs are destroyed, whether they ran or were dropped.
        group.post([held = std::move(owned)](const CancelToken &) {});
        gate.waitForWaiting(1);
        group.cancelAndWait();
        EXPECT_TRUE(watch.expired());
    }
}

TEST(JobPoolTest, CancelAndWaitFromOwnJobWaitsForTheOthersOnly) {
    JobPool pool("test", 3);
    JobGroup group(pool);
    CancellableGate gate;
    std::promise<void> returned;
    group.post([&](const CancelToken &token) { gate.pass(token); });
    gate.waitForWaiting(1);
    group.post([&](const CancelToken &) {
        // The call must leave out the job it is made from, or it would wait for itself for ever;
        // the gated job is the one it does wait for.
        group.cancelAndWait();
        returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
}

TEST(JobPoolTest, ThrowingJobIsLoggedAndThePoolGoesOn) {
    // With one thread and a serial group, the second job runs only if the throw neither ends the
    // thread nor keeps the group's turn.
    JobPool pool("test", 1);
    JobGroup group(pool, JobGroup::Order::Serial);
    std::atomic<int> after{0};
    group.post([](const CancelToken &) { throw std::runtime_error("boom"); });
    group.post([&](const CancelToken &) { ++after; });
    while (group.pending() != 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(after.load(), 1);
}

TEST(JobPoolTest, PostingAndCancellingFromManyThreadsAtOnce) {
    JobPool pool("test", 4);
    for (int loop = 0; loop < 20; ++loop) {
        auto group = std::make_unique<JobGroup>(pool, loop % 2 ? JobGroup::Order::Serial : JobGroup::Order::Parallel);
        std::atomic<int> ran{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    group->post([&](const CancelToken &token) {
                        if (!token.cancelled())
                            ++ran;
                    });
            });
        // Moves the cancel from 0 to 950 microseconds after the posters start, so it lands at
        // different points of the posting.
        std::this_thread::sleep_for(std::chrono::microseconds(loop * 50));
        group->cancel();
        // The posters reach the group through the pointer, so they must be joined before it is
        // reset.
        for (auto &t : posters)
            t.join();
        group.reset(); // waits; nothing runs after
        const int seen = ran.load();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(ran.load(), seen);
    }
}

TEST(JobPoolTest, SubscriptionAfterCancelWakesAtOnce) {
    JobPool pool("test", 1);
    JobGroup group(pool);
    group.cancel();
    bool woke = false;
    auto sub = group.token().onCancel([&] { woke = true; });
    // woke is a plain bool read right after, so the callback has to have run before onCancel
    // returns.
    EXPECT_TRUE(woke);
    EXPECT_TRUE(group.token().waitFor(0ms));
}
