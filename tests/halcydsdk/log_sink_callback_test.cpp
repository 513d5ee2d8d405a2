// A host's log sink that calls back into the library, from a line of one
// thread, while another thread runs a start (and holds its turn) or switches
// the defaults (and holds the defaults' and the system's locks), logging all
// the while; or from every line, whatever lock the thread that logged it
// holds: every call returns, on each system behind the library. A call that
// hangs fails the test at a bound instead of hanging it.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "halcydsdk/logger.h"
#include "log_capture.h"
#include "stream_world.h"
#include "two_systems.h"
#include "waiting.h"

namespace halcyd::test {
namespace {

using namespace std::chrono_literals;

// What the sink calls from inside its callback.
struct SinkCall {
    const char *name;
    void (*call)(VirtualAudioControl *control);
};

// What the other thread does meanwhile.
enum class Holder { Starting, SwitchingDefaults };

VirtualAudioControl *g_control = nullptr;
std::atomic<long> g_pollerThread{0};
std::atomic<void (*)(VirtualAudioControl *)> g_call{nullptr};
std::atomic<int> g_calls{0};
std::atomic<int> g_versionLines{0};

void noteVersionLine(const char *line, std::uint32_t length) {
    if (std::string_view(line, length).find("] sdk version ") != std::string_view::npos) {
        ++g_versionLines;
    }
}

// Every line logged before has reached the sink (one at a time, in order)
// once a version line of this call did: no callback of the sink runs on. The
// version line is a debug line, which gives way itself while the queue is
// full of graver ones: it is asked for again until one comes.
bool sinkCaughtUp(LoadedLibrary &lib) {
    using Clock = std::chrono::steady_clock;
    const int before = g_versionLines.load();
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        lib.getSdkVersion();
        const auto next = Clock::now() + std::chrono::milliseconds(500);
        while (g_versionLines.load() == before && Clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (g_versionLines.load() != before) {
            return true;
        }
    }
    return false;
}
std::atomic<bool> g_startBegun{false};

long currentThread() {
    return static_cast<long>(syscall(SYS_gettid));
}

// The thread number in a line's prefix: "[time][thread][LEVEL][file:line] text".
long lineThread(const char *line, std::uint32_t length) {
    const std::string text(line, length);
    const auto open = text.find("][");
    return open == std::string::npos ? -1 : std::strtol(text.c_str() + open + 2, nullptr, 10);
}

// Calls back on every line the polling thread logged, whichever thread hands it over.
void callingSink(std::int32_t, const char *line, std::uint32_t length) {
    noteVersionLine(line, length);
    const std::string_view text(line, length), started = "] start";
    if (text.size() >= started.size() && text.substr(text.size() - started.size()) == started) {
        g_startBegun = true;
    }
    auto call = g_call.load();
    if (call != nullptr && lineThread(line, length) == g_pollerThread.load()) {
        ++g_calls;
        call(g_control);
    }
}

// Calls back on every line, on whichever thread hands it over.
void greedySink(std::int32_t, const char *line, std::uint32_t length) {
    noteVersionLine(line, length);
    if (auto call = g_call.load()) {
        ++g_calls;
        call(g_control);
    }
}

void leaveMicrophoneSilent(void *, std::uint32_t, void *) {}
void addSpeakerBytes(void *, std::uint32_t bytes, void *context) {
    *static_cast<std::atomic<std::uint64_t> *>(context) += bytes;
}
const StreamDataSink kSpeakerBytesSink{&leaveMicrophoneSilent, &addSpeakerBytes};

class SinkCallbackWorld : public TwoSystemsWorld {
protected:
    void TearDown() override {
        g_call = nullptr;
        TwoSystemsWorld::TearDown();
    }

    // Runs `scenario` on a thread of its own. One that has not returned by
    // the bound hangs: the failure is reported and the test process ends,
    // as nothing can take back the threads that wait for ever.
    void finishesWithin(const std::function<void()> &scenario, std::chrono::seconds bound) {
        struct Done {
            std::mutex mutex;
            std::condition_variable changed;
            bool finished = false;
        };
        auto done = std::make_shared<Done>();
        std::thread runner([scenario, done] {
            scenario();
            std::lock_guard<std::mutex> lock(done->mutex);
            done->finished = true;
            done->changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(done->mutex);
        if (!done->changed.wait_for(lock, bound, [&] { return done->finished; })) {
            ADD_FAILURE() << "hangs: a call has not returned after " << bound.count() << " s, " << g_calls.load()
                          << " callbacks of the log sink";
            std::fflush(stdout);
            pulse_.reset();
            std::_Exit(1);
        }
        lock.unlock();
        runner.join();
    }
};

// While another thread's start waits for the endpoints, a start from inside
// the sink is refused with the general failure instead of joining that start,
// and a stop is refused instead of waiting for it: the other start ends whole.
std::atomic<std::uint32_t> g_nestedStart{1};
std::atomic<bool> g_nestedDone{false};

TEST_F(SinkCallbackWorld, StartAndStopFromTheSinkAreRefusedWhileAnotherThreadStarts) {
    setUpSystem(AudioSystem::Simulated);
    config_["endpoints"][2]["appearAfterMs"] = 1000;
    config_["endpoints"][3]["appearAfterMs"] = 1000;
    applyConfig();
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_control = control;
    g_startBegun = false;
    g_nestedStart = 1;
    g_nestedDone = false;
    lib.setLogSink(Debug, &callingSink);
    std::uint32_t started = 1, ready = 1;
    finishesWithin(
        [&] {
            std::thread starter([&] { started = control->start(); });
            while (!g_startBegun.load()) {
                std::this_thread::sleep_for(1ms);
            }
            g_pollerThread = currentThread();
            g_call = [](VirtualAudioControl *c) {
                g_nestedStart = c->start();
                c->stopAndUninstall();
                g_nestedDone = true;
            };
            ready = control->checkReady(); // "not started": the sink calls back, on the logger's thread
            while (!g_nestedDone.load()) {
                std::this_thread::sleep_for(1ms);
            }
            g_call = nullptr;
            starter.join();
        },
        60s);
    EXPECT_EQ(ready, kErrGeneral);
    EXPECT_EQ(g_nestedStart.load(), kErrGeneral);
    EXPECT_EQ(started, 0u);
    // Polled as a host does: one scan may overrun its budget on a busy machine.
    EXPECT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s))
        << "the stop from the sink did nothing";
    control->stopAndUninstall();
    lib.setLogSink(Info, nullptr);
    control->release(control);
}

class LogSinkCallback : public SinkCallbackWorld,
                        public ::testing::WithParamInterface<std::tuple<AudioSystem, Holder, SinkCall>> {};

TEST_P(LogSinkCallback, EveryCallReturns) {
    const AudioSystem system = std::get<0>(GetParam());
    const Holder holder = std::get<1>(GetParam());
    const SinkCall sinkCall = std::get<2>(GetParam());
    setUpSystem(system);
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_control = control;
    g_calls = 0;
    lib.setLogSink(Debug, &callingSink);

    if (holder == Holder::SwitchingDefaults) {
        ASSERT_EQ(control->start(), 0u);
        ASSERT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s));
    }
    const int rounds = holder == Holder::Starting ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        finishesWithin(
            [&] {
                std::atomic<bool> holding{true};
                g_startBegun = false;
                std::thread other([&] {
                    if (holder == Holder::Starting) {
                        control->start();
                    } else {
                        // A switch on the sound server is confirmed by new clients, each a
                        // connection of its own: fewer rounds there hold the locks as often.
                        const int switches = system == AudioSystem::Simulated ? 30 : 8;
                        for (int i = 0; i < switches; ++i) {
                            control->setVirtualSpeakerDefault();
                            control->restoreSpeakerDefault();
                        }
                    }
                    holding = false;
                });
                // The host's order: checkReady until it answers, here while
                // the other thread works; a start once it runs (its first line came).
                while (holder == Holder::Starting && !g_startBegun.load() && holding.load()) {
                    std::this_thread::sleep_for(1ms);
                }
                g_pollerThread = currentThread();
                g_call = sinkCall.call;
                int polls = 0;
                while (holding.load() || polls < 3) {
                    control->checkReady();
                    ++polls;
                    std::this_thread::sleep_for(1ms); // a host's poll, not a spin that starves the other thread
                }
                g_call = nullptr;
                other.join();
                // The lines before it reached the sink: no callback runs on.
                EXPECT_TRUE(sinkCaughtUp(lib));
            },
            60s);
        if (holder == Holder::Starting) {
            control->stopAndUninstall();
        }
    }
    EXPECT_GT(g_calls.load(), 0) << "the sink never called back";

    // Once the sink calls back no more, the library starts and answers as ever.
    EXPECT_EQ(control->start(), 0u);
    EXPECT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s));
    control->stopAndUninstall();
    EXPECT_EQ(virtualDevices(), 0);
    lib.setLogSink(Info, nullptr);
    control->release(control);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogSinkCallback,
    ::testing::Combine(::testing::Values(AudioSystem::Simulated, AudioSystem::SoundServer),
                       ::testing::Values(Holder::Starting, Holder::SwitchingDefaults),
                       ::testing::Values(SinkCall{"Stop", [](VirtualAudioControl *c) { c->stopAndUninstall(); }},
                                         SinkCall{"Start", [](VirtualAudioControl *c) { c->start(); }},
                                         SinkCall{"CheckReady", [](VirtualAudioControl *c) { c->checkReady(); }},
                                         SinkCall{"SetSpeakerDefault",
                                                  [](VirtualAudioControl *c) { c->setVirtualSpeakerDefault(); }})),
    [](const auto &info) {
        return systemName(std::get<0>(info.param)) + "_" +
               (std::get<1>(info.param) == Holder::Starting ? "WhileStarting" : "WhileSwitchingDefaults") + "_" +
               std::get<2>(info.param).name;
    });

// The sink calls back on every line, also on a thread that logged it while
// holding the endpoint identity's lock, a defaults lock, the system's lock or
// the sound server's: the host's whole sequence runs to its end.
class EveryLineCallback : public SinkCallbackWorld,
                          public ::testing::WithParamInterface<std::tuple<AudioSystem, SinkCall>> {};

TEST_P(EveryLineCallback, TheHostsSequenceRunsToItsEnd) {
    setUpSystem(std::get<0>(GetParam()));
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_control = control;
    g_calls = 0;
    lib.setLogSink(Debug, &greedySink);
    g_call = std::get<1>(GetParam()).call;
    std::atomic<std::uint64_t> speakerBytes{0};
    std::uint32_t started = 1, ready = 1;
    bool registered = false, switched = false, flowed = false, restored = false;
    finishesWithin(
        [&] {
            started = control->start();
            // As a host does: checkReady until it answers 0 (bounded), then the stream table.
            eventually([&] { return (ready = control->checkReady()) == 0; }, 10000ms);
            VirtualAudioStream *stream = lib.streamOnceReady();
            registered = stream != nullptr && stream->registerStreamSink(&kSpeakerBytesSink, &speakerBytes);
            switched = control->setVirtualSpeakerDefault();
            flowed = eventually([&] { return speakerBytes > 0; }, 5000ms);
            restored = control->restoreSpeakerDefault();
            control->stopAndUninstall();
            if (stream != nullptr) {
                stream->release(stream);
            }
        },
        60s);
    g_call = nullptr;
    EXPECT_TRUE(sinkCaughtUp(lib));
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(ready, 0u);
    EXPECT_TRUE(registered);
    EXPECT_TRUE(switched);
    EXPECT_TRUE(flowed);
    EXPECT_TRUE(restored);
    EXPECT_GT(g_calls.load(), 0);
    EXPECT_EQ(virtualDevices(), 0);
    lib.setLogSink(Info, nullptr);
    control->release(control);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryLineCallback,
    ::testing::Combine(::testing::Values(AudioSystem::Simulated, AudioSystem::SoundServer),
                       ::testing::Values(SinkCall{"CheckReady", [](VirtualAudioControl *c) { c->checkReady(); }},
                                         SinkCall{"IsSpeakerDefault",
                                                  [](VirtualAudioControl *c) { c->isVirtualSpeakerDefault(); }},
                                         SinkCall{"SetSpeakerDefault",
                                                  [](VirtualAudioControl *c) { c->setVirtualSpeakerDefault(); }})),
    [](const auto &info) { return systemName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });

// The sink stops the device while the host's speaker callback, on the pump
// that the stop joins, replaces the sink: the replacement returns (it cannot
// wait for the call that waits for its thread), the stop ends, and the
// replaced sink is not called again once the replacement returned.
SetLogSinkFn g_setLogSink = nullptr;
std::atomic<bool> g_pumpArmed{false}, g_speakerWaits{false}, g_sinkStops{false}, g_pumpReplaced{false},
    g_sinkStopped{false};
std::atomic<int> g_callsAfterReplaced{0}, g_laterLines{0};

bool awaitFlag(const std::atomic<bool> &flag) {
    return eventually([&] { return flag.load(); }, std::chrono::seconds(10));
}

void laterSink(std::int32_t, const char *, std::uint32_t) {
    ++g_laterLines;
}

void stoppingSink(std::int32_t, const char *, std::uint32_t) {
    if (g_pumpReplaced.load()) {
        ++g_callsAfterReplaced;
    }
    if (g_pumpArmed.load() && !g_sinkStops.load() && awaitFlag(g_speakerWaits)) {
        g_sinkStops = true;
        g_control->stopAndUninstall();
        g_sinkStopped = true;
    }
}

void replacingSpeaker(void *, std::uint32_t, void *) {
    if (g_pumpArmed.load() && !g_speakerWaits.exchange(true)) {
        // Once the stop in the sink has begun to join this thread.
        awaitFlag(g_sinkStops);
        std::this_thread::sleep_for(100ms);
        g_setLogSink(Debug, &laterSink);
        g_pumpReplaced = true;
    }
}
const StreamDataSink kReplacingSink{&leaveMicrophoneSilent, &replacingSpeaker};

// The lines after the pump's replacement reach the new sink; then the host's end.
void newSinkTakesOverToTheEnd(LoadedLibrary &lib, VirtualAudioStream *stream, VirtualAudioControl *control) {
    const int before = g_laterLines.load();
    lib.getSdkVersion();
    EXPECT_TRUE(eventually([&] { return g_laterLines.load() > before; }, 10s)) << "the new sink gets the lines";
    lib.setLogSink(Info, nullptr);
    stream->release(stream);
    control->release(control);
}

class SinkReplacedFromThePump : public SinkCallbackWorld, public ::testing::WithParamInterface<AudioSystem> {};

TEST_P(SinkReplacedFromThePump, WhileTheSinkStopsEveryCallReturns) {
    setUpSystem(GetParam());
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_control = control;
    g_setLogSink = lib.setLogSink;
    g_pumpArmed = g_speakerWaits = g_sinkStops = g_pumpReplaced = g_sinkStopped = false;
    g_callsAfterReplaced = g_laterLines = 0;
    lib.setLogSink(Debug, &stoppingSink);
    ASSERT_EQ(control->start(), 0u);
    ASSERT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s));
    VirtualAudioStream *stream = lib.streamOnceReady();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->registerStreamSink(&kReplacingSink, nullptr));
    ASSERT_TRUE(control->setVirtualSpeakerDefault());
    finishesWithin(
        [&] {
            g_pumpArmed = true;
            lib.getSdkVersion(); // a line for the sink, whichever comes first
            while (!g_sinkStopped.load()) {
                std::this_thread::sleep_for(1ms);
            }
        },
        60s);
    EXPECT_TRUE(g_pumpReplaced.load()) << "the speaker callback never replaced the sink";
    EXPECT_TRUE(g_sinkStopped.load());
    EXPECT_EQ(virtualDevices(), 0) << "the stop from the sink did not run to its end";
    EXPECT_EQ(g_callsAfterReplaced.load(), 0) << "the replaced sink was called after its replacement returned";
    newSinkTakesOverToTheEnd(lib, stream, control);
}

INSTANTIATE_TEST_SUITE_P(Systems, SinkReplacedFromThePump, everySystem(),
                         [](const auto &info) { return systemName(info.param); });

// A host's logger as hosts have it: the sink locks the host's logger mutex,
// and the host takes that mutex around SetLogSink(level, NULL), to swap its
// own logger object at the same time. Or a sink one call of which takes 5 s.
// Either way SetLogSink returns within its bound, no call of the replaced
// sink begins once it returned, and the call still running then is said to
// run on.
std::mutex g_hostLogger;
std::atomic<bool> g_hostHolds{false}, g_sinkReplaced{false}, g_slowArmed{false}, g_slowInside{false};
std::atomic<int> g_begunAfter{0}, g_hostSinkInside{0};

// A call of the host's sink waits for the host's mutex: it runs while the host holds it.
bool hostSinkBlocked() {
    return g_hostHolds.load() && g_hostSinkInside.load() > 0;
}

void hostLoggerSink(std::int32_t, const char *, std::uint32_t) {
    if (g_sinkReplaced.load()) {
        ++g_begunAfter;
    }
    ++g_hostSinkInside;
    { std::lock_guard<std::mutex> lock(g_hostLogger); }
    --g_hostSinkInside;
}

void fiveSecondSink(std::int32_t, const char *, std::uint32_t) {
    if (g_sinkReplaced.load()) {
        ++g_begunAfter;
    }
    if (g_slowArmed.exchange(false)) {
        g_slowInside = true;
        std::this_thread::sleep_for(5s);
        g_slowInside = false;
    }
}

enum class Around { OtherThreadsLog, HostsEnd, FiveSecondCall };

class SinkChangeBound : public SinkCallbackWorld,
                        public ::testing::WithParamInterface<std::tuple<AudioSystem, Around>> {};

TEST_P(SinkChangeBound, SetLogSinkReturnsWithinItsBoundWhateverTheSinkDoes) {
    setUpSystem(std::get<0>(GetParam()));
    const Around around = std::get<1>(GetParam());
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_hostHolds = g_sinkReplaced = g_slowArmed = g_slowInside = false;
    g_begunAfter = g_hostSinkInside = 0;
    clearCaptured();
    lib.setLogSink(Debug, around == Around::FiveSecondCall ? &fiveSecondSink : &hostLoggerSink);
    std::chrono::steady_clock::duration took{};
    finishesWithin(
        [&] {
            std::atomic<bool> logging{around == Around::OtherThreadsLog};
            std::vector<std::thread> others;
            for (int i = 0; i < 2 && logging.load(); ++i) {
                others.emplace_back([&] {
                    while (logging.load()) {
                        lib.getSdkVersion();
                    }
                });
            }
            if (around == Around::HostsEnd) {
                ASSERT_EQ(control->start(), 0u);
                ASSERT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s));
                control->stopAndUninstall();
                control->release(control);
                control = nullptr;
            }
            std::unique_lock<std::mutex> host(g_hostLogger);
            g_hostHolds = true;
            if (around == Around::FiveSecondCall) {
                g_slowArmed = true;
            }
            lib.getSdkVersion(); // a line of this thread's, under its mutex
            EXPECT_TRUE(eventually([&] { return hostSinkBlocked() || g_slowInside.load(); }, 10s));
            const auto begun = std::chrono::steady_clock::now();
            lib.setLogSink(Debug, around == Around::FiveSecondCall ? &captureSink : nullptr);
            took = std::chrono::steady_clock::now() - begun;
            g_sinkReplaced = true;
            g_hostHolds = false;
            host.unlock();
            logging = false;
            for (auto &other : others) {
                other.join();
            }
        },
        30s);
    EXPECT_LT(took, SdkLogger::kSinkChangeBudget + 1500ms);
    if (around == Around::FiveSecondCall) {
        EXPECT_TRUE(eventually(
            [] { return anyLineContains("a call of the replaced sink still runs after 2000 ms", Warning); }, 10s));
        EXPECT_TRUE(eventually([] { return !g_slowInside.load(); }, 10s));
    }
    // The call that ran on is over once a line after it reached the new sink.
    clearCaptured();
    lib.setLogSink(Debug, &captureSink);
    EXPECT_TRUE(eventually(
        [&] {
            lib.getSdkVersion();
            return anyLineContains("] sdk version ");
        },
        15s));
    EXPECT_EQ(g_begunAfter.load(), 0) << "a call of the replaced sink began after SetLogSink returned";
    lib.setLogSink(Info, nullptr);
    if (control != nullptr) {
        control->release(control);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SinkChangeBound,
                         ::testing::Combine(everySystem(), ::testing::Values(Around::OtherThreadsLog, Around::HostsEnd,
                                                                             Around::FiveSecondCall)),
                         [](const auto &info) {
                             const Around around = std::get<1>(info.param);
                             return systemName(std::get<0>(info.param)) + "_" +
                                    (around == Around::OtherThreadsLog ? "OtherThreadsLog"
                                     : around == Around::HostsEnd      ? "AtTheHostsEnd"
                                                                       : "FiveSecondCall");
                         });

// The host stops the device holding its logger mutex, while its sink waits
// for that mutex and the host's speaker callback, on the pump that the stop
// joins, replaces the sink: the replacement returns at its bound (the call it
// would wait for waits for the stop, which waits for the pump), the stop ends,
// and the replaced sink is not called again.
std::atomic<bool> g_hostStopping{false}, g_pumpWaits{false};
std::atomic<std::int64_t> g_pumpChangeTookMs{-1};

void replacingWhileTheHostStops(void *, std::uint32_t, void *) {
    if (!g_pumpArmed.load() || !g_hostStopping.load() || g_pumpReplaced.load()) {
        return;
    }
    g_pumpWaits = true;
    if (eventually(&hostSinkBlocked, 10s)) {
        const auto begun = std::chrono::steady_clock::now();
        g_setLogSink(Debug, &laterSink);
        g_pumpChangeTookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        g_sinkReplaced = true;
    }
    g_pumpReplaced = true;
}
const StreamDataSink kReplacingWhileTheHostStops{&leaveMicrophoneSilent, &replacingWhileTheHostStops};

TEST_P(SinkReplacedFromThePump, WhileTheSinkWaitsForTheStoppingHostTheReplacementReturnsAtItsBound) {
    setUpSystem(GetParam());
    LoadedLibrary lib;
    VirtualAudioControl *control = lib.control();
    ASSERT_NE(control, nullptr);
    g_setLogSink = lib.setLogSink;
    g_pumpArmed = g_pumpReplaced = g_hostStopping = g_pumpWaits = g_hostHolds = g_sinkReplaced = false;
    g_begunAfter = g_laterLines = g_hostSinkInside = 0;
    g_pumpChangeTookMs = -1;
    lib.setLogSink(Debug, &hostLoggerSink);
    ASSERT_EQ(control->start(), 0u);
    ASSERT_TRUE(eventually([control] { return control->checkReady() == 0u; }, 10s));
    VirtualAudioStream *stream = lib.streamOnceReady();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->registerStreamSink(&kReplacingWhileTheHostStops, nullptr));
    ASSERT_TRUE(control->setVirtualSpeakerDefault());
    g_pumpArmed = true;
    finishesWithin(
        [&] {
            std::lock_guard<std::mutex> host(g_hostLogger);
            g_hostHolds = true;
            g_hostStopping = true;
            EXPECT_TRUE(awaitFlag(g_pumpWaits)) << "the speaker callback never came";
            control->stopAndUninstall();
            g_hostHolds = false;
        },
        30s);
    EXPECT_GE(g_pumpChangeTookMs.load(), 0) << "the speaker callback never replaced the sink";
    EXPECT_LT(g_pumpChangeTookMs.load(), (SdkLogger::kSinkChangeBudget + 1500ms).count());
    EXPECT_EQ(virtualDevices(), 0) << "the stop did not run to its end";
    EXPECT_EQ(g_begunAfter.load(), 0) << "the replaced sink was called after its replacement returned";
    newSinkTakesOverToTheEnd(lib, stream, control);
}

} // namespace
} // namespace halcyd::test
