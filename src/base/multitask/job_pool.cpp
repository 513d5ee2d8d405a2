/*
 * Runs posted jobs on a bounded set of threads and counts them per group, so that an owner can
 * cancel its own and wait for them. A parallel job enters the pool's queue as its own entry; a
 * serial job waits in its group's queue, and one empty entry makes a pool thread drain that queue.
 * A job is counted from its post until its function object is destroyed, and cancelAndWait waits
 * on that count. The pool's lock and a group's lock are not held together here.
 */
#include "base/multitask/job_pool.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include <pthread.h>

#include "base/log/log.h"

namespace MultiTask {

namespace detail {

// Shared by the group, its tokens, its subscriptions and its queue entries, so it stays valid for
// whichever of them goes last.
struct GroupState {
    explicit GroupState(bool serialOrder) : serial(serialOrder) {}

    const bool serial;
    base::Mutex mutex;
    // Serves three waits: for cancelled, for inFlight to fall and for wakingId to change. Hence
    // each waiter tests its own predicate and notifiers use notify_all.
    std::condition_variable changed;
    bool cancelled GUARDED_BY(mutex) = false;
    // Jobs posted and not yet destroyed: queued here or in the pool, or running.
    size_t inFlight GUARDED_BY(mutex) = 0;
    // A serial group's jobs wait here; one runner entry at a time takes them.
    std::deque<Job> serialQueue GUARDED_BY(mutex);
    bool runnerScheduled GUARDED_BY(mutex) = false;

    // The jobs' wake-ups, run one by one by cancel without any lock of the
    // group held: a wake-up takes the lock of its job, and a job calls
    // cancelled() while it holds that lock. A subscription that ends while its
    // wake-up runs (wakingId) waits for it, so that the wake-up is never left
    // with a dangling target.
    std::map<size_t, std::function<void()>> wakes GUARDED_BY(mutex);
    size_t nextWake GUARDED_BY(mutex) = 1;
    // Zero means that no wake-up is running, which is why nextWake starts at 1.
    size_t wakingId GUARDED_BY(mutex) = 0;
};

} // namespace detail

using detail::GroupState;

namespace {

// The group whose job this thread is running: cancelAndWait from inside a job
// must not wait for itself.
thread_local const GroupState *t_currentGroup = nullptr;

// An exception that left the thread function would end the process, and it would also skip the
// finishJobs that follows each call.
void runGuarded(const std::string &pool, Job &job, const CancelToken &token) {
    try {
        job(token);
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "job of pool " << pool << " threw: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "job of pool " << pool << " threw an unknown exception";
    }
}

// The caller must keep a reference to the state: a waiter may destroy its JobGroup as soon as the
// count drops, before notify_all runs.
void finishJobs(GroupState &group, size_t count) {
    {
        base::MutexLock lock(group.mutex);
        group.inFlight -= count;
    }
    group.changed.notify_all();
}

} // namespace

// CancelToken ---------------------------------------------------------------

bool CancelToken::cancelled() const {
    base::MutexLock lock(state_->mutex);
    return state_->cancelled;
}

bool CancelToken::waitFor(std::chrono::milliseconds timeout) const {
    base::MutexLock lock(state_->mutex);
    return lock.waitFor(state_->changed, timeout, [this] {
        state_->mutex.assertHeld();
        return state_->cancelled;
    });
}

CancelToken::Subscription CancelToken::onCancel(std::function<void()> wake) const {
    Subscription subscription;
    {
        base::MutexLock lock(state_->mutex);
        // Testing the flag and adding to the map under one lock leaves no gap: cancel either finds
        // this wake-up in the map or has already set the flag, and then it runs below.
        if (!state_->cancelled) {
            subscription.state_ = state_;
            subscription.id_ = state_->nextWake++;
            state_->wakes.emplace(subscription.id_, std::move(wake));
            return subscription;
        }
    }
    wake();
    return subscription;
}

CancelToken::Subscription::Subscription(Subscription &&other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Subscription &CancelToken::Subscription::operator=(Subscription &&other) noexcept {
    if (this != &other) {
        // The old registration ends when this local goes out of scope, after the new one is in
        // place, and may wait there for a running wake-up.
        Subscription old(std::move(*this));
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelToken::Subscription::~Subscription() {
    if (!state_)
        return;
    // Outlives the lock, so the wake-up's captures are destroyed with the mutex free.
    std::function<void()> ended;
    base::MutexLock lock(state_->mutex);
    auto it = state_->wakes.find(id_);
    if (it != state_->wakes.end()) {
        ended = std::move(it->second);
        state_->wakes.erase(it);
    } else {
        // The wake-up has left the map, so it has either finished, and this returns at once, or is
        // running now. A wake-up must therefore not end its own subscription.
        lock.wait(state_->changed, [this] {
            state_->mutex.assertHeld();
            return state_->wakingId != id_;
        });
    }
    lock.unlock();
}

// JobPool -------------------------------------------------------------------

JobPool::JobPool(std::string name, size_t maxThreads)
    : name_(std::move(name)), maxThreads_(std::max<size_t>(1, maxThreads)) {}

JobPool::~JobPool() {
    std::deque<Entry> dropped;
    std::vector<std::thread> threads;
    {
        base::MutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    // Joined without the lock, because each thread needs it to see stopping_. A job already
    // running is waited for, not cancelled.
    for (auto &thread : threads)
        thread.join();
    if (!dropped.empty())
        LOG_WARN(LogModule::Global) << "pool " << name_ << " ended with " << dropped.size() << " job(s) queued";
    for (auto &entry : dropped) {
        if (entry.job) {
            entry.job = nullptr;
            finishJobs(*entry.group, 1);
        }
    }
}

void JobPool::enqueue(Entry entry) {
    base::MutexLock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        LOG_WARN(LogModule::Global) << "pool " << name_ << " has ended; a job was dropped";
        if (entry.job) {
            entry.job = nullptr;
            finishJobs(*entry.group, 1);
        }
        return;
    }
    queue_.push_back(std::move(entry));
    // idle_ still includes threads that were notified but have not yet taken an entry, so it is
    // compared with the queue length. With one idle thread, a first post gives 1 > 1 and starts
    // none; a second right after gives 2 > 1 and starts a thread.
    if (queue_.size() > idle_ && threads_.size() < maxThreads_)
        threads_.emplace_back([this] { run(); });
    lock.unlock();
    wake_.notify_one();
}

void JobPool::drop(const GroupState *group) {
    std::deque<Entry> dropped;
    {
        base::MutexLock lock(mutex_);
        // Stable, so the other groups' entries keep their posting order.
        auto keep = std::stable_partition(queue_.begin(), queue_.end(),
                                          [group](const Entry &entry) { return entry.group.get() != group; });
        std::move(keep, queue_.end(), std::back_inserter(dropped));
        queue_.erase(keep, queue_.end());
    }
    size_t jobs = 0;
    for (auto &entry : dropped) {
        if (entry.job) {
            entry.job = nullptr;
            ++jobs;
        } else {
            // An empty entry is a serial group's runner and has no count of its own; only its flag
            // is reset.
            base::MutexLock lock(entry.group->mutex);
            entry.group->runnerScheduled = false;
        }
    }
    if (!dropped.empty())
        finishJobs(*dropped.front().group, jobs);
}

void JobPool::run() {
    // The pool's own name in the thread list, not its first poster's (Linux
    // keeps 15 characters).
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        // Made anew each round, so a sleeping thread holds no reference to the last group.
        Entry entry;
        {
            base::MutexLock lock(mutex_);
            ++idle_;
            lock.wait(wake_, [this] {
                mutex_.assertHeld();
                return stopping_ || !queue_.empty();
            });
            --idle_;
            if (stopping_)
                return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        runEntry(entry);
    }
}

void JobPool::runEntry(Entry &entry) {
    GroupState &group = *entry.group;
    const CancelToken token(entry.group);
    t_currentGroup = &group;
    if (entry.job) {
        bool cancelled;
        {
            base::MutexLock lock(group.mutex);
            // Catches an entry that drop could not find, because it was already taken from the
            // queue or not yet in it when the group was cancelled.
            cancelled = group.cancelled;
        }
        if (!cancelled)
            runGuarded(name_, entry.job, token);
        // The job's captures go before its group hears it ended.
        entry.job = nullptr;
        finishJobs(group, 1);
    } else {
        for (;;) {
            Job job;
            {
                base::MutexLock lock(group.mutex);
                if (group.cancelled || group.serialQueue.empty()) {
                    // Cleared under the lock that found the queue empty, so a concurrent post
                    // either has its job taken by this runner or schedules a new one.
                    group.runnerScheduled = false;
                    break;
                }
                job = std::move(group.serialQueue.front());
                group.serialQueue.pop_front();
            }
            runGuarded(name_, job, token);
            job = nullptr;
            finishJobs(group, 1);
        }
    }
    t_currentGroup = nullptr;
}

// JobGroup ------------------------------------------------------------------

JobGroup::JobGroup(JobPool &pool, Order order)
    : pool_(pool), state_(std::make_shared<GroupState>(order == Order::Serial)) {}

JobGroup::~JobGroup() {
    cancelAndWait();
}

bool JobGroup::post(Job job) {
    if (!job)
        return false;
    bool scheduleRunner = false;
    {
        base::MutexLock lock(state_->mutex);
        if (state_->cancelled)
            return false;
        // Counted before the job is visible to any thread, so the count cannot fall before it
        // rises.
        ++state_->inFlight;
        if (state_->serial) {
            state_->serialQueue.push_back(std::move(job));
            // Three posts before the runner starts leave three queued jobs and an inFlight of 3,
            // but only the first adds a pool entry.
            scheduleRunner = !state_->runnerScheduled;
            state_->runnerScheduled = true;
        }
    }
    if (!state_->serial)
        pool_.enqueue({state_, std::move(job)});
    else if (scheduleRunner)
        pool_.enqueue({state_, Job()});
    return true;
}

void JobGroup::cancel() {
    std::deque<Job> dropped;
    {
        base::MutexLock lock(state_->mutex);
        if (state_->cancelled)
            return;
        // Set before anything is dropped, so that no later post can refill the queues.
        state_->cancelled = true;
        dropped.swap(state_->serialQueue);
    }
    state_->changed.notify_all();
    pool_.drop(state_.get());
    const size_t count = dropped.size();
    // Destroys the jobs' captures outside the lock and before the count falls.
    dropped.clear();
    if (count)
        finishJobs(*state_, count);
    // No wake-up joins the map once cancelled is set.
    for (;;) {
        std::function<void()> wake;
        {
            base::MutexLock lock(state_->mutex);
            if (state_->wakes.empty())
                break;
            auto first = state_->wakes.begin();
            // Recorded in the same locked step that empties the map slot, so an ending
            // subscription sees its wake-up either waiting or running.
            state_->wakingId = first->first;
            wake = std::move(first->second);
            state_->wakes.erase(first);
        }
        try {
            wake();
        } catch (...) {
            LOG_ERROR(LogModule::Global) << "a job's cancel wake-up threw";
        }
        // Its captures go before the subscription that waits for it returns.
        wake = nullptr;
        {
            base::MutexLock lock(state_->mutex);
            state_->wakingId = 0;
        }
        state_->changed.notify_all();
    }
}

void JobGroup::cancelAndWait() {
    cancel();
    // A calling job is itself in flight until it returns: with three in flight, it waits until one
    // is left.
    const size_t own = t_currentGroup == state_.get() ? 1 : 0;
    base::MutexLock lock(state_->mutex);
    lock.wait(state_->changed, [this, own] {
        state_->mutex.assertHeld();
        return state_->inFlight <= own;
    });
}

bool JobGroup::cancelled() const {
    base::MutexLock lock(state_->mutex);
    return state_->cancelled;
}

size_t JobGroup::pending() const {
    base::MutexLock lock(state_->mutex);
    return state_->inFlight;
}

} // namespace MultiTask
