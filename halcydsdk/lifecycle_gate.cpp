/*
 * Admits one turn at a time: take() decides under the mutex whether a caller runs, joins, waits or
 * is refused, and leave(), called by Turn's destructor, publishes the result. Since t_inTurn is
 * per thread, a turn must end on the thread that took it.
 */
#include "halcydsdk/lifecycle_gate.h"

namespace halcyd {

namespace {
// Set while this thread runs a turn. A plain flag: a thread-local with a
// destructor would pin the library against unloading.
thread_local bool t_inTurn = false;
} // namespace

LifecycleGate::Entry LifecycleGate::enterStart(std::uint32_t &joinedResult, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return take(lock, wait, true, &joinedResult);
}

LifecycleGate::Entry LifecycleGate::enter(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return take(lock, wait, false, nullptr);
}

LifecycleGate::Entry LifecycleGate::take(std::unique_lock<std::mutex> &lock, bool wait, bool starting,
                                         std::uint32_t *joinedResult) {
    if (t_inTurn) {
        return Entry::Reentered;
    }
    for (;;) {
        if (closed_) {
            return Entry::Closed;
        }
        if (starting && start_ && wait) {
            // This copy keeps the run alive after leave() resets start_, and a later start cannot
            // be mistaken for it.
            std::shared_ptr<StartRun> run = start_;
            changed_.wait(lock, [&] { return run->done; });
            *joinedResult = run->result;
            return Entry::JoinedStart;
        }
        if (!busy_) {
            break;
        }
        if (!wait) {
            return Entry::Busy;
        }
        // Everything is tested again after a wake: the gate may have closed, or another waiter may
        // have started a run to join.
        changed_.wait(lock);
    }
    busy_ = true;
    if (starting) {
        start_ = std::make_shared<StartRun>();
    }
    t_inTurn = true;
    return Entry::Taken;
}

void LifecycleGate::leave(std::uint32_t result, bool closing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (start_) {
            start_->done = true;
            start_->result = result;
            start_.reset();
        }
        busy_ = false;
        closed_ = closed_ || closing;
        t_inTurn = false;
    }
    // Joiners and waiters for a turn share changed_, so waking one could leave the others asleep.
    changed_.notify_all();
}

} // namespace halcyd
