#include "platform/clipboard/peer_files/peer_file_reads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/log/log.h"

namespace platform {

// ---- Workers ----

ReadWorkers::ReadWorkers(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

ReadWorkers::~ReadWorkers() {
    stop();
}

void ReadWorkers::post(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            if (idle_ == 0 && threads_.size() < cap_) {
                threads_.emplace_back([this] { work(); });
            } else {
                wake_.notify_one();
            }
            return;
        }
    }
    job();
}

void ReadWorkers::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto &thread : threads) {
        thread.join();
    }
}

void ReadWorkers::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) {
                return;
            }
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "peer files: a read failed: " << e.what();
        }
        lock.lock();
    }
}

// ---- One range ----

void FileRange::finish(int rc, std::string bytes) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

void FileRange::whenDone(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done_) {
            waiting_.push_back(std::move(then));
            return;
        }
    }
    then();
}

// ---- One open file ----

OpenPeerFile::OpenPeerFile(int64_t listIndex, uint64_t fileSize, uint32_t rangeSize, size_t aheadRanges)
    : listIndex_(listIndex), fileSize_(fileSize), rangeSize_(rangeSize), ahead_(aheadRanges) {}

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
        std::lock_guard<std::mutex> lock(mutex_);
        // A read that starts where the last one ended reads the file on: it
        // and the next ranges are fetched in whole ranges, ahead of the reads.
        // The first read, and any read elsewhere, fetches exactly itself.
        const bool following = offset != 0 && offset == expected_;
        expected_ = end;
        while (!ranges_.empty() && (ranges_.front()->offset + ranges_.front()->size <= offset || !following)) {
            ranges_.pop_front();
        }
        if (following) {
            if (ranges_.empty() || ranges_.front()->offset > offset) {
                ranges_.clear();
                ranges_.push_back(addRange(offset, fresh));
            }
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
    pending->left = needed.size();
    pending->offset = offset;
    pending->end = end;
    pending->done = std::move(done);
    for (const auto &range : fresh) {
        fetch(range);
    }
    for (const auto &range : needed) {
        range->whenDone([pending] {
            if (--pending->left != 0) {
                return;
            }
            std::vector<iovec> parts;
            for (const auto &r : pending->ranges) {
                if (r->result() != 0) {
                    pending->done(r->result(), {});
                    return;
                }
                const uint64_t from = std::max(pending->offset, r->offset);
                const uint64_t to = std::min(pending->end, r->offset + r->size);
                parts.push_back({const_cast<char *>(r->bytes().data()) + (from - r->offset), to - from});
            }
            pending->done(0, parts);
        });
    }
}

} // namespace platform
