#pragma once

// The reads of one offer's mount: the ranges of an open file, fetched for what
// a program reads and, once its reads follow each other, ahead of it; and the
// fetches of the offer's ranges, jobs of the offer's own group on the pool of
// the mount's owner, at most a few at once so that other offers always find
// threads. A fetch answers EIO once its deadline passes or the offer is
// revoked, whatever its reader does; a fetch still queued then never runs.
//
//   MultiTask::JobPool pool("peer files", 32);           // the owner's
//   platform::RangeFetches fetches(pool, 8, std::chrono::seconds(25), read);
//   auto file = std::make_shared<platform::OpenPeerFile>(listIndex, size, kRange, 4);
//   file->read(offset, size, [&](std::shared_ptr<platform::FileRange> r) { fetches.fetch(listIndex, r); },
//              [](int error, const std::vector<iovec> &parts) { ... reply ... });
//   fetches.expire(now);    // the mount's thread, at the deadline it was told
//   fetches.cancel();       // revoked: every fetch answers EIO now
//
// Threading rule: every call is safe from any thread. A range's waiters run on
// the thread that finished it (a fetch's job, the canceller, the expiring
// thread, or the caller of whenDone), never under a lock of ours.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"

namespace platform {

// One range of a file, fetched once; readers wait for it.
class FileRange {
public:
    FileRange(uint64_t offset, uint32_t size) : offset(offset), size(size) {}
    const uint64_t offset;
    const uint32_t size;

    // The fetch's result: 0 and exactly size bytes, or a negative errno. Only
    // the first result counts (a late answer after a time-out is dropped).
    void finish(int rc, std::string bytes) EXCLUDES(mutex_);
    // Runs then once the range is finished (at once when it is).
    void whenDone(std::function<void()> then) EXCLUDES(mutex_);
    bool finished() const EXCLUDES(mutex_);
    // After finish (the waiters run after it): 0 or the error; the bytes.
    int result() const { return rc_; }
    const std::string &bytes() const { return bytes_; }

private:
    mutable base::Mutex mutex_;
    bool done_ GUARDED_BY(mutex_) = false;
    // Written once under the lock before done_, read only after it.
    int rc_ = 0;
    std::string bytes_;
    std::vector<std::function<void()>> waiting_ GUARDED_BY(mutex_);
};

class OpenPeerFile {
public:
    // Fetches a range: calls finish on it, now or later, on any thread.
    using Fetch = std::function<void(std::shared_ptr<FileRange>)>;
    // 0 with the bytes read as parts of the ranges' buffers (valid during the
    // call), or a negative errno.
    using Done = std::function<void(int rc, const std::vector<iovec> &parts)>;

    // aheadRanges: how many ranges a following read fetches beyond itself.
    OpenPeerFile(int64_t listIndex, uint64_t fileSize, uint32_t rangeSize, size_t aheadRanges);
    int64_t listIndex() const { return listIndex_; }

    // [offset, offset + size) must lie inside the file and size be above 0.
    void read(uint64_t offset, uint32_t size, const Fetch &fetch, Done done) EXCLUDES(mutex_);

private:
    std::shared_ptr<FileRange> addRange(uint64_t offset, std::vector<std::shared_ptr<FileRange>> &fresh);

    const int64_t listIndex_;
    const uint64_t fileSize_;
    const uint32_t rangeSize_;
    const size_t ahead_;
    base::Mutex mutex_;
    uint64_t expected_ GUARDED_BY(mutex_) = 0;                         // where a following read starts
    std::deque<std::shared_ptr<FileRange>> ranges_ GUARDED_BY(mutex_); // fetched ahead, in order, back to back
};

// The fetches of one offer.
class RangeFetches {
public:
    using Clock = std::chrono::steady_clock;
    // Reads one range of the file at listIndex into out: 0, or a negative
    // errno. cancel tells it the offer was revoked: a read that waits on
    // something of its own wakes through cancel.onCancel.
    using Read = std::function<int(int64_t listIndex, uint64_t offset, uint32_t size, std::string &out,
                                   const MultiTask::CancelToken &cancel)>;

    // parallel: the most fetches of this offer running at once.
    RangeFetches(MultiTask::JobPool &pool, size_t parallel, std::chrono::milliseconds timeout, Read read);
    // Cancels, then waits for the fetches running (a reader stuck in its read
    // is waited for: its own time-out ends it).
    ~RangeFetches();
    RangeFetches(const RangeFetches &) = delete;
    RangeFetches &operator=(const RangeFetches &) = delete;

    // Queues the range's fetch; once cancelled it answers EIO at once.
    void fetch(int64_t listIndex, std::shared_ptr<FileRange> range) EXCLUDES(mutex_);
    // Answers EIO to the fetches whose deadline has passed (those still queued
    // are then dropped unread); the next deadline, when a fetch waits.
    std::optional<Clock::time_point> expire(Clock::time_point now) EXCLUDES(mutex_);
    // Every queued and running fetch answers EIO now; the queued ones never
    // run, and the running ones are told through their cancel token.
    void cancel() EXCLUDES(mutex_);
    void cancelAndWait();

private:
    struct Pending {
        int64_t listIndex = 0;
        std::shared_ptr<FileRange> range;
        Clock::time_point due;
    };
    void run(const MultiTask::CancelToken &cancel) EXCLUDES(mutex_);

    const size_t parallel_;
    const std::chrono::milliseconds timeout_;
    const Read read_;
    base::Mutex mutex_;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::deque<Pending> queued_ GUARDED_BY(mutex_);  // not started, in order
    std::deque<Pending> waiting_ GUARDED_BY(mutex_); // not known to be answered, by deadline
    size_t running_ GUARDED_BY(mutex_) = 0;          // jobs taking fetches from the queue
    // Last: its jobs end before what they use goes.
    MultiTask::JobGroup group_;
};

} // namespace platform
