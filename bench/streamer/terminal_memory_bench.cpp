// What a burst of terminal output costs the process while it waits for a busy
// window, and what stays resident once the window has taken it: 1 GiB of
// frames through the wrapper's GUI queue in five parts of 205 MiB, near the
// terminal's bound of 256 MiB waiting; the window is busy while each part
// arrives, then free to take it. The GUI thread is a task thread here; "busy"
// is a task that holds it until the part has been handed in.
//
//   rss_start_MiB     resident size before the burst
//   rss_peak_MiB      the most resident while a part waited
//   rss_after_MiB     resident size once the window took everything
//   part_MiB          the output of one part, handed in while the window is busy
//   counted_MiB       what the bound counted for one part while it waited
//                     (the memory of its frames and each frame's overhead)
//   held_per_counted  (rss_peak - rss_start) / counted_MiB: the memory one
//                     part really held beside what was counted for it
//   cuts              parts past the terminal's bound (the stream cut)
//
// First arg 0: the C library's heap as it comes; 1: with the program's heap
// settings (platform::keepHeapSlackForTransfers, as its main() sets them).
// Second arg: the frame, 65,552 bytes (64 KiB reads of output and their
// framing) or 4,112 (4 KiB reads, what a `cat` of a log gives). Each in a
// process of its own, since the heap remembers the first:
//   streamer_terminal_memory_bench --benchmark_filter=/0/65552
//   streamer_terminal_memory_bench --benchmark_filter=/1/4112
// The machine's other processes do not count: only this one's resident size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/Delegate.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/multitask/task_thread.h"
#include "modules/coreapp/streamer/ordered_ui_queue.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/heap_slack.h"
#include "platform/shared_library.h"
#include "standins/streamer/stand_in_engine_control.h"

namespace {

constexpr size_t kPartBytes = (1u << 30) / 5;
constexpr size_t kBurstBytes = 1u << 30;

streamer_standin::EngineControl &engine(const std::string &path) {
    static streamer_standin::EngineControl *control = [&] {
        platform::SharedLibrary library;
        library.load(path);
        return reinterpret_cast<StreamerStandInControlFn>(library.symbol("StreamerStandInControl"))();
    }();
    return *control;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Window {
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> cuts{0};
    // What the bound counted for the frames taken so far.
    std::atomic<size_t> counted{0};
    void onData(const void *, ConnectionData &data) {
        counted.fetch_add(std::max(data.data.size(), data.data.capacity()) + OrderedUiQueue::kMessageOverhead,
                          std::memory_order_relaxed);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    void onCut(const void *, PeerStreamOverrun &) { cuts.fetch_add(1, std::memory_order_relaxed); }
};

// Holds the GUI thread until released.
class Busy {
public:
    void hold(MultiTask::TaskThread &ui) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = true;
        }
        ui.addTask(
            [this] {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !busy_; });
            },
            0, false);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
};

void BM_TerminalBurstToABusyWindow(benchmark::State &state) {
    if (state.range(0) == 1) {
        platform::keepHeapSlackForTransfers();
    }
    const size_t frameBytes = static_cast<size_t>(state.range(1));
    const std::string path = platform::programFolder() + "/../bin/libstreamer.so";
    streamer_standin::EngineControl &control = engine(path);
    control.reset();
    MultiTask::TaskThread ui(false, false, nullptr);
    MultiTask::TaskThread work(false, false, nullptr);
    ui.start();
    work.start();
    ControllerWrapper::Poster poster;
    poster.ui = [&ui](const std::function<void()> &t) { ui.addTask(t, 0, false); };
    poster.work = [&work](const std::function<void()> &t) { work.addTask(t, 0, false); };
    poster.render = poster.work;
    Window window;
    Busy busy;
    double start = 0;
    double peak = 0;
    double after = 0;
    double counted = 0;
    {
        ControllerWrapper wrapper(ControllerWrapper::libraryLoader(path), poster);
        wrapper.initStreamerWrapper(u"", u"");
        wrapper.eventDataChannel4 += Poco::delegate(&window, &Window::onData);
        wrapper.eventPeerStreamOverrun += Poco::delegate(&window, &Window::onCut);
        std::string frame(frameBytes, 't');
        const int64_t perPart = static_cast<int64_t>(kPartBytes / frameBytes);
        start = residentMiB();
        for (auto _ : state) {
            int64_t sent = 0;
            for (size_t done = 0; done < kBurstBytes; done += perPart * frameBytes) {
                busy.hold(ui);
                control.fire([&](const StreamerCallbackTable &cb) {
                    for (int64_t i = 0; i < perPart; ++i) {
                        cb.onReceiveData4(1, frame.data(), static_cast<int32_t>(frame.size()));
                    }
                });
                sent += perPart;
                peak = std::max(peak, residentMiB());
                const size_t countedBefore = window.counted.load();
                busy.release();
                while (window.frames.load() + window.cuts.load() * perPart < sent && window.cuts.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                counted =
                    std::max(counted, static_cast<double>(window.counted.load() - countedBefore) / (1024.0 * 1024.0));
                if (window.cuts.load() != 0) {
                    break;
                }
            }
        }
        // Whatever still runs on the GUI thread (the last frames' release).
        std::atomic<bool> idle{false};
        ui.addTask([&idle] { idle = true; }, 0, false);
        while (!idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        after = residentMiB();
        wrapper.eventDataChannel4 -= Poco::delegate(&window, &Window::onData);
        wrapper.eventPeerStreamOverrun -= Poco::delegate(&window, &Window::onCut);
    }
    ui.stop();
    work.stop();
    state.counters["rss_start_MiB"] = start;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
    state.counters["part_MiB"] = static_cast<double>(kPartBytes / frameBytes * frameBytes) / (1024.0 * 1024.0);
    state.counters["counted_MiB"] = counted;
    state.counters["held_per_counted"] = counted > 0 ? (peak - start) / counted : 0;
    state.counters["cuts"] = static_cast<double>(window.cuts.load());
}
BENCHMARK(BM_TerminalBurstToABusyWindow)
    ->ArgsProduct({{0, 1}, {65552, 4112}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
