// A host process ends in every way a service process ends, with the
// library streaming on each system behind it, or while another of its
// threads starts it: the library ends cleanly with it (exit status 0, no
// sanitizer report, no hang) and leaves the sound server as the user had it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "stream_world.h"
#include "two_systems.h"

namespace halcyd::test {
namespace {

using namespace std::chrono_literals;

struct HostEnd {
    int status = -1; // exit code, 128 for a signal, -1 when it was killed at the bound
    std::string output;
};

// Runs the ending host, its output into a file of the test's own folder; a
// host that has not ended by `bound` hangs, and is killed.
HostEnd runEndingHost(const std::filesystem::path &folder, const std::string &ending,
                      std::chrono::milliseconds bound = 90s, const std::string &environment = "") {
    const auto output = folder / ("ending_host_" + ending + ".txt");
    const std::string command = environment + "exec '" + (quillon::test::testBinDir() / "halcyd_ending_host").string() +
                                "' " + ending + " >'" + output.string() + "' 2>&1";
    HostEnd end;
    std::chrono::steady_clock::time_point ended;
    {
        Program host({"/bin/sh", "-c", command});
        end.status = host.wait(bound);
        ended = std::chrono::steady_clock::now();
    } // killed here when it hangs
    std::ifstream in(output);
    end.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (end.status == -1) {
        end.output += "\n(killed: still running after " + std::to_string(bound.count()) + " ms)";
    }
    // A host that ends itself from its log sink says when it called exit().
    const auto exitAt = end.output.find("exit() at ");
    if (exitAt != std::string::npos && end.status != -1) {
        const long long called = std::stoll(end.output.substr(exitAt + 10));
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(ended.time_since_epoch()).count();
        end.output += "(the process ended within " + std::to_string(now - called) + " ms of exit())\n";
    }
    return end;
}

struct Ending {
    const char *name;
    bool streams; // the host brought the library to stream before it ended
    // Its process ended while another of its threads started the library,
    // which leaves the device to the guardian: the server is put back after
    // the host is gone, not before.
    bool putBackAfter = false;
};

class HostEnding : public TwoSystemsWorld, public ::testing::WithParamInterface<std::tuple<AudioSystem, Ending>> {};

TEST_P(HostEnding, EndsWithStatusZeroAndLeavesTheServerAsTheUserHadIt) {
    const auto [system, ending] = GetParam();
    setUpSystem(system);
    const HostEnd end = runEndingHost(dir_, ending.name);
    std::printf("the host said:\n%s\n", end.output.c_str()); // how long its starts and calls took
    EXPECT_EQ(end.status, 0) << end.output;
    if (ending.streams) {
        EXPECT_NE(end.output.find("speaker flows"), std::string::npos) << "ended while streaming\n" << end.output;
    }
    EXPECT_EQ(end.output.find("Sanitizer"), std::string::npos) << end.output;
    EXPECT_EQ(end.output.find("runtime error"), std::string::npos) << end.output;
    if (system == AudioSystem::SoundServer) {
        // Put back before the host is gone, by its stop or by its guardian.
        if (ending.putBackAfter) {
            eventually([this] { return virtualDevices() == 0; }, 10000ms);
        }
        EXPECT_EQ(virtualDevices(), 0) << run("pactl list short modules");
        EXPECT_EQ(defaultSink(), "real_out");
    }
}

// The log sink endings call back while another thread starts (see the host).
INSTANTIATE_TEST_SUITE_P(Table, HostEnding,
                         ::testing::Combine(::testing::Values(AudioSystem::Simulated, AudioSystem::SoundServer),
                                            ::testing::Values(Ending{"dlclose", true}, Ending{"return", true},
                                                              Ending{"stop-exit", true}, Ending{"exit", true},
                                                              Ending{"exit-thread", true}, Ending{"exit-in-sink", true},
                                                              Ending{"log-exit", true},
                                                              Ending{"log-stop-while-starting", true},
                                                              Ending{"log-start-while-starting", true},
                                                              Ending{"log-exit-while-starting", false, true},
                                                              Ending{"log-exit-on-pump", false, true})),
                         [](const auto &info) {
                             std::string name =
                                 systemName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                             for (char &c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

// A log sink that takes 50 ms a line (one that writes each line through to a
// slow disk) while the host's threads keep logging: no call of the host
// waits for the other threads' lines, and when the host makes the virtual
// speaker the default and calls exit() at once, the process ends without
// waiting for the sink to take what is queued, and that call's lines and the
// unload's reach the sink or are counted in a last line (none is lost
// without a word).
class SlowLogSink : public TwoSystemsWorld, public ::testing::WithParamInterface<AudioSystem> {
protected:
    // The lines the host's sink received, in order.
    static std::vector<std::string> sinkLines(const std::string &output) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < output.size()) {
            std::size_t end = output.find('\n', at);
            end = end == std::string::npos ? output.size() : end;
            if (output.compare(at, 4, "log ") == 0) {
                lines.push_back(output.substr(at, end - at));
            }
            at = end + 1;
        }
        return lines;
    }
    // The log's last line that the library wrote to its other place (the
    // file in `logs`), for when the sink's thread was not back from the sink
    // when the end stopped waiting for it; empty without one.
    static std::string lastLineInTheFile(const std::filesystem::path &logs) {
        std::string last;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(logs, ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.find(" not delivered (") != std::string::npos) {
                    last = line;
                }
            }
        }
        return last;
    }
    // The lines of a level that a last line counts.
    static long long countedAt(const std::string &lastLine, const std::string &level) {
        long long counted = 0;
        const std::string key = level + " ";
        for (auto at = lastLine.find(key); at != std::string::npos; at = lastLine.find(key, at + key.size())) {
            if (at > 0 && std::isalpha(static_cast<unsigned char>(lastLine[at - 1]))) {
                continue;
            }
            counted += std::atoll(lastLine.c_str() + at + key.size());
        }
        return counted;
    }
    void expectServerAsTheUserHadIt() {
        if (onSoundServer(GetParam())) {
            eventually([this] { return virtualDevices() == 0; }, 10000ms);
            EXPECT_EQ(virtualDevices(), 0) << run("pactl list short modules");
            EXPECT_EQ(defaultSink(), "real_out");
        }
    }
};

TEST_P(SlowLogSink, NoCallWaitsForTheOtherThreadsLines) {
    setUpSystem(GetParam());
    const HostEnd end = runEndingHost(dir_, "slow-log-calls");
    ASSERT_EQ(end.status, 0) << end.output;
    const auto at = end.output.find("longest call ");
    ASSERT_NE(at, std::string::npos) << end.output;
    const long long longest = std::stoll(end.output.substr(at + 13));
    std::printf("longest call: %lld ms\n", longest);
    EXPECT_LT(longest, 2000) << "a call delivered other threads' lines";
    expectServerAsTheUserHadIt();
}

TEST_P(SlowLogSink, ExitSoonAfterACallDeliversThatCallsLines) {
    setUpSystem(GetParam());
    for (const char *ending : {"slow-log-exit-polling", "slow-log-exit-streaming"}) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(ending) + " run " + std::to_string(run));
            // A log folder of the run's own: the last line may be there.
            const auto logs = dir_ / ("logs-" + std::string(ending) + "-" + std::to_string(run));
            // Without the leak checker's pass at exit, which stops every
            // thread for as long as the sanitizer's heap takes to scan.
            const HostEnd end =
                runEndingHost(dir_, ending, 90s,
                              "HALCYD_LOG_DIR='" + logs.string() + "' ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ");
            ASSERT_EQ(end.status, 0) << end.output;
            ASSERT_NE(end.output.find("set 1\n"), std::string::npos) << end.output;
            const auto within = end.output.find("(the process ended within ");
            ASSERT_NE(within, std::string::npos) << end.output;
            const long long took = std::stoll(end.output.substr(within + 26));
            std::printf("%s: the process ended %lld ms after exit()\n", ending, took);
            const std::vector<std::string> lines = sinkLines(end.output);
            ASSERT_FALSE(lines.empty()) << end.output;
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                EXPECT_EQ(lines[i].find("not delivered"), std::string::npos) << "not the last line: " << lines[i];
            }
            // In the sink, or, when its thread was not back from the sink when
            // the end stopped waiting, in the log's file.
            const std::string last =
                lines.back().find(" not delivered (") != std::string::npos ? lines.back() : lastLineInTheFile(logs);
            if (std::string(ending) == "slow-log-exit-polling") {
                // The pollers queue up to 1000 lines, which the sink would take
                // fifty seconds for: an end that does not wait for them counts
                // some as not kept up with, however fast or busy the machine.
                EXPECT_NE(last.find(" log lines not delivered ("), std::string::npos)
                    << "the end waited for the queued lines\n"
                    << end.output;
            }
            // The set call's last line and the unload's (both INFO) reach the
            // sink, the older lines giving way first; on a machine too busy to
            // wake the sink's thread in the end's time, they are counted in the
            // last line instead: in the sink, or, when that thread was not back
            // from the sink by then, in the log's file.
            int missing = 0;
            for (const char *part : {"switch result: true", "] library unloaded"}) {
                missing += std::none_of(lines.begin(), lines.end(),
                                        [&](const std::string &l) { return l.find(part) != std::string::npos; });
            }
            if (missing > 0) {
                std::printf("%d of the lines counted instead: %s\n", missing, last.c_str());
                EXPECT_GE(countedAt(last, "INFO"), missing) << "lost without a word\n" << end.output;
            }
            expectServerAsTheUserHadIt();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, SlowLogSink, ::testing::Values(AudioSystem::Simulated, AudioSystem::SoundServer),
                         [](const auto &info) { return systemName(info.param); });

// A log sink that takes no time, on every system. At exit() without a stop
// the lines of the pumps that the end stops reach it, and a sink that kept
// up is not blamed for anything. Removed after the stop (the usual shutdown:
// stop, release, SetLogSink(NULL), dlclose), it had every line of the stop,
// and was neither running at its removal nor called after it.
class InstantLogSink : public SlowLogSink {};

TEST_P(InstantLogSink, TakesTheEndsLinesAndIsDoneWithOnceRemoved) {
    setUpSystem(GetParam());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HostEnd end = runEndingHost(dir_, "sink-exit");
        ASSERT_EQ(end.status, 0) << end.output;
        std::vector<std::string> lines = sinkLines(end.output);
        auto has = [&](const char *part) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string &l) { return l.find(part) != std::string::npos; });
        };
        for (const char *part : {"] microphone pump ended", "] speaker pump ended", "] library unloaded"}) {
            EXPECT_TRUE(has(part)) << part << "\n" << end.output;
        }
        EXPECT_FALSE(has("did not keep up")) << end.output;
        expectServerAsTheUserHadIt();

        end = runEndingHost(dir_, "sink-unset-dlclose");
        ASSERT_EQ(end.status, 0) << end.output;
        lines = sinkLines(end.output);
        EXPECT_TRUE(has("] stop done")) << "the stop's last line reached the sink\n" << end.output;
        EXPECT_NE(end.output.find("sink running at its removal: 0, calls after it: 0"), std::string::npos)
            << end.output;
        expectServerAsTheUserHadIt();
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, InstantLogSink, everySystem(),
                         [](const auto &info) { return systemName(info.param); });

// A log sink that takes 20 ms a line (one that writes through to a slow
// disk), removed while 300 lines wait for it: the removal gives up on the
// lines at its bound, but the call that runs then ends before SetLogSink
// returns, and none begins afterwards: the host may free what its sink uses.
class SlowSinkRemoval : public SlowLogSink {};

TEST_P(SlowSinkRemoval, NoCallOfTheSlowSinkRunsOnceItsRemovalReturned) {
    setUpSystem(GetParam());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const HostEnd end = runEndingHost(dir_, "slow-sink-unset-dlclose");
        ASSERT_EQ(end.status, 0) << end.output;
        const auto at = end.output.find("removal took ");
        ASSERT_NE(at, std::string::npos) << end.output;
        const long long took = std::stoll(end.output.substr(at + 13));
        std::printf("the removal took %lld ms\n", took);
        EXPECT_NE(end.output.find("sink running at its removal: 0, calls after it: 0"), std::string::npos)
            << end.output;
        // The lines' bound and, at most, one call's.
        EXPECT_LT(took, 2 * SdkLogger::kSinkChangeBudget.count() + 1500) << end.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, SlowSinkRemoval, everySystem(),
                         [](const auto &info) { return systemName(info.param); });

} // namespace
} // namespace halcyd::test
