// Another program switches the default sink back and forth, 100 times a
// second over one connection of its own (a thread whose CPU is not counted as
// the host's: libpulse refuses a forked child), while the host sits
// idle with a started device whose speaker it made the default: what the
// library's watch of the defaults costs per 1,000 changes.
//
// Counters (each per 1,000 changes): connections, the clients the host's
// process opened on the server (the server numbers every new client; the
// storm's own and the listings' are taken off); host_cpu_s, the host
// process's CPU seconds; server_cpu_s, the server's (0 on a server given from
// outside). changes_per_s is the storm's pace; fresh is 1 when the host's
// is-default answer followed the storm's last change (to the virtual speaker)
// within a second.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include "library_world.h"

namespace {

using namespace halcyd::bench;

constexpr int kChanges = 1000;
constexpr int kChangesPerSecond = 100;

// The storm: one client of the server's that makes `changes` default
// changes at `perSecond`, ending on the virtual speaker. 0 when all were
// made; `cpu` is the CPU seconds of the thread that ran it.
int storm(int changes, int perSecond, double &cpu) {
    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "default storm");
    int failed = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ? 1 : 0;
    while (failed == 0 && pa_context_get_state(context) != PA_CONTEXT_READY) {
        failed = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ? 0 : 1;
        pa_mainloop_iterate(loop, 1, nullptr);
    }
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; failed == 0 && i < changes; ++i) {
        const char *sink = (changes - i) % 2 == 1 ? "halcyd_speaker" : "storm_out";
        pa_operation *op = pa_context_set_default_sink(context, sink, nullptr, nullptr);
        while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_mainloop_iterate(loop, 1, nullptr);
        }
        failed = op == nullptr ? 1 : 0;
        if (op != nullptr) {
            pa_operation_unref(op);
        }
        std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * (i + 1) / perSecond));
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    cpu = static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
    return failed;
}

// The highest client number the server has given: the listing pactl's own.
int lastClient() {
    std::istringstream list(run("pactl list short clients"));
    int last = -1;
    for (std::string line; std::getline(list, line);) {
        try {
            last = std::max(last, std::stoi(line));
        } catch (...) {
        }
    }
    return last;
}

// CPU seconds a running process used so far, from /proc.
double processCpuOf(int pid) {
    if (pid <= 0) {
        return 0;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) { // utime, stime
            ticks += std::stoull(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_DefaultsStorm(benchmark::State &state) {
    World *w = world(state);
    if (w->control() == nullptr) {
        return;
    }
    run("pactl load-module module-null-sink sink_name=storm_out >/dev/null");
    for (auto _ : state) {
        const int clientsBefore = lastClient();
        const double hostBefore = processCpu();
        const double serverBefore = processCpuOf(w->serverPid());
        const auto begin = std::chrono::steady_clock::now();
        int failed = 1;
        double stormCpu = 0;
        std::thread([&] { failed = storm(kChanges, kChangesPerSecond, stormCpu); }).join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double host = processCpu() - hostBefore - stormCpu;
        const double server = processCpuOf(w->serverPid()) - serverBefore;
        bool fresh = false;
        for (int i = 0; i < 100 && !fresh; ++i) {
            fresh = w->control()->isVirtualSpeakerDefault();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Between the two listings: the storm's client, and the host's.
        const int opened = lastClient() - clientsBefore - 2;
        state.SetIterationTime(seconds);
        state.counters["connections"] = opened * 1000.0 / kChanges;
        state.counters["host_cpu_s"] = host * 1000.0 / kChanges;
        state.counters["server_cpu_s"] = server * 1000.0 / kChanges;
        state.counters["changes_per_s"] = kChanges / seconds;
        state.counters["fresh"] = fresh ? 1 : 0;
        if (failed != 0) {
            state.SkipWithError("the storm's client failed");
        }
    }
}

BENCHMARK(BM_DefaultsStorm)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
