// Delivery of the file channel (callback entry 4, 1 KiB) from the engine
// thread to worker thread 1, beside bare task-thread posts of the same bytes.
// "held" is the time the engine thread spends inside one callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <Poco/Delegate.h>
#include <benchmark/benchmark.h>

#include "base/multitask/task_thread.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/shared_library.h"
#include "standins/streamer/stand_in_engine_control.h"

namespace {

// The pointer is a function static, so the library is loaded and its control looked up on the
// first call only; a later call gets the same control whatever path it passes.
streamer_standin::EngineControl &engine(const std::string &path) {
    static streamer_standin::EngineControl *control = [&] {
        platform::SharedLibrary library;
        library.load(path);
        return reinterpret_cast<StreamerStandInControlFn>(library.symbol("StreamerStandInControl"))();
    }();
    return *control;
}

// The count is atomic because the benchmark thread polls it while deliveries add to it; relaxed
// order is enough, as no other data is read on the strength of it.
struct Counter {
    std::atomic<int64_t> received{0};
    void onData(const void *, ConnectionData &) { received.fetch_add(1, std::memory_order_relaxed); }
};

// The target is a running total, not a batch size. There is no timeout: a single delivery that
// never arrives keeps this spinning.
void waitFor(const std::atomic<int64_t> &value, int64_t target) {
    while (value.load(std::memory_order_relaxed) < target) {
        std::this_thread::yield();
    }
}

void BM_EngineDataToWorker(benchmark::State &state) {
    const std::string path = platform::programFolder() + "/../bin/libstreamer.so";
    streamer_standin::EngineControl &control = engine(path);
    control.reset();
    MultiTask::TaskThread worker(false, false, nullptr);
    worker.start();
    ControllerWrapper::Poster poster;
    // All three posters feed the same worker, so a delivery lands on that thread whichever of them
    // the wrapper picks.
    poster.ui = [&worker](const std::function<void()> &t) { worker.addTask(t, 0, false); };
    poster.work = [&worker](const std::function<void()> &t) { worker.addTask(t, 0, false); };
    poster.render = poster.work;
    ControllerWrapper wrapper(ControllerWrapper::libraryLoader(path), poster);
    wrapper.initStreamerWrapper(u"", u"");
    Counter counter;
    wrapper.eventDataChannel2 += Poco::delegate(&counter, &Counter::onData);
    const std::string payload(1024, 'x');
    const int batch = static_cast<int>(state.range(0));
    std::vector<double> held;
    // Never reset between iterations, as the counter is not either: with batches of 1000, the
    // third iteration waits for 3000.
    int64_t sent = 0;
    for (auto _ : state) {
        control.fire([&](const StreamerCallbackTable &cb) {
            for (int i = 0; i < batch; ++i) {
                // The clock is read right around the callback, so storing the sample and the later
                // delivery stay out of the held time.
                const auto t0 = std::chrono::steady_clock::now();
                cb.onReceiveData2(1, payload.data(), static_cast<int32_t>(payload.size()));
                held.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        });
        sent += batch;
        // Draining the batch here puts its delivery inside the timed iteration and keeps a backlog
        // from carrying over into the next.
        waitFor(counter.received, sent);
    }
    // A partial sort is enough to put the median in its place: of 1000 samples, the one at index
    // 500.
    std::nth_element(held.begin(), held.begin() + held.size() / 2, held.end());
    state.counters["held_median_us"] = held.empty() ? 0 : held[held.size() / 2];
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    // The counter is declared after the wrapper and so destroyed before it; the delegate must be
    // gone by then.
    wrapper.eventDataChannel2 -= Poco::delegate(&counter, &Counter::onData);
    worker.stop();
}
BENCHMARK(BM_EngineDataToWorker)->Arg(1000)->UseRealTime();

void BM_BareTaskThreadPosts(benchmark::State &state) {
    MultiTask::TaskThread worker(false, false, nullptr);
    worker.start();
    std::atomic<int64_t> received{0};
    const std::string payload(1024, 'x');
    const int batch = static_cast<int>(state.range(0));
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // Each post carries its own copy of the 1 KiB, so the baseline pays for copying the
            // bytes as well as for the queue.
            worker.addTask(
                [&received, copy = payload] {
                    benchmark::DoNotOptimize(copy.data());
                    received.fetch_add(1, std::memory_order_relaxed);
                },
                0, false);
        }
        sent += batch;
        waitFor(received, sent);
    }
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    worker.stop();
}
BENCHMARK(BM_BareTaskThreadPosts)->Arg(1000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
