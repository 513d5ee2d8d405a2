#pragma once

// Runs a function on the thread of a context object and waits for it: a test
// that drives an owner on a thread of its own. What the function writes (its
// captures by reference) is read by the caller afterwards.
//
//   int set = 0;
//   quillon::test::callOn(&context, [&] { set = compute(); });   // context lives on another thread
//
// Not Qt's blocking queued call: Qt reads the caller's stack after the
// function returned and wakes the caller through its own semaphore, neither
// of which ThreadSanitizer sees. The wait here is on a lock of ours, and the
// post is marked (base/tsan_annotations.h).
//
// Threading rule: never from the context's own thread (the function would
// wait behind its own caller), and only while that thread runs its event loop.
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>

#include "base/tsan_annotations.h"

namespace quillon::test {

template <typename F> void callOn(QObject *context, F &&function) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    QMetaObject::invokeMethod(context, base::tsanHandOff([&function, done] {
                                  function();
                                  std::lock_guard<std::mutex> lock(done->mutex);
                                  done->finished = true;
                                  done->changed.notify_all();
                              }),
                              Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(done->mutex);
    done->changed.wait(lock, [&] { return done->finished; });
}

} // namespace quillon::test
