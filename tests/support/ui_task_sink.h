#pragma once

// An application event sink for tests of code that posts through the core
// application: every slot runs its tasks on the test's (GUI) thread from Qt's
// event loop, so a test pumps events to let them run. Header-only: it needs
// the core application's interface, which not every test links.
#include <atomic>
#include <functional>

#include <QCoreApplication>
#include <QTimer>

#include "base/tsan_annotations.h"
#include "modules/coreapp/core_application.h"

namespace quillon::test {

class UiTaskSink : public IApplicationEvent {
public:
    void postUiTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        ++uiPosts;
        schedule(task, delayMs, repeat);
    }
    void postWorkTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        ++workPosts;
        schedule(task, delayMs, repeat);
    }
    void postReportTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        ++reportPosts;
        schedule(task, delayMs, repeat);
    }
    void postRenderTask(const std::function<void()> &, uint32_t, bool) override { ++renderPosts; }
    void postSpareTask(const std::function<void()> &, uint32_t, bool) override { ++sparePosts; }

    std::atomic<int> uiPosts{0};
    std::atomic<int> workPosts{0};
    std::atomic<int> reportPosts{0};
    std::atomic<int> renderPosts{0};
    std::atomic<int> sparePosts{0};

private:
    static void schedule(std::function<void()> task, uint32_t delayMs, bool repeat) {
        QMetaObject::invokeMethod(qApp, base::tsanHandOff([task = std::move(task), delayMs, repeat] {
                                      QTimer::singleShot(static_cast<int>(delayMs), qApp, [task, delayMs, repeat] {
                                          task();
                                          if (repeat) {
                                              schedule(task, delayMs, repeat);
                                          }
                                      });
                                  }),
                                  Qt::QueuedConnection);
    }
};

} // namespace quillon::test
