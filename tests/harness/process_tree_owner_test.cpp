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
#include <functional>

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

// A run of one disabled test of this executable, in a process of its own
// (through `wrapper`'s arguments, when given, that start it), its output on a
// pipe, as a test runner sees it. It names the processes it wants checked in
// the file `list`.
class RunOfItsOwn {
public:
    RunOfItsOwn(const std::string &test, const std::string &list, std::vector<std::string> wrapper = {}) {
        std::vector<std::string> env;
        for (char **entry = environ; *entry; ++entry) {
            const std::string item = *entry;
            // Not a shard of this run, nor owned by this run's owner.
            if (item.rfind("GTEST_", 0) != 0 && item.rfind("QUILLON_TESTS_OWNER=", 0) != 0) {
                env.push_back(item);
            }
        }
        env.push_back(std::string(kListVariable) + "=" + list);
        char program[4096] = {};
        if (::readlink("/proc/self/exe", program, sizeof program - 1) <= 0) {
            return;
        }
        std::vector<std::string> args = std::move(wrapper);
        args.insert(args.end(), {program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
        std::vector<char *> argv, envp;
        for (auto &item : args) {
            argv.push_back(item.data());
        }
        argv.push_back(nullptr);
        for (auto &item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        output_ = output[0];
    }
    ~RunOfItsOwn() {
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    RunOfItsOwn(const RunOfItsOwn &) = delete;
    RunOfItsOwn &operator=(const RunOfItsOwn &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &said() const { return said_; }
    // Reads until every holder of the output has closed it (true), or until
    // `limit`: a process left behind holds it for ever. `heard` sees what
    // was said so far after each read.
    bool readUntilClosed(std::chrono::seconds limit, const std::function<void()> &heard = {}) {
        const auto start = Clock::now();
        while (output_ >= 0 && Clock::now() - start < limit) {
            pollfd wait{output_, POLLIN, 0};
            if (::poll(&wait, 1, 200) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got == 0) {
                return true;
            }
            if (got > 0) {
                said_.append(buffer, static_cast<size_t>(got));
            }
            if (heard) {
                heard();
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string said_;
};

// The listed processes that still run, a moment after they should have
// ended (one that closed its output is gone a moment later); each is killed,
// not to hang the run that found it.
std::vector<std::string> stillRunning(const std::string &list) {
    std::vector<std::string> processes;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            processes.push_back(line);
        }
    }
    auto running = [&] {
        std::vector<std::string> out;
        for (const std::string &process : processes) {
            if (identity(static_cast<pid_t>(std::stol(process))) == process) {
                out.push_back(process);
            }
        }
        return out;
    };
    const auto start = Clock::now();
    while (!running().empty() && Clock::now() - start < std::chrono::seconds(30)) {
        ::usleep(10 * 1000);
    }
    const std::vector<std::string> left = running();
    for (const std::string &process : left) {
        ::kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
    }
    return left;
}

std::size_t lines(const std::string &file) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.empty() ? 0 : 1;
    }
    return count;
}

// A runner killed without a word to its tests (a CI job's time limit, a
// `kill` of ctest) takes the tests and all they started with it.
TEST(ProcessTreeOwnerTest, ARunnerThatEndsEndsItsTestsAndWhatTheyStarted) {
    const std::string list = (makeTempDir("runner") / "processes").string();
    RunOfItsOwn run("RunnerEndsTest.DISABLED_WaitsWhileItsChildRuns", list, {"/bin/sh", "-c", "\"$0\" \"$@\" & wait"});
    ASSERT_GT(run.pid(), 0);
    bool waiting = false;
    Clock::time_point killed{};
    const bool ended = run.readUntilClosed(std::chrono::seconds(240), [&] {
        if (!waiting && run.said().find("waiting now") != std::string::npos) {
            waiting = true;
            killed = Clock::now();
            ::kill(run.pid(), SIGKILL);
        }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid(), &status, 0), run.pid());
    const std::vector<std::string> left = stillRunning(list);
    ASSERT_TRUE(waiting) << run.said();
    // The owner, the tests' process and the process the test started.
    EXPECT_EQ(lines(list), 3u) << run.said();
    EXPECT_TRUE(ended) << "the tests' output was still open " << seconds << " s after the runner ended";
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived their runner";
    std::printf("the tests ended %.1f s after their runner\n", seconds);
}

TEST(ProcessTreeOwnerTest, ACrashedTestEndsEveryProcessItStartedAndItsOutput) {
    for (const char *program : {"Xvfb", "pulseaudio", "pactl"}) {
        if (programPath(program).empty()) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    const std::string list = (makeTempDir("crash") / "children").string();
    const auto start = Clock::now();
    RunOfItsOwn run("CrashingTest.DISABLED_AbortsWhileItsServersRun", list);
    ASSERT_GT(run.pid(), 0);
    // Generous for a loaded machine.
    const bool ended = run.readUntilClosed(std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid(), &status, 0), run.pid());
    const std::vector<std::string> left = stillRunning(list);

    EXPECT_NE(run.said().find("crashing now"), std::string::npos) << run.said();
    // The X server, the sound server and the peer.
    EXPECT_GE(lines(list), 3u) << run.said();
    EXPECT_TRUE(ended) << "the crashed test's output was still open after " << seconds << " s";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the crashed test";
    std::printf("the crashed test was reported after %.1f s\n", seconds);
}

} // namespace
} // namespace quillon::test
