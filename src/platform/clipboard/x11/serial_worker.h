#pragma once

// One thread that runs the jobs of the X11 clipboard's owner changes in order.
// Its jobs wait on the selection only (bounded by the read time-out), never on
// a window, so a stop waits for the job in flight, which may use its owner
// until it returns.
//
//   SerialWorker worker;
//   worker.post([] { ... });   // held until release()
//   worker.release();          // once the jobs' owner is complete
//   worker.stop();             // drops what waits, joins the job in flight
//
// Threading rule: every call is safe from any thread; stop from a job returns
// without joining its own thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::x11 {

class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void post(std::function<void()> job);
    // Jobs wait until their owner is complete: the selection may report before
    // its owner has stored it.
    void release();
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    bool released_ = false;
    std::thread thread_;
};

} // namespace platform::x11
