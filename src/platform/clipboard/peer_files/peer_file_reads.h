#pragma once

// The reads of the peer files mount: the workers that wait on the reader, and
// the ranges of one open file, fetched for what a program reads and, once its
// reads follow each other, ahead of it.
//
//   platform::ReadWorkers workers(8);
//   auto file = std::make_shared<platform::OpenPeerFile>(listIndex, size);
//   file->read(offset, size, [&](std::shared_ptr<platform::FileRange> r) { workers.post(... r->finish(rc, bytes)); },
//              [](int error, const std::vector<iovec> &parts) { ... reply ... });
//
// Any thread may call read and finish; done runs on the thread that completed
// the last range it needs (or the caller's), never under a lock of the file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

namespace platform {

// Threads started when work waits and none is idle, up to the cap.
class ReadWorkers {
public:
    explicit ReadWorkers(size_t cap);
    ~ReadWorkers();
    ReadWorkers(const ReadWorkers &) = delete;
    ReadWorkers &operator=(const ReadWorkers &) = delete;

    void post(std::function<void()> job);
    // Runs what is queued, then ends every worker; later posts run at once on
    // the caller's thread.
    void stop();

private:
    void work();

    const size_t cap_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// One range of a file, fetched once; readers wait for it.
class FileRange {
public:
    FileRange(uint64_t offset, uint32_t size) : offset(offset), size(size) {}
    const uint64_t offset;
    const uint32_t size;

    // The fetch's result: 0 and exactly size bytes, or a negative errno.
    void finish(int rc, std::string bytes);
    // Runs then once the range is finished (at once when it is).
    void whenDone(std::function<void()> then);
    // After finish: 0 or the error; the bytes.
    int result() const { return rc_; }
    const std::string &bytes() const { return bytes_; }

private:
    std::mutex mutex_;
    bool done_ = false;
    int rc_ = 0;
    std::string bytes_;
    std::vector<std::function<void()>> waiting_;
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
    void read(uint64_t offset, uint32_t size, const Fetch &fetch, Done done);

private:
    std::shared_ptr<FileRange> addRange(uint64_t offset, std::vector<std::shared_ptr<FileRange>> &fresh);

    const int64_t listIndex_;
    const uint64_t fileSize_;
    const uint32_t rangeSize_;
    const size_t ahead_;
    std::mutex mutex_;
    uint64_t expected_ = 0;                         // where a following read starts
    std::deque<std::shared_ptr<FileRange>> ranges_; // fetched ahead, in order, back to back
};

} // namespace platform
