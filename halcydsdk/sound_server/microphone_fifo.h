#pragma once

// The virtual microphone's data side: the FIFO that the pipe source reads,
// opened for writing without blocking, and a 10 ms ticker that signals the
// microphone's data event while another program records from the source.
//
// Threading: open/close on the library's threads; write() and status() run
// on the pump under the driver's lock and never wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace halcyd::soundserver {

class MicrophoneFifo {
public:
    MicrophoneFifo() = default;
    ~MicrophoneFifo() { close(); }

    bool open(const std::string &path, const std::atomic<bool> &recording);
    void close();
    // Writes what the FIFO takes now; false when nobody reads it any more.
    bool write(const std::uint8_t *data, std::int64_t length, std::int64_t &moved, std::uint32_t &room);
    bool status(std::uint32_t &room, std::uint32_t &held);

private:
    void tick(const std::atomic<bool> &recording);

    int fd_ = -1;
    std::thread ticker_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    bool fullLogged_ = false;
    std::atomic<std::uint64_t> writes_{0}; // the pump's writes, one per data event it took
};

} // namespace halcyd::soundserver
