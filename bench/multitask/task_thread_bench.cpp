// Post-to-run latency, throughput and idle wake-ups of a task thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/multitask/task_thread.h"

namespace {

class Signal {
public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        cv_.notify_one();
    }
    void waitAndReset() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return raised_; });
        raised_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// One posted task at a time: the thread is asleep when each post arrives.
void BM_PostToRunLatency(benchmark::State &state) {
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    Signal done;
    for (auto _ : state) {
        thread.addTask([&] { done.raise(); }, 0, false);
        done.waitAndReset();
    }
    thread.stop();
}
BENCHMARK(BM_PostToRunLatency)->UseRealTime();

// A burst of posts from one thread, timed until the last has run.
void BM_Throughput(benchmark::State &state) {
    const int64_t burst = state.range(0);
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    Signal done;
    std::atomic<int64_t> count{0};
    for (auto _ : state) {
        count = 0;
        for (int64_t i = 0; i < burst; ++i) {
            thread.addTask(
                [&] {
                    if (++count == burst) {
                        done.raise();
                    }
                },
                0, false);
        }
        done.waitAndReset();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    thread.stop();
}
BENCHMARK(BM_Throughput)->Arg(1000)->Arg(100000)->UseRealTime();

// The anchor of BM_Throughput in the same run: the same burst through the least
// a task thread needs, a mutex- and condition-guarded queue of std::function
// drained by one std::thread.
void BM_Throughput_PlainQueue(benchmark::State &state) {
    const int64_t burst = state.range(0);
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    });
    Signal done;
    std::atomic<int64_t> count{0};
    for (auto _ : state) {
        count = 0;
        for (int64_t i = 0; i < burst; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.emplace_back([&] {
                    if (++count == burst) {
                        done.raise();
                    }
                });
            }
            wake.notify_one();
        }
        done.waitAndReset();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    consumer.join();
}
BENCHMARK(BM_Throughput_PlainQueue)->Arg(1000)->Arg(100000)->UseRealTime();

long contextSwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long total = 0;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Wake-ups per second of a task thread with nothing to do (arg 0) or with one
// task due in an hour (arg 1): every wake-up is a context switch of the thread.
void BM_IdleWakeups(benchmark::State &state) {
    MultiTask::TaskThread thread(false, false, nullptr);
    thread.start();
    std::atomic<long> tid{0};
    Signal ready;
    thread.addTask(
        [&] {
            tid = static_cast<long>(syscall(SYS_gettid));
            ready.raise();
        },
        0, false);
    ready.waitAndReset();
    if (state.range(0) == 1) {
        thread.addTask([] {}, 3600 * 1000, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double wakeups = 0, seconds = 0;
    for (auto _ : state) {
        long before = contextSwitches(tid);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wakeups += contextSwitches(tid) - before;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["idle_wakeups_per_s"] = wakeups / seconds;
    thread.stop();
}
BENCHMARK(BM_IdleWakeups)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
