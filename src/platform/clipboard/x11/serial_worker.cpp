/*
 * Runs posted jobs one at a time, in post order, on a thread of its own; one mutex guards the
 * queue and both flags.
 */
#include "platform/clipboard/x11/serial_worker.h"

#include <exception>

#include "base/log/log.h"

namespace platform::x11 {

// The thread member is declared last, so the mutex, queue and flags exist before run() touches
// them.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
    stop();
}

void SerialWorker::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
    }
}

void SerialWorker::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    wake_.notify_one();
}

void SerialWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        jobs_.clear();
        wake_.notify_one();
    }
    // A job that calls stop() would otherwise join itself; the thread stays joinable for a later
    // stop().
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void SerialWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Checked before sleeping, so three jobs posted before release() all run after its
            // single notify.
            wake_.wait(lock, [this] { return stopped_ || (released_ && !jobs_.empty()); });
            if (stopped_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so a job may call post() or stop().
        try {
            job();
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "desktop clipboard worker: " << e.what();
        }
    }
}

} // namespace platform::x11
