#include "halcydsdk/sound_server/defaults_watch.h"

#include <algorithm>
#include <iterator>

namespace halcyd::soundserver {

DefaultsWatch::DefaultsWatch(Reader read, std::chrono::milliseconds recheckAge)
    : read_(std::move(read)), recheckAge_(recheckAge) {}

DefaultsWatch::~DefaultsWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    answered_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

ServerDefaults DefaultsWatch::latest(std::chrono::milliseconds firstWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return answer_;
    }
    if (answer_.read) {
        // A read scheduled or under way (a report's, a follow-up, a retry)
        // refreshes it anyway.
        if (!reading_ && due_ == Clock::time_point::max() && Clock::now() - lastRead_ >= recheckAge_) {
            askLocked(false);
        }
        return answer_;
    }
    const std::uint64_t before = reads_;
    if (!reading_ && due_ == Clock::time_point::max()) {
        askLocked(false);
    }
    answered_.wait_for(lock, firstWait, [&] { return answer_.read || reads_ > before || stopping_; });
    return answer_;
}

void DefaultsWatch::stale() {
    std::lock_guard<std::mutex> lock(mutex_);
    askLocked(true);
}

void DefaultsWatch::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = ServerDefaults{};
    ++epoch_;
}

void DefaultsWatch::learned(int flow, const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++epoch_;
    if (answer_.read) {
        answer_.names[flow == 1 ? 1 : 0] = name;
    } else {
        askLocked(false); // the other direction's default is not known yet
    }
}

std::uint64_t DefaultsWatch::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

void DefaultsWatch::holdForFork() {
    mutex_.lock();
}

void DefaultsWatch::releaseAfterFork() {
    mutex_.unlock();
}

void DefaultsWatch::inherit(const ServerDefaults &known) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = known;
}

ServerDefaults DefaultsWatch::known() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
}

void DefaultsWatch::askLocked(bool followUps) {
    if (stopping_) {
        return;
    }
    if (!thread_.joinable()) {
        thread_ = std::thread(&DefaultsWatch::run, this);
    }
    due_ = Clock::now();
    if (followUps) {
        followUpsLeft_ = std::size(kFollowUps);
    }
    wake_.notify_one();
}

void DefaultsWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (due_ == Clock::time_point::max()) {
            wake_.wait(lock);
            continue;
        }
        // Asked again and again meanwhile, it is still one read, spaced.
        const Clock::time_point at = std::max(due_, lastRead_ + kMinSpacing);
        if (Clock::now() < at) {
            wake_.wait_until(lock, at);
            continue;
        }
        due_ = Clock::time_point::max();
        lastRead_ = Clock::now();
        const std::uint64_t epoch = epoch_;
        reading_ = true;
        lock.unlock();
        ServerDefaults now = read_();
        lock.lock();
        reading_ = false;
        ++reads_;
        if (now.read && epoch == epoch_) {
            answer_ = std::move(now);
        } else if (now.read && due_ == Clock::time_point::max()) {
            // What is known changed while this read ran: the read may be the
            // older, so another one decides.
            due_ = Clock::now();
        }
        if (followUpsLeft_ > 0 && due_ == Clock::time_point::max()) {
            due_ = Clock::now() + kFollowUps[std::size(kFollowUps) - followUpsLeft_];
            --followUpsLeft_;
        }
        failedReads_ = now.read ? 0 : failedReads_ + 1;
        if (failedReads_ > 0 && due_ == Clock::time_point::max()) {
            // The answer may be behind a change the server reported: on a
            // busy machine the follow-ups may all fail, and no later report
            // may come.
            due_ = Clock::now() + kRetryPauses[std::min(failedReads_, std::size(kRetryPauses)) - 1];
        }
        answered_.notify_all();
    }
}

} // namespace halcyd::soundserver
