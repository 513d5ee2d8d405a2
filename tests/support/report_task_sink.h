#pragma once

// An application event sink whose report slot is a real task thread, as in
// the application: report tasks run one at a time, in posting order, off the
// test's thread. UI and work tasks run on the test's thread from Qt's event
// loop, as with UiTaskSink. Header-only: it needs the core application's
// interface and the task thread, which not every test links.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/multitask/task_thread.h"
#include "support/ui_task_sink.h"

namespace quillon::test {

class ReportTaskSink : public UiTaskSink {
public:
    ReportTaskSink() : reportThread_(std::make_unique<MultiTask::TaskThread>(true, false, nullptr)) {
        reportThread_->start();
    }
    ~ReportTaskSink() override { stop(); }

    void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        ++reportPosts;
        if (reportThread_) {
            reportThread_->addTask(task, delayMs, repeat);
        }
    }

    // Blocks until every report task posted before this call has run.
    bool drainReports(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto state = std::make_shared<Done>();
        postReportTask(
            [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
                state->cv.notify_all();
            },
            0, false);
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->cv.wait_for(lock, timeout, [&] { return state->done; });
    }

    // Runs the remaining tasks and ends the thread; later posts are dropped.
    void stop() {
        if (reportThread_) {
            reportThread_->stop();
            reportThread_.reset();
        }
    }

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::unique_ptr<MultiTask::TaskThread> reportThread_;
};

} // namespace quillon::test
