// A host that ends the way service processes end, to show that the library
// ends cleanly with it whatever the way. It loads the library from its own
// folder with dlopen, starts it, makes the virtual speaker the default,
// registers a speaker sink, waits until the speaker's audio reaches it and
// prints "speaker flows", then ends (restoring the default before a stop):
//
//   ending_host dlclose        stop, release, dlclose, return from main
//   ending_host return         stop, release, return from main without dlclose
//   ending_host stop-exit      stop, release, exit() without dlclose
//   ending_host exit           exit() from main, no stop, nothing released
//   ending_host exit-thread    exit() from another thread while the pumps stream
//   ending_host exit-in-sink   exit() from inside the speaker sink, on a pump thread
//   ending_host log-exit       exit() from inside the log sink (on the library's logger thread) while the
//                              pumps stream
//
// And endings whose log sink calls back while another thread starts. Thread A
// starts while this thread polls checkReady, as the host's calling order
// allows; on each "not started" line the sink reacts:
//
//   ending_host log-stop-while-starting    it stops (20 rounds, then streams and ends as "dlclose")
//   ending_host log-start-while-starting   it starts (the same)
//   ending_host log-exit-while-starting    it calls exit()
//   ending_host log-exit-on-pump           exit() on the first pump's line instead (during the start,
//                                          or right after it)
//
// And endings with a log sink that takes 50 ms a line (it writes "log <level>
// <line>" to standard output, as a sink that writes through to a slow disk):
//
//   ending_host slow-log-calls            three threads call checkReady and isVirtualSpeakerDefault
//                                         for 4 s: "longest call <ms> ms", then it ends as "dlclose"
//   ending_host slow-log-exit-polling     after the start another thread polls checkReady and
//                                         isVirtualSpeakerDefault while this one, a second later, makes
//                                         the virtual speaker the default ("set <0|1>") and calls exit()
//   ending_host slow-log-exit-streaming   the same while only the pumps run beside it
//
// And endings with a log sink that takes no time (it writes "log <level>
// <line>" to standard output as well):
//
//   ending_host sink-exit                 exit() from main, no stop, nothing released
//   ending_host sink-unset-dlclose        stop, release, SetLogSink(NULL), dlclose, then "sink running at its
//                                         removal: <n>, calls after it: <n>"
//
// And a removal of a log sink that takes 20 ms a line while many lines wait
// for it (one that writes through to a slow disk), before any start:
//
//   ending_host slow-sink-unset-dlclose   SetLogSink(NULL) behind 300 waiting lines, dlclose, then "removal took
//                                         <ms> ms, sink running at its removal: <n>, calls after it: <n>"
//
// With "silent" after the ending, nothing is taken to play on the machine
// (the simulated one without a configuration): the host does not wait for the
// speaker's audio.
//
// Exit status 0 after any ending; 2 with a line on stderr when the library
// could not be brought to stream first. The polling endings print how long
// the longest call took.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

#include "halcydsdk/interfaces.h"

namespace {

using namespace std::chrono_literals;

// Plain atomics: they stay usable while exit() runs the host's and the
// library's handlers on another thread.
std::atomic<std::uint64_t> g_speakerBytes{0};
std::atomic<bool> g_exitInSink{false};

void onMicrophoneData(void *buffer, std::uint32_t bytes, void *) {
    std::memset(buffer, 0x11, bytes);
}

void onSpeakerData(void *, std::uint32_t bytes, void *) {
    g_speakerBytes += bytes;
    if (g_exitInSink.load()) {
        std::exit(0);
    }
}

const halcyd::StreamDataSink kSink{&onMicrophoneData, &onSpeakerData};

// What the log sink does on a line, as a host that reacts to the library's lines would.
enum Reaction { Nothing, StopOnNotStarted, StartOnNotStarted, ExitOnNotStarted, ExitOnPump, ExitOnReady };
std::atomic<int> g_reaction{Nothing};
std::atomic<bool> g_startBegun{false};
std::atomic<int> g_reactions{0};
halcyd::VirtualAudioControl *g_control = nullptr;

// Ends the process, from inside the log sink or not, saying when (the
// monotonic clock, which the test reads too).
[[noreturn]] void exitSayingWhen() {
    std::printf("exit() at %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                                  .count()));
    std::fflush(stdout);
    std::exit(0);
}

// The last lines of Info and up that reached the reacting sink, for the
// output of a start that failed: the library says there why. Never freed: the
// logger thread may still call the sink while exit() runs the destructors.
struct RecentLines {
    std::mutex mutex;
    std::deque<std::string> lines;
};
RecentLines *const g_recent = new RecentLines;

void printRecentLines() {
    std::lock_guard<std::mutex> lock(g_recent->mutex);
    std::printf("the library's last lines of Info and up:\n");
    for (const std::string &line : g_recent->lines) {
        std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
}

void logSink(std::int32_t level, const char *line, std::uint32_t length) {
    const std::string_view text(line, length);
    if (level >= halcyd::Info) {
        std::lock_guard<std::mutex> lock(g_recent->mutex);
        g_recent->lines.emplace_back(text);
        if (g_recent->lines.size() > 200) {
            g_recent->lines.pop_front();
        }
    }
    auto endsWith = [&](std::string_view tail) {
        return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
    };
    if (endsWith("] start")) {
        g_startBegun = true;
    }
    const int reaction = g_reaction.load();
    if (reaction == ExitOnPump && text.find("pump running") != std::string_view::npos) {
        exitSayingWhen();
    }
    if (reaction == ExitOnReady && endsWith("] ready")) {
        exitSayingWhen();
    }
    if (!endsWith("] not started")) {
        return;
    }
    ++g_reactions;
    if (reaction == StopOnNotStarted) {
        g_control->stopAndUninstall();
    } else if (reaction == StartOnNotStarted) {
        g_control->start();
    } else if (reaction == ExitOnNotStarted) {
        exitSayingWhen();
    }
}

// Writes the line through, in one write.
void writeLogLine(std::int32_t level, const char *line, std::uint32_t length) {
    std::string out = "log " + std::to_string(level) + " ";
    out.append(line, length);
    out += '\n';
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Takes 50 ms a line, as one that writes through to a slow disk.
void slowLogSink(std::int32_t level, const char *line, std::uint32_t length) {
    writeLogLine(level, line, length);
    std::this_thread::sleep_for(50ms);
}

// Takes no time, and notes whether it runs, or is called, once SetLogSink
// removed it: a host frees what its sink uses then.
std::atomic<bool> g_sinkRemoved{false};
std::atomic<int> g_inInstantSink{0};
std::atomic<int> g_callsAfterRemoval{0};
void instantLogSink(std::int32_t level, const char *line, std::uint32_t length) {
    ++g_inInstantSink;
    if (g_sinkRemoved.load()) {
        ++g_callsAfterRemoval;
    }
    writeLogLine(level, line, length);
    --g_inInstantSink;
}

// Takes 20 ms a line and notes, as instantLogSink does, whether it runs or
// is called once SetLogSink removed it.
void twentyMillisecondSink(std::int32_t, const char *, std::uint32_t) {
    ++g_inInstantSink;
    if (g_sinkRemoved.load()) {
        ++g_callsAfterRemoval;
    }
    std::this_thread::sleep_for(20ms);
    --g_inInstantSink;
}

long long millisecondsSince(std::chrono::steady_clock::time_point begun) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
}

// Thread A starts while this thread polls checkReady until A's start returned;
// the longest call of either thread, in milliseconds.
long long startWhilePolling(halcyd::VirtualAudioControl *control) {
    g_startBegun = false;
    std::atomic<bool> started{false};
    std::atomic<long long> startTook{0};
    std::thread starter([&] {
        const auto begun = std::chrono::steady_clock::now();
        control->start();
        startTook = millisecondsSince(begun);
        started = true;
    });
    // Polled once the start runs: its first line reached the sink.
    while (!g_startBegun.load() && !started.load()) {
        std::this_thread::sleep_for(1ms);
    }
    long long longest = 0;
    while (!started.load()) {
        const auto begun = std::chrono::steady_clock::now();
        control->checkReady();
        longest = std::max(longest, millisecondsSince(begun));
        std::this_thread::sleep_for(1ms);
    }
    starter.join();
    return std::max(longest, startTook.load());
}

// The host's calls that answer at once, from three threads for 4 s: the
// longest of them, in milliseconds.
long long pollFromThreeThreads(halcyd::VirtualAudioControl *control) {
    std::atomic<long long> longest{0};
    const auto end = std::chrono::steady_clock::now() + 4s;
    std::thread callers[3];
    for (auto &caller : callers) {
        caller = std::thread([&] {
            while (std::chrono::steady_clock::now() < end) {
                for (int call = 0; call < 2; ++call) {
                    const auto begun = std::chrono::steady_clock::now();
                    call == 0 ? static_cast<void>(control->checkReady())
                              : static_cast<void>(control->isVirtualSpeakerDefault());
                    const long long took = millisecondsSince(begun);
                    for (long long was = longest.load(); took > was && !longest.compare_exchange_weak(was, took);) {
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto &caller : callers) {
        caller.join();
    }
    return longest.load();
}

int fail(const char *what) {
    std::fprintf(stderr, "ending_host: %s\n", what);
    return 2;
}

bool speakerFlows() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (g_speakerBytes.load() == 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string ending = argc > 1 ? argv[1] : "";
    const bool silent = argc > 2 && std::strcmp(argv[2], "silent") == 0;
    std::error_code ec;
    const auto library = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libHalcydsdk.so";
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(dlerror());
    }
    auto createInterface = reinterpret_cast<halcyd::CreateInterfaceFn>(dlsym(handle, "CreateInterface"));
    if (createInterface == nullptr) {
        return fail("no CreateInterface");
    }
    void *table = nullptr;
    if (createInterface(&halcyd::IID_VirtualAudioControl, &table) != 0) {
        return fail("no control table");
    }
    auto *control = static_cast<halcyd::VirtualAudioControl *>(table);
    g_control = control;
    auto setLogSink = reinterpret_cast<halcyd::SetLogSinkFn>(dlsym(handle, "SetLogSink"));
    if (setLogSink == nullptr) {
        return fail("no SetLogSink");
    }
    if (ending == "slow-log-calls" || ending == "slow-log-exit-polling" || ending == "slow-log-exit-streaming") {
        setLogSink(halcyd::Debug, &slowLogSink);
        const auto begun = std::chrono::steady_clock::now();
        while (control->start() != 0 || control->checkReady() != 0) {
            if (std::chrono::steady_clock::now() - begun > 30s) {
                return fail("not started and ready after 30 s");
            }
            std::this_thread::sleep_for(100ms);
        }
        if (ending == "slow-log-calls") {
            std::printf("longest call %lld ms\n", pollFromThreeThreads(control));
            std::fflush(stdout);
            control->stopAndUninstall();
            ending = "dlclose";
        } else {
            // The table, asked for until it comes, as the ready answer was.
            const auto tableBy = std::chrono::steady_clock::now() + 10s;
            while (createInterface(&halcyd::IID_VirtualAudioStream, &table) != 0) {
                if (std::chrono::steady_clock::now() > tableBy) {
                    return fail("no stream table");
                }
                std::this_thread::sleep_for(20ms);
            }
            if (!static_cast<halcyd::VirtualAudioStream *>(table)->registerStreamSink(&kSink, nullptr)) {
                return fail("no stream");
            }
            std::thread poller; // polls until the process ends: exit() does not wait for it
            if (ending == "slow-log-exit-polling") {
                poller = std::thread([control] { pollFromThreeThreads(control); });
            }
            std::this_thread::sleep_for(1s);
            std::printf("set %d\n", control->setVirtualSpeakerDefault() ? 1 : 0);
            exitSayingWhen();
        }
    }
    if (ending == "slow-sink-unset-dlclose") {
        setLogSink(halcyd::Debug, &twentyMillisecondSink);
        for (int i = 0; i < 300; ++i) {
            control->checkReady(); // a line each: "not started"
        }
        const auto begun = std::chrono::steady_clock::now();
        setLogSink(halcyd::Debug, nullptr);
        const long long took = millisecondsSince(begun);
        const int running = g_inInstantSink.load();
        g_sinkRemoved = true;
        // A call that ran on, or began late, shows meanwhile.
        std::this_thread::sleep_for(500ms);
        control->release(control);
        dlclose(handle);
        std::printf("removal took %lld ms, sink running at its removal: %d, calls after it: %d\n", took, running,
                    g_callsAfterRemoval.load());
        return 0;
    }
    if (ending == "sink-exit" || ending == "sink-unset-dlclose") {
        setLogSink(halcyd::Debug, &instantLogSink);
    }
    const int whileStarting = ending == "log-stop-while-starting"    ? StopOnNotStarted
                              : ending == "log-start-while-starting" ? StartOnNotStarted
                              : ending == "log-exit-while-starting"  ? ExitOnNotStarted
                              : ending == "log-exit-on-pump"         ? ExitOnPump
                                                                     : Nothing;
    if (whileStarting == ExitOnNotStarted || whileStarting == ExitOnPump) {
        setLogSink(halcyd::Debug, &logSink);
        g_reaction = whileStarting;
        startWhilePolling(control);
        // The sink ends the process on the library's logger thread, once the
        // line is there: that thread ends it, not this one. The lines reach
        // the sink when that thread is next scheduled, which a loaded machine
        // can put off for seconds; the runner's own bound is longer still.
        std::this_thread::sleep_for(60s);
        return fail("the sink did not end the process");
    }
    if (whileStarting != Nothing) {
        setLogSink(halcyd::Debug, &logSink);
        constexpr int kRounds = 20;
        long long longest = 0;
        for (int round = 0; round < kRounds; ++round) {
            g_reaction = whileStarting;
            longest = std::max(longest, startWhilePolling(control));
            g_reaction = Nothing;
            control->stopAndUninstall();
        }
        std::printf("%d rounds, %d reactions of the log sink, longest call %lld ms\n", kRounds, g_reactions.load(),
                    longest);
        std::fflush(stdout);
        // Once the sink calls back no more, the library streams as after any start.
        ending = "dlclose";
    }
    const auto begun = std::chrono::steady_clock::now();
    const std::uint32_t started = control->start();
    std::printf(
        "start 0x%08x in %lld ms\n", started,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()));
    std::fflush(stdout);
    if (started != 0) {
        printRecentLines();
        return fail("start failed");
    }
    // checkReady until it answers 0, and then the stream table, as a host
    // does: the table is refused while a readiness scan runs out of its time
    // budget, which a busy machine makes happen now and then.
    const auto readyBy = std::chrono::steady_clock::now() + 10s;
    bool ready = false;
    while (!(ready = control->checkReady() == 0 && createInterface(&halcyd::IID_VirtualAudioStream, &table) == 0) &&
           std::chrono::steady_clock::now() < readyBy) {
        std::this_thread::sleep_for(20ms);
    }
    if (!ready) {
        return fail("not ready");
    }
    auto *stream = static_cast<halcyd::VirtualAudioStream *>(table);
    if (!stream->registerStreamSink(&kSink, nullptr)) {
        return fail("sink refused");
    }
    if (!control->setVirtualSpeakerDefault()) {
        return fail("the virtual speaker does not become the default");
    }
    if (!silent) {
        if (!speakerFlows()) {
            return fail("no speaker audio");
        }
        std::printf("speaker flows\n");
        // A host that polls the default (a tray icon, a settings page) is
        // answered at once, each time.
        const auto polled = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000; ++i) {
            if (!control->isVirtualSpeakerDefault()) {
                return fail("the virtual speaker is not the default");
            }
        }
        std::printf("2000 is-default calls in %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - polled)
                            .count()));
    }
    std::fflush(stdout);

    if (ending == "exit" || ending == "sink-exit") {
        std::exit(0);
    }
    if (ending == "exit-thread") {
        std::thread ender([] { std::exit(0); });
        ender.join(); // never returns: the process ends on the other thread
        return fail("exit returned");
    }
    if (ending == "log-exit") {
        setLogSink(halcyd::Debug, &logSink);
        g_reaction = ExitOnReady;
        control->checkReady();
        // The sink ends the process on the logger's thread, once the line is there.
        std::this_thread::sleep_for(10s);
        return fail("the log sink did not end the process");
    }
    if (ending == "exit-in-sink") {
        g_exitInSink = true;
        std::this_thread::sleep_for(10s);
        return fail("the sink was not called again");
    }
    if (!control->restoreSpeakerDefault()) {
        return fail("the default speaker is not restored");
    }
    if (!silent && control->isVirtualSpeakerDefault()) {
        return fail("the virtual speaker is still the default after the restore");
    }
    control->stopAndUninstall();
    stream->release(stream);
    control->release(control);
    if (ending == "stop-exit") {
        std::exit(0);
    }
    if (ending == "sink-unset-dlclose") {
        setLogSink(halcyd::Debug, nullptr);
        const int running = g_inInstantSink.load();
        g_sinkRemoved = true;
        dlclose(handle);
        std::printf("sink running at its removal: %d, calls after it: %d\n", running, g_callsAfterRemoval.load());
        return 0;
    }
    if (ending == "dlclose") {
        dlclose(handle);
    } else if (ending != "return") {
        return fail("unknown ending");
    }
    return 0;
}
