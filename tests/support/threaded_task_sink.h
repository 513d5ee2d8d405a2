#pragma once

// An application event sink with real task threads, as the application has:
// UI tasks are handed to the test's (GUI) thread and run when it pumps events;
// work and report tasks run on threads of their own. Unlike UiTaskSink it keeps
// every hand-off between threads that the code under test relies on.
// Header-only: it needs the core application's interface and the task threads
// (link modules_coreapp and base_multitask).
#include <future>
#include <memory>

#include <QObject>

#include "base/multitask/task_thread.h"
#include "modules/coreapp/core_application.h"

namespace quillon::test {

class ThreadedTaskSink : public IApplicationEvent {
public:
    ThreadedTaskSink()
        : owner_(std::make_unique<TaskOwner>()),
          ui_(std::make_unique<MultiTask::TaskThread>(false, true, owner_.get())),
          work_(std::make_unique<MultiTask::TaskThread>(false, false, nullptr)),
          report_(std::make_unique<MultiTask::TaskThread>(false, false, nullptr)) {
        ui_->start();
        work_->start();
        report_->start();
    }
    ~ThreadedTaskSink() override {
        work_->stop();
        report_->stop();
        ui_->stop();
    }
    ThreadedTaskSink(const ThreadedTaskSink &) = delete;
    ThreadedTaskSink &operator=(const ThreadedTaskSink &) = delete;

    void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        ui_->addTask(task, delayMs, repeat);
    }
    void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        work_->addTask(task, delayMs, repeat);
    }
    void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        report_->addTask(task, delayMs, repeat);
    }
    void postRenderTask(const std::function<void()> &, uint32_t, bool) override {}
    void postSpareTask(const std::function<void()> &, uint32_t, bool) override {}

    // Runs a task on worker thread 1 and waits until it has run.
    void runOnWorker(const std::function<void()> &task) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        work_->addTask(
            [task, done] {
                task();
                done->set_value();
            },
            0, false);
        finished.wait();
    }

private:
    // Receives the handed-over UI tasks on the thread that built the sink.
    class TaskOwner : public QObject {
    public:
        bool event(QEvent *e) override { return MultiTask::FunctionEvent::dispatch(e) || QObject::event(e); }
    };

    std::unique_ptr<TaskOwner> owner_;
    std::unique_ptr<MultiTask::TaskThread> ui_;
    std::unique_ptr<MultiTask::TaskThread> work_;
    std::unique_ptr<MultiTask::TaskThread> report_;
};

} // namespace quillon::test
