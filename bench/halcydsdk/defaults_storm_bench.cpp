// Another program switches the default sink back and forth, one pactl a
// change as fast as they run, while the host sits idle with a started device
// whose speaker it made the default: what the library's watch of the defaults
// costs per 1,000 changes.
//
// Counters (each per 1,000 changes): connections, the clients the host's
// process opened on the server (the server numbers every new client; the
// changes' own pactl clients are taken off); host_cpu_s, the host process's
// CPU seconds; server_cpu_s, the server's (0 on a server given from outside).
// changes_per_s is the storm's pace; fresh is 1 when the host's is-default
// answer followed the storm's last change (to the virtual speaker) within a
// second.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "library_world.h"

namespace {

using namespace halcyd::bench;

constexpr int kChanges = 1000;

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
        run("for i in $(seq " + std::to_string(kChanges / 2) +
            "); do pactl set-default-sink storm_out; pactl set-default-sink halcyd_speaker; done");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double host = processCpu() - hostBefore;
        const double server = processCpuOf(w->serverPid()) - serverBefore;
        bool fresh = false;
        for (int i = 0; i < 100 && !fresh; ++i) {
            fresh = w->control()->isVirtualSpeakerDefault();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Between the two listings: the changes' clients, and the host's.
        const int opened = lastClient() - clientsBefore - 1 - kChanges;
        state.SetIterationTime(seconds);
        state.counters["connections"] = opened * 1000.0 / kChanges;
        state.counters["host_cpu_s"] = host * 1000.0 / kChanges;
        state.counters["server_cpu_s"] = server * 1000.0 / kChanges;
        state.counters["changes_per_s"] = kChanges / seconds;
        state.counters["fresh"] = fresh ? 1 : 0;
    }
}

BENCHMARK(BM_DefaultsStorm)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
