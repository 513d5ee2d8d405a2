/*
 * Records the thread of each pass given out, so that closing can refuse new passes and wait for
 * those of other threads. Entering and closing share one mutex: a pass is either recorded before
 * the close or not given.
 */
#include "modules/coreapp/streamer/callback_gate.h"

CallbackGate::Pass &CallbackGate::Pass::operator=(Pass &&other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        holder_ = other.holder_;
        other.gate_ = nullptr;
    }
    return *this;
}

void CallbackGate::Pass::release() {
    if (gate_ != nullptr) {
        gate_->leave(holder_);
        gate_ = nullptr;
    }
}

CallbackGate::Pass CallbackGate::enter() {
    base::MutexLock lock(mutex_);
    if (closed_) {
        return Pass();
    }
    const std::thread::id holder = std::this_thread::get_id();
    holders_.insert(holder);
    return Pass(this, holder);
}

void CallbackGate::leave(std::thread::id holder) {
    base::MutexLock lock(mutex_);
    auto found = holders_.find(holder);
    if (found != holders_.end()) {
        // Erased by iterator: erasing by value would also drop the nested passes of the same
        // thread.
        holders_.erase(found);
    }
    left_.notify_all();
}

bool CallbackGate::close(std::chrono::milliseconds limit) {
    const std::thread::id self = std::this_thread::get_id();
    base::MutexLock lock(mutex_);
    closed_ = true;
    return lock.waitFor(left_, limit, [this, self] {
        mutex_.assertHeld();
        // True once the passes left are all the closing thread's own.
        return holders_.size() == holders_.count(self);
    });
}

bool CallbackGate::closed() {
    base::MutexLock lock(mutex_);
    return closed_;
}
