// The virtual speaker and microphone at 48 kHz stereo on a private PulseAudio
// server: the CPU the library's process spends per second of audio beside the
// stock clients (parec, pacat) moving the same stream at the same format and
// latency, each in a window of its own, alternating, over several rounds
// (median, min and max in the aggregates).
//
//   halcydsdk_bench [--duration=SECONDS] [--cores=2,3] [benchmark flags]
//
// --duration is one window (default 3 s); --cores pins this process, the
// server, the library and the clients to the same cores.
// HALCYD_BENCH_PULSE_SERVER=<server> measures on a server already running (a
// private PipeWire's pipewire-pulse, say) instead of a PulseAudio of its own;
// the user's speaker and microphone are loaded there.
//
// Counters: *_rate is delivered bytes over 192,000 bytes a second (1.0: real
// time, nothing lost); *_cpu is CPU seconds per second of audio (1.0 = one
// core); ratio is the library's over its anchor's.
//
// BM_IsDefault: what a host that polls isVirtualSpeakerDefault pays per call
// (*_us: microseconds a call), beside a new client's read of the server's
// defaults (new_client_read_us; an is-default call that asked the server
// afresh needed two, old_per_call_us) and what a user would run instead
// (pactl_us: "pactl get-default-sink").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "halcydsdk/sound_server/server_defaults.h"
#include "library_world.h"

namespace {

using namespace halcyd::bench;

constexpr double kBytesPerSecond = 192000.0;
double g_seconds = 3.0;

std::string seconds() {
    return std::to_string(g_seconds) + "s";
}

// CPU seconds per second of this process (the library's threads) over one
// window of real time, and how many bytes `counter` moved in it.
struct Window {
    double cpu = 0;
    double wall = 0;
    std::uint64_t moved = 0;
};

Window measureLibrary(const std::atomic<std::uint64_t> &counter) {
    Window w;
    std::uint64_t before = counter;
    double cpuBefore = processCpu();
    auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(g_seconds * 1000)));
    w.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    w.cpu = (processCpu() - cpuBefore) / w.wall;
    w.moved = counter - before;
    return w;
}

// A stock client for one window; its CPU per second of audio.
double measureClient(const std::string &command) {
    Program client({"sh", "-c", "exec timeout -s INT " + seconds() + " " + command});
    client.wait(std::chrono::milliseconds(static_cast<int>(g_seconds * 1000) + 5000));
    return client.cpuSeconds() / g_seconds;
}

// The stock clients at the library's stream format and latency: the speaker's
// record fragment (40 ms, speaker_monitor.h) and the microphone's 10 ms pieces.
const std::string kFormat = " --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 ";
const std::string kSpeakerFormat = " --raw --format=s16le --rate=48000 --channels=2 --latency-msec=40 ";

// Rounds alternate which side runs first, so a change in the machine's load
// falls on both alike.
int g_round = 0;

// The speaker pump records the null sink's monitor in 40 ms fragments and
// hands the host each one; the anchor is parec recording that same monitor
// at the same format and latency, in a window of its own.
void BM_Speaker(benchmark::State &state) {
    World *w = world(state);
    for (auto _ : state) {
        Window library;
        double parec = 0;
        auto runLibrary = [&] { library = measureLibrary(g_speakerBytes); };
        auto runParec = [&] {
            parec = measureClient("parec" + kSpeakerFormat + "-d halcyd_speaker.monitor > '" +
                                  (w->dir() / "speaker.raw").string() + "'");
        };
        if (g_round++ % 2 == 0) {
            runLibrary();
            runParec();
        } else {
            runParec();
            runLibrary();
        }
        state.SetIterationTime(library.wall);
        state.counters["library_rate"] = library.moved / (library.wall * kBytesPerSecond);
        state.counters["parec_rate"] = fs::file_size(w->dir() / "speaker.raw") / (g_seconds * kBytesPerSecond);
        state.counters["library_cpu"] = library.cpu;
        state.counters["parec_cpu"] = parec;
        state.counters["ratio"] = parec > 0 ? library.cpu / parec : 0;
        state.counters["errors"] = g_errors.load();
    }
}

// The microphone pump takes 10 ms pieces from the host and writes them into
// the pipe source's FIFO while a program records the virtual microphone (the
// pump only moves then). Its cost is the library's CPU with that recorder
// less its CPU without (the speaker pump runs in both). The anchor is pacat
// playing the same stream into the server at the same format and latency.
void BM_Microphone(benchmark::State &state) {
    World *w = world(state);
    for (auto _ : state) {
        Window idle, moving;
        double pacat = 0, recorder = 0;
        auto runIdle = [&] { idle = measureLibrary(g_microphoneBytes); };
        auto runMoving = [&] {
            Program parec(
                {"sh", "-c",
                 "exec parec" + kFormat + "-d halcyd_microphone > '" + (w->dir() / "microphone.raw").string() + "'"});
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the recorder settles
            moving = measureLibrary(g_microphoneBytes);
            parec.stop();
            recorder = parec.cpuSeconds() / (moving.wall + 0.3);
        };
        auto runPacat = [&] { pacat = measureClient("pacat --playback" + kFormat + "-d real_out /dev/zero"); };
        if (g_round++ % 2 == 0) {
            runIdle();
            runMoving();
            runPacat();
        } else {
            runPacat();
            runMoving();
            runIdle();
        }
        double library = moving.cpu - idle.cpu;
        state.SetIterationTime(moving.wall);
        state.counters["host_rate"] = moving.moved / (moving.wall * kBytesPerSecond);
        state.counters["library_cpu"] = library;
        state.counters["pacat_play_cpu"] = pacat;
        state.counters["ratio"] = pacat > 0 ? library / pacat : 0;
        state.counters["recorder_parec_cpu"] = recorder;
        state.counters["errors"] = g_errors.load();
    }
}

template <class Call> double microsecondsEach(int times, Call call) {
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) {
        call();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / times;
}

void BM_IsDefault(benchmark::State &state) {
    World *w = world(state);
    if (w->control() == nullptr) {
        return;
    }
    constexpr int kCalls = 5000;
    for (auto _ : state) {
        int wrong = 0;
        auto begin = std::chrono::steady_clock::now();
        double library = microsecondsEach(kCalls, [&] { wrong += w->control()->isVirtualSpeakerDefault() ? 0 : 1; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        double read =
            microsecondsEach(200, [&] { wrong += halcyd::soundserver::readServerDefaults(2000).read ? 0 : 1; });
        double pactl = microsecondsEach(20, [] { run("pactl get-default-sink"); });
        state.counters["library_us"] = library;
        state.counters["calls_5000_s"] = library * kCalls / 1e6;
        state.counters["new_client_read_us"] = read;
        state.counters["old_per_call_us"] = 2 * read;
        state.counters["pactl_us"] = pactl;
        state.counters["ratio"] = library / (2 * read);
        state.counters["wrong"] = wrong;
    }
}

double smallest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double largest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void rounds(benchmark::internal::Benchmark *b) {
    b->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

BENCHMARK(BM_Speaker)->Apply(rounds);
BENCHMARK(BM_Microphone)->Apply(rounds);
BENCHMARK(BM_IsDefault)->Apply(rounds);

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        bool ours = false;
        if (std::strncmp(argv[i], "--duration=", 11) == 0) {
            g_seconds = std::max(1.0, std::atof(argv[i] + 11));
            ours = true;
        } else if (std::strncmp(argv[i], "--cores=", 8) == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const char *p = argv[i] + 8; *p;) {
                char *end = nullptr;
                long core = std::strtol(p, &end, 10);
                if (end == p || core < 0 || core >= CPU_SETSIZE) {
                    std::fprintf(stderr, "--cores: a comma-separated list of core numbers\n");
                    return 2;
                }
                CPU_SET(static_cast<int>(core), &set);
                p = *end == ',' ? end + 1 : end;
            }
            if (sched_setaffinity(0, sizeof set, &set) != 0) {
                std::perror("--cores");
                return 2;
            }
            ours = true;
        }
        if (ours) {
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
