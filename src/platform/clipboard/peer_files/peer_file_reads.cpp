/*
 * Turns a program's reads of an open file into range fetches and gathers the fetched bytes into
 * one answer. OpenPeerFile::read picks the ranges, passes the new ones to the caller's fetch
 * function and waits on each needed range through whenDone. RangeFetches queues fetches handed to
 * it, and a bounded number of pool jobs take them from the queue. A range can be finished by its
 * job, by a passed deadline or by cancel; FileRange keeps the first result, so these may race
 * freely. Callbacks run after the locks here are released.
 */
#include "platform/clipboard/peer_files/peer_file_reads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include "base/log/log.h"

namespace platform {

// ---- One range ----

void FileRange::finish(int rc, std::string bytes) {
    // The waiters are moved out and run after the lock, because a waiter may take other locks or
    // read this range again.
    std::vector<std::function<void()>> waiting;
    {
        base::MutexLock lock(mutex_);
        if (done_) {
            return;
        }
        // Fewer bytes than the descriptor promised would read as a shorter
        // file: the copy would look complete and be cut.
        if (rc == 0 && bytes.size() != size) {
            LOG_ERROR(LogModule::Clipboard)
                << "peer files: " << bytes.size() << " bytes instead of " << size << " at " << offset;
            rc = -EIO;
        }
        rc_ = rc;
        bytes_ = rc == 0 ? std::move(bytes) : std::string();
        done_ = true;
        waiting.swap(waiting_);
    }
    for (auto &then : waiting) {
        then();
    }
}

// The check and the push share one lock with finish: either finish finds the waiter in the list,
// or the waiter finds done_ set and runs here. Split apart, a waiter could be added after the list
// was emptied and never run.
void FileRange::whenDone(std::function<void()> then) {
    {
        base::MutexLock lock(mutex_);
        if (!done_) {
            waiting_.push_back(std::move(then));
            return;
        }
    }
    then();
}

bool FileRange::finished() const {
    base::MutexLock lock(mutex_);
    return done_;
}

// ---- One open file ----

OpenPeerFile::OpenPeerFile(int64_t listIndex, uint64_t fileSize, uint32_t rangeSize, size_t aheadRanges)
    : listIndex_(listIndex), fileSize_(fileSize), rangeSize_(rangeSize), ahead_(aheadRanges) {}

// The last range is cut at the end of the file: with ranges of 100 in a file of 250, the one at
// 200 gets 50 bytes. The offset must lie below fileSize_, or the unsigned subtraction wraps. The
// range also goes into fresh, which tells read to fetch it once the lock is released.
std::shared_ptr<FileRange> OpenPeerFile::addRange(uint64_t offset, std::vector<std::shared_ptr<FileRange>> &fresh) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(rangeSize_, fileSize_ - offset));
    auto range = std::make_shared<FileRange>(offset, size);
    fresh.push_back(range);
    return range;
}

void OpenPeerFile::read(uint64_t offset, uint32_t size, const Fetch &fetch, Done done) {
    const uint64_t end = offset + size;
    std::vector<std::shared_ptr<FileRange>> needed;
    std::vector<std::shared_ptr<FileRange>> fresh;
    {
        base::MutexLock lock(mutex_);
        // A read that starts where the last one ended reads the file on: it
        // and the next ranges are fetched in whole ranges, ahead of the reads.
        // The first read, and any read elsewhere, fetches exactly itself.
        const bool following = offset != 0 && offset == expected_;
        // Set for a read elsewhere too, so that after a jump the next read in line counts as
        // following.
        expected_ = end;
        // Drops ranges that end at or before this read, or the whole list after a jump. Earlier
        // reads still waiting on a dropped range hold their own reference to it.
        while (!ranges_.empty() && (ranges_.front()->offset + ranges_.front()->size <= offset || !following)) {
            ranges_.pop_front();
        }
        if (following) {
            if (ranges_.empty() || ranges_.front()->offset > offset) {
                ranges_.clear();
                ranges_.push_back(addRange(offset, fresh));
            }
            // With ranges of 100, two ahead and a large file, a first read of 0 to 50 fetches just
            // that. The next, 50 to 100, wants data up to 300 and adds ranges at 50, 150 and 250,
            // but waits for the first alone.
            const uint64_t wanted = std::min<uint64_t>(fileSize_, end + uint64_t(ahead_) * rangeSize_);
            while (ranges_.back()->offset + ranges_.back()->size < wanted) {
                ranges_.push_back(addRange(ranges_.back()->offset + ranges_.back()->size, fresh));
            }
            for (const auto &range : ranges_) {
                if (range->offset < end) {
                    needed.push_back(range);
                }
            }
        }
    }
    if (needed.empty()) {
        // Exactly what was asked, in ranges the reader serves side by side.
        for (uint64_t at = offset; at < end; at += rangeSize_) {
            auto range =
                std::make_shared<FileRange>(at, static_cast<uint32_t>(std::min<uint64_t>(rangeSize_, end - at)));
            fresh.push_back(range);
            needed.push_back(range);
        }
    }
    struct Pending {
        std::vector<std::shared_ptr<FileRange>> ranges;
        std::atomic<size_t> left{0};
        uint64_t offset = 0;
        uint64_t end = 0;
        Done done;
    };
    auto pending = std::make_shared<Pending>();
    pending->ranges = needed;
    // The full count must be in place before the first whenDone, which may run its callback at
    // once; counting up along the way could reach zero early and answer twice.
    pending->left = needed.size();
    pending->offset = offset;
    pending->end = end;
    pending->done = std::move(done);
    // Called without the lock, since a fetch may finish its range on this very thread.
    for (const auto &range : fresh) {
        fetch(range);
    }
    for (const auto &range : needed) {
        range->whenDone([pending] {
            // The last range to finish sends the answer. The ranges are walked in file order, so
            // the parts come out in order and the error nearest the start is the one reported.
            if (--pending->left != 0) {
                return;
            }
            std::vector<iovec> parts;
            for (const auto &r : pending->ranges) {
                if (r->result() != 0) {
                    pending->done(r->result(), {});
                    return;
                }
                // Cuts the range to what was asked: for a read of 100 to 150 served by the range
                // 50 to 150, the part starts 50 bytes into the buffer and is 50 long.
                const uint64_t from = std::max(pending->offset, r->offset);
                const uint64_t to = std::min(pending->end, r->offset + r->size);
                parts.push_back({const_cast<char *>(r->bytes().data()) + (from - r->offset), to - from});
            }
            pending->done(0, parts);
        });
    }
}

// ---- The fetches of one offer ----

RangeFetches::RangeFetches(MultiTask::JobPool &pool, size_t parallel, std::chrono::milliseconds timeout, Read read)
    : parallel_(std::max<size_t>(parallel, 1)), timeout_(timeout), read_(std::move(read)), group_(pool) {}

RangeFetches::~RangeFetches() {
    cancelAndWait();
}

void RangeFetches::fetch(int64_t listIndex, std::shared_ptr<FileRange> range) {
    {
        base::MutexLock lock(mutex_);
        if (cancelled_) {
            // Unlocked first, as finish runs the range's waiters here.
            lock.unlock();
            range->finish(-EIO, {});
            return;
        }
        Pending pending{listIndex, range, Clock::now() + timeout_};
        queued_.push_back(pending);
        waiting_.push_back(std::move(pending));
        // Queued behind this offer's own fetches, never behind another
        // offer's: each runs at most parallel_ jobs of the shared pool.
        if (running_ >= parallel_) {
            return;
        }
        ++running_;
    }
    // Refused only once cancelled, which answers every queued fetch.
    group_.post([this](const MultiTask::CancelToken &cancel) { run(cancel); });
}

void RangeFetches::run(const MultiTask::CancelToken &cancel) {
    for (;;) {
        Pending next;
        {
            base::MutexLock lock(mutex_);
            // Leaving and lowering running_ happen under the lock that found the queue empty. A
            // fetch coming in then either is seen by this job or sees the lower count and posts a
            // new one.
            if (cancelled_ || queued_.empty()) {
                --running_;
                return;
            }
            next = std::move(queued_.front());
            queued_.pop_front();
        }
        // Answered already (its deadline passed): nobody waits for it.
        if (next.range->finished()) {
            continue;
        }
        std::string bytes;
        // Stays in force when read_ throws, so the range is still answered.
        int rc = -EIO;
        try {
            rc = read_(next.listIndex, next.range->offset, next.range->size, bytes, cancel);
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: a read failed: " << e.what();
        }
        next.range->finish(cancel.cancelled() ? -EIO : rc, std::move(bytes));
    }
}

std::optional<RangeFetches::Clock::time_point> RangeFetches::expire(Clock::time_point now) {
    std::vector<Pending> late;
    std::optional<Clock::time_point> next;
    {
        base::MutexLock lock(mutex_);
        // Deadlines grow in the order fetches come: the first is the nearest.
        while (!waiting_.empty() && (waiting_.front().due <= now || waiting_.front().range->finished())) {
            // Locks are nested in this order only, mutex_ and then the range's; finish is called
            // with mutex_ released.
            if (!waiting_.front().range->finished()) {
                late.push_back(std::move(waiting_.front()));
            }
            waiting_.pop_front();
        }
        if (!waiting_.empty()) {
            next = waiting_.front().due;
        }
    }
    for (auto &pending : late) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: entry " << pending.listIndex << " at " << pending.range->offset
                                        << ": no answer within the time-out";
        pending.range->finish(-EIO, {});
    }
    return next;
}

// The flag is set and both queues emptied under one lock, so no fetch slips in unanswered.
// waiting_ holds the running fetches as well as the queued ones, which is why it alone is
// answered.
void RangeFetches::cancel() {
    std::deque<Pending> waiting;
    {
        base::MutexLock lock(mutex_);
        cancelled_ = true;
        queued_.clear();
        waiting.swap(waiting_);
    }
    group_.cancel();
    for (auto &pending : waiting) {
        pending.range->finish(-EIO, {});
    }
}

void RangeFetches::cancelAndWait() {
    // Readers get their EIO first, so they do not wait along with us for a read that is stuck.
    cancel();
    group_.cancelAndWait();
}

} // namespace platform
