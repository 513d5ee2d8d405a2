#pragma once

// Background jobs that belong to an owner. A JobPool is a bounded set of
// threads; an owner (an offer, a mount, a clipboard) posts through a JobGroup
// of its own, and cancelling the group drops its queued jobs, tells its running
// ones to end and, with cancelAndWait, waits for them. No job outlives its
// group, and no thread outlives its pool.
//
//   MultiTask::JobPool pool("clipboard", 8);
//   MultiTask::JobGroup reads(pool);                 // one per offer
//   reads.post([](const MultiTask::CancelToken &cancel) {
//       while (!cancel.cancelled()) { ... }        // or cancel.waitFor(...)
//   });
//   reads.cancelAndWait();                         // the offer is revoked
//
// A serial group runs its jobs one at a time in posting order (the order of
// owner changes, of renders); a parallel group runs them as threads allow.
//
// Threading rule: every call is safe from any thread. cancelAndWait from one of
// the group's own jobs waits for the others only. A pool is destroyed after
// every group posting to it (its owner declares it first); its destructor
// drops what waits and joins its threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace MultiTask {

namespace detail {
struct GroupState;
}

// What a running job reads to learn that its owner is done with it.
class CancelToken {
public:
    bool cancelled() const;
    // Waits until cancelled or the time-out passes; returns whether cancelled.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Runs `wake` once when the group is cancelled (at once if it is): the job
    // notifies its own condition with it. `wake` runs with no lock of the
    // group held, so the job may hold the lock `wake` takes while it asks
    // cancelled(). The registration ends with the returned handle, which waits
    // for a wake-up in progress: end it without holding a lock that `wake`
    // takes.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&) noexcept;
        Subscription &operator=(Subscription &&) noexcept;
        ~Subscription();

    private:
        friend class CancelToken;
        std::shared_ptr<detail::GroupState> state_;
        size_t id_ = 0;
    };
    Subscription onCancel(std::function<void()> wake) const;

private:
    friend class JobGroup;
    friend class JobPool;
    explicit CancelToken(std::shared_ptr<detail::GroupState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::GroupState> state_;
};

using Job = std::function<void(const CancelToken &)>;

class JobPool {
public:
    // Threads start on demand, up to maxThreads, and wait without waking until
    // work comes or the pool ends; they go by the pool's name.
    JobPool(std::string name, size_t maxThreads);
    ~JobPool();
    JobPool(const JobPool &) = delete;
    JobPool &operator=(const JobPool &) = delete;

    size_t maxThreads() const { return maxThreads_; }

private:
    friend class JobGroup;
    struct Entry {
        std::shared_ptr<detail::GroupState> group;
        Job job; // empty: the next job of a serial group
    };

    void enqueue(Entry entry) EXCLUDES(mutex_);
    void drop(const detail::GroupState *group) EXCLUDES(mutex_);
    void run();
    void runEntry(Entry &entry);

    const std::string name_;
    const size_t maxThreads_;
    base::Mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    size_t idle_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

class JobGroup {
public:
    enum class Order { Parallel, Serial };

    explicit JobGroup(JobPool &pool, Order order = Order::Parallel);
    // Cancels and waits.
    ~JobGroup();
    JobGroup(const JobGroup &) = delete;
    JobGroup &operator=(const JobGroup &) = delete;

    // Queues a job; refused (false, the job dropped) once the group is cancelled.
    bool post(Job job);
    // Drops the queued jobs and tells the running ones; returns at once.
    void cancel();
    // cancel, then waits until no job of the group runs (but the caller's own).
    void cancelAndWait();
    bool cancelled() const;
    // Jobs running or queued: for tests and logs.
    size_t pending() const;

    CancelToken token() const { return CancelToken(state_); }

private:
    JobPool &pool_;
    std::shared_ptr<detail::GroupState> state_;
};

} // namespace MultiTask
