/*
 * Each test gets its own sink and wrapper, while the engine control is one object for the whole
 * process, so SetUp resets it before building the wrapper. The wrapper's loader points at the
 * engine library and its poster sends GUI, worker and render tasks into the sink. A test binds the
 * wrapper, fires callbacks through the engine, drains the threads and reads back the recorded
 * calls.
 */
#pragma once

// A fresh wrapper bound to the real stand-in engine in bin/, with the
// application's task threads (GUI, worker 1, render) played by real threads.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "base/multitask/task_thread.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/shared_library.h"
#include "standins/streamer/stand_in_engine_control.h"
#include "support/log_capture.h"
#include "support/threaded_task_sink.h"

namespace quillon::test {

inline std::string testBinFolder() {
    // Only an unset variable falls back to the program folder; a set one is used as it stands.
    const char *bin = std::getenv("QUILLON_TEST_BIN");
    return bin != nullptr ? std::string(bin) : platform::programFolder();
}

inline std::string standInEnginePath() {
    return testBinFolder() + "/libstreamer.so";
}

// The stand-in's test door, from the same loaded copy the wrapper binds to.
inline streamer_standin::EngineControl &standInEngine() {
    static streamer_standin::EngineControl *control = [] {
        platform::SharedLibrary library;
        EXPECT_TRUE(library.load(standInEnginePath())) << library.error();
        auto entry = reinterpret_cast<StreamerStandInControlFn>(library.symbol("StreamerStandInControl"));
        return entry != nullptr ? entry() : nullptr;
    }();
    return *control;
}

// The threaded sink with a render thread of its own in the render slot.
class RenderTaskSink : public ThreadedTaskSink {
public:
    RenderTaskSink() : render_(std::make_unique<MultiTask::TaskThread>(false, false, nullptr)) { render_->start(); }
    ~RenderTaskSink() override { render_->stop(); }
    void postRenderTask(const std::function<void()> &task, uint32_t delayMs, bool repeat) override {
        render_->addTask(task, delayMs, repeat);
    }
    void runOnRender(const std::function<void()> &task) {
        // The queued task shares ownership of the promise, so it outlives set_value even when the
        // waiting caller has already returned. Called from the render thread itself, this would
        // wait on its own queue.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        render_->addTask(
            [task, done] {
                task();
                done->set_value();
            },
            0, false);
        finished.wait();
    }

private:
    std::unique_ptr<MultiTask::TaskThread> render_;
};

inline bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that already holds gives true even with
    // a timeout of 0. Events are processed on the calling thread, which lets queued GUI tasks run
    // during the wait.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class StreamerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        engine().reset();
        wrapper = makeWrapper(ControllerWrapper::libraryLoader(standInEnginePath()));
    }
    void TearDown() override {
        // Draining first lets queued tasks run while the wrapper still exists; it needs only the
        // engine and sink, so a test may have reset the wrapper already.
        drain();
        wrapper.reset();
    }

    std::unique_ptr<ControllerWrapper> makeWrapper(ControllerWrapper::Loader loader,
                                                   PeerStreamLimits limits = PeerStreamLimits()) {
        ControllerWrapper::Poster poster;
        poster.ui = [this](const std::function<void()> &t) { sink.postUiTask(t, 0, false); };
        poster.work = [this](const std::function<void()> &t) { sink.postWorkTask(t, 0, false); };
        poster.render = [this](const std::function<void()> &t) { sink.postRenderTask(t, 0, false); };
        return std::make_unique<ControllerWrapper>(std::move(loader), poster, limits);
    }

    streamer_standin::EngineControl &engine() { return standInEngine(); }

    void bind() { ASSERT_EQ(wrapper->initStreamerWrapper(u"", u""), 0); }

    // Every task the engine, worker 1, the render thread and the GUI thread
    // were given so far has run.
    void drain() {
        // The engine goes first because its callbacks post to the other threads, and the GUI
        // marker goes last, behind whatever those threads posted to it.
        engine().fire([](const StreamerCallbackTable &) {});
        sink.runOnWorker([] {});
        sink.runOnRender([] {});
        bool ran = false;
        sink.postUiTask([&ran] { ran = true; }, 0, false);
        ASSERT_TRUE(pumpUntil([&ran] { return ran; }));
    }

    std::vector<streamer_standin::RecordedCall> callsOf(int slot) {
        std::vector<streamer_standin::RecordedCall> out;
        for (const auto &call : engine().calls()) {
            if (call.slot == slot) {
                out.push_back(call);
            }
        }
        return out;
    }

    LogCapture log;
    RenderTaskSink sink;
    // Declared last so it is destroyed first, while the sink its poster lambdas reach through the
    // fixture still exists.
    std::unique_ptr<ControllerWrapper> wrapper;
};

} // namespace quillon::test
