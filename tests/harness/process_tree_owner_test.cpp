// A test executable that crashes while its X server, a sound server and a
// stand-in peer run is reported at once, as any failure, and leaves no process
// behind: the runner waits for the end of its output, which nothing it started
// may hold.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/private_pulse_server.h"
#include "support/server_process.h"
#include "support/stand_in_peer.h"
#include "support/temp_sysroot.h"
#include "support/xvfb_display.h"

extern char **environ;

namespace quillon::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kListVariable = "QUILLON_CRASHING_TEST_CHILDREN";

// "<pid> <start time>" of a process, its identity across pid reuse; empty once it is gone.
std::string identity(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    char state = 0;
    fields >> state;
    // Fields 4..21 after the state; the start time is field 22 of the line.
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (state == 'Z') {
        return {};
    }
    return std::to_string(pid) + " " + field;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t pid = 0; in >> pid;) {
        children.push_back(pid);
    }
    return children;
}

// Run by the test below in an executable of its own: starts the servers and
// the peer, lists them and crashes.
TEST(CrashingTest, DISABLED_AbortsWhileItsServersRun) {
    const char *list = std::getenv(kListVariable);
    ASSERT_NE(list, nullptr);
    PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.start());
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty());
    StandInPeerProcess peer;
    ASSERT_TRUE(peer.start());
    std::ofstream out(list);
    for (pid_t child : childrenOf(::getpid())) {
        out << identity(child) << "\n";
    }
    out.close();
    std::printf("crashing now\n");
    std::fflush(stdout);
    std::abort();
}

// Run by the test below under a runner that is then killed: starts a process,
// lists it and itself, and waits.
TEST(RunnerEndsTest, DISABLED_WaitsWhileItsChildRuns) {
    const char *list = std::getenv(kListVariable);
    ASSERT_NE(list, nullptr);
    pid_t sleeper = -1;
    const char *sleepArgs[] = {"sleep", "300", nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char **>(sleepArgs), environ), 0);
    std::ofstream out(list);
    out << identity(::getppid()) << "\n" << identity(::getpid()) << "\n" << identity(sleeper) << "\n";
    out.close();
    std::printf("waiting now\n");
    std::fflush(stdout);
    // Ended from outside long before this.
    for (int i = 0; i < 300; ++i) {
        ::sleep(1);
    }
}

// The environment for a run of this executable of its own: not a shard of
// this run, not owned by this run's owner, with the list's file named.
std::vector<std::string> environmentOfARun(const std::string &list) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        if (item.rfind("GTEST_", 0) != 0 && item.rfind("QUILLON_TESTS_OWNER=", 0) != 0) {
            env.push_back(item);
        }
    }
    env.push_back(std::string(kListVariable) + "=" + list);
    return env;
}

std::vector<std::string> listed(const std::string &list) {
    std::vector<std::string> out;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// A runner killed without a word to its tests (a CI job's time limit, a
// `kill` of ctest) takes the tests and all they started with it.
TEST(ProcessTreeOwnerTest, ARunnerThatEndsEndsItsTestsAndWhatTheyStarted) {
    const std::string list = (makeTempDir("runner") / "processes").string();
    std::vector<std::string> env = environmentOfARun(list);
    std::vector<char *> envp;
    for (auto &item : env) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    char program[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", program, sizeof program - 1), 0);
    std::string shell = "/bin/sh", dashC = "-c", script = "\"$0\" \"$@\" & wait";
    std::string self = program;
    std::string filter = "--gtest_filter=RunnerEndsTest.DISABLED_WaitsWhileItsChildRuns";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {shell.data(), dashC.data(), script.data(), self.data(), filter.data(), disabled.data(), nullptr};

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t runner = -1;
    const int spawned = ::posix_spawn(&runner, shell.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);

    std::string said;
    bool waiting = false;
    bool ended = false;
    double secondsAfterTheKill = 0;
    Clock::time_point killed{};
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(240)) {
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got == 0) {
            ended = true;
            secondsAfterTheKill = std::chrono::duration<double>(Clock::now() - killed).count();
            break;
        }
        if (got > 0) {
            said.append(buffer, static_cast<size_t>(got));
        }
        if (!waiting && said.find("waiting now") != std::string::npos) {
            waiting = true;
            killed = Clock::now();
            ::kill(runner, SIGKILL);
        }
    }
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    // A process that closed its output is gone a moment later.
    const std::vector<std::string> processes = listed(list);
    const auto outputClosed = Clock::now();
    auto anyLeft = [&] {
        for (const std::string &process : processes) {
            if (identity(static_cast<pid_t>(std::stol(process))) == process) {
                return true;
            }
        }
        return false;
    };
    while (ended && anyLeft() && Clock::now() - outputClosed < std::chrono::seconds(30)) {
        ::usleep(10 * 1000);
    }
    std::vector<std::string> left;
    for (const std::string &process : processes) {
        const pid_t pid = static_cast<pid_t>(std::stol(process));
        if (identity(pid) == process) {
            left.push_back(process);
            ::kill(pid, SIGKILL); // not to hang the run that found it
        }
    }
    ASSERT_TRUE(waiting) << said;
    // The owner, the tests' process and the process the test started.
    EXPECT_EQ(processes.size(), 3u) << said;
    EXPECT_TRUE(ended) << "the tests' output was still open after the runner ended";
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived their runner";
    std::printf("the tests ended %.1f s after their runner\n", secondsAfterTheKill);
}

TEST(ProcessTreeOwnerTest, ACrashedTestEndsEveryProcessItStartedAndItsOutput) {
    for (const char *program : {"Xvfb", "pulseaudio", "pactl"}) {
        if (programPath(program).empty()) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    const std::string list = (makeTempDir("crash") / "children").string();
    std::vector<std::string> env = environmentOfARun(list);
    std::vector<char *> envp;
    for (auto &item : env) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=CrashingTest.DISABLED_AbortsWhileItsServersRun";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t crashing = -1;
    const auto start = Clock::now();
    const int spawned = ::posix_spawn(&crashing, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);

    // The runner's view: the output ends when every holder of the pipe has
    // ended. Generous for a loaded machine; a process left behind holds it for ever.
    std::string said;
    bool ended = false;
    const auto limit = std::chrono::seconds(120);
    while (Clock::now() - start < limit) {
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got == 0) {
            ended = true;
            break;
        }
        if (got > 0) {
            said.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(output[0]);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int status = 0;
    ASSERT_EQ(::waitpid(crashing, &status, 0), crashing);

    const std::vector<std::string> children = listed(list);
    std::vector<std::string> left;
    for (const std::string &child : children) {
        const pid_t pid = static_cast<pid_t>(std::stol(child));
        if (identity(pid) == child) {
            left.push_back(child);
            ::kill(pid, SIGKILL); // not to hang the run that found it
        }
    }

    EXPECT_NE(said.find("crashing now"), std::string::npos) << said;
    // The X server, the sound server and the peer.
    EXPECT_GE(children.size(), 3u) << said;
    EXPECT_TRUE(ended) << "the crashed test's output was still open after " << seconds << " s";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the crashed test";
    std::printf("the crashed test was reported after %.1f s\n", seconds);
}

} // namespace
} // namespace quillon::test
