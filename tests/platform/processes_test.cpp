/*
 * Runs the process layer against real children: a probe program from the test binary directory is
 * spawned, given arguments, waited for, terminated and looked up by name. What no handle can tell,
 * such as a zombie left behind or a thread stuck in a wait, is read from /proc by the helpers at
 * the top. The tests that drop handles or kill by signal poll through those helpers, because a
 * child's end is collected on another thread some time later. The ChildReaper tests start their
 * children with plain posix_spawn, so only the test's own reaper knows of them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_reaper.h"
#include "platform/processes.h"
#include "support/fake_processes.h"
#include "support/temp_sysroot.h"

using platform::Process;

extern char **environ;

namespace {

std::string probePath() {
    return (quillon::test::testBinDir() / "QuillonProbe").string();
}

// Threads of this process named `name`, or (name empty) blocked in wait4:
// a thread per child waiting for its end.
size_t threadsWhere(const std::string &name) {
    size_t n = 0;
    // The directory has one entry for each thread, the calling one included. A thread may end
    // between the listing and the open; its field then stays empty, matches neither test below and
    // counts as nothing.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string field;
        if (name.empty()) {
            std::ifstream(entry.path() / "syscall") >> field;
            // The first field of this file is the number of the system call a blocked thread is
            // in, or the word "running". Comparing as text therefore needs no parsing and handles
            // both.
            n += field == std::to_string(SYS_wait4) ? 1 : 0;
        } else {
            std::getline(std::ifstream(entry.path() / "comm"), field);
            // The kernel keeps at most 15 characters of a thread's name, so a longer `name` would
            // match no thread. getline drops the line end that the file adds.
            n += field == name ? 1 : 0;
        }
    }
    return n;
}

// Counts by name, so the process layer's reaper and one made by a test look alike. Callers compare
// with an upper bound for that reason.
size_t reaperThreads() {
    return threadsWhere(platform::ChildReaper::kThreadName);
}

size_t threadsInWait() {
    return threadsWhere("");
}

// Whether pid is still a child of this process, running or a zombie.
bool isOurChild(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // The file is gone once a child has been reaped, so a failed read means "no longer ours". The
    // program's name stands in parentheses and may itself hold blanks or a ")", which is why the
    // search runs from the end.
    if (!std::getline(in, text) || text.rfind(')') == std::string::npos) {
        return false;
    }
    // From "42 (a) b) S 17 ..." this leaves " S 17 ...", so the state reads as "S" and the parent
    // as 17.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Checking the parent keeps a pid that was reused by an unrelated process from counting as the
    // old child.
    return parent == ::getpid();
}

template <class Predicate> bool eventually(Predicate done) {
    // Sleeps add up to at least ten seconds before giving up, and a condition that holds early
    // returns at once. The call after the loop judges what happened during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A sleeping child started without the process layer, for a reaper of the test's own.
pid_t spawnSleeper() {
    const std::string path = probePath();
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("sleep"), nullptr};
    pid_t pid = -1;
    // A failed start gives -1, which callers catch by asserting a pid above 0. The caller has to
    // see to it that the child is reaped, by a reaper or by waitpid.
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

} // namespace

TEST(Processes, SpawnsWithAnArgumentVectorAndCollectsTheExitCode) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    platform::SpawnOptions options;
    options.stdoutFd = fds[1];
    // A shell would split this at the semicolon and the pipe and run the substitution. Coming back
    // as one argument, it shows that no shell took part.
    const std::string tricky = "a b; echo \"x\" | $(rm -rf /) '";
    // The empty last argument must arrive as well: it accounts for the second line end in the
    // expected output.
    auto child = platform::processApi().spawn({probePath(), "echo", tricky, ""}, options);
    // The reader sees end of file only when no write end is left open. With this copy still open,
    // the loop below would block for ever after the child's exit.
    close(fds[1]);
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[256];
    ssize_t n;
    // The pipe is drained before the wait, since a child blocked on a full pipe could not exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int code = -1;
    EXPECT_EQ(child->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, tricky + "\n\n"); // every argument arrives unchanged, none is parsed

    // The variable still holds 0 from the first child, so reading 7 shows that the second one's
    // code was stored.
    auto exits = platform::processApi().spawn({probePath(), "exit", "7"}, {});
    ASSERT_NE(exits, nullptr);
    EXPECT_EQ(exits->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 7);
}

// Another thread's pipe, made without close-on-exec while a child starts, must
// not stay open in the child: its reader would wait for the child's end.
TEST(Processes, AChildInheritsOnlyItsStandardDescriptors) {
    int leaked[2];
    // Plain pipe() leaves both ends open across exec, which is the state a careless thread would
    // hand to a child.
    ASSERT_EQ(pipe(leaked), 0);
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    // From here on only a copy inherited by the child could keep the write end open.
    close(leaked[1]);
    pollfd reader{leaked[0], POLLIN, 0};
    // A closed write end makes poll return 1 with a hangup, although only POLLIN was asked for. A
    // child holding the end would let the five seconds pass and give 0.
    const int ready = poll(&reader, 1, 5000);
    char byte = 0;
    // Reads only when poll reported something, since a read with a writer left would block; 0
    // bytes then mean end of file.
    const ssize_t got = ready == 1 ? read(leaked[0], &byte, 1) : -1;
    close(leaked[0]);
    ASSERT_NE(child, nullptr);
    child->terminate(1);
    int code = 0;
    EXPECT_EQ(child->wait(std::chrono::seconds(5), code), Process::WaitResult::Exited);
    EXPECT_EQ(ready, 1) << "the child holds the pipe's write end";
    EXPECT_EQ(got, 0);
}

TEST(Processes, WaitTimesOutAndTerminateEndsTheChild) {
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    ASSERT_NE(child, nullptr);
    int code = -1;
    // A timeout must leave the child running and the handle usable, because the same handle is
    // used to terminate it and wait again. The number given to terminate comes back as the exit
    // code, 3 here.
    EXPECT_EQ(child->wait(std::chrono::milliseconds(50), code), Process::WaitResult::Timeout);
    EXPECT_TRUE(child->terminate(3));
    EXPECT_EQ(child->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 3);
}

TEST(Processes, ReportsSpawnFailures) {
    // A null result alone does not say what went wrong; the number does: 2 for a program that does
    // not exist, 87 for an empty argument vector.
    uint32_t error = 0;
    EXPECT_EQ(platform::processApi().spawn({"/nonexistent/program"}, {}, &error), nullptr);
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(platform::processApi().spawn({}, {}, &error), nullptr);
    EXPECT_EQ(error, 87u);
}

TEST(Processes, SnapshotFindsAChildByNameIgnoringCaseWithItsPath) {
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    ASSERT_NE(child, nullptr);
    // Taken after the spawn, so the child's creation time should not lie beyond it; the two
    // seconds allow for coarse clock steps.
    const auto before = std::chrono::system_clock::now();
    bool found = false;
    // The last spelling carries an extension that the file itself lacks, so the lookup has to
    // match with ".EXE" set aside as well as without regard to case.
    for (const char *name : {"QuillonProbe", "quillonprobe", "QUILLONPROBE.EXE"}) {
        for (const auto &p : platform::findProcessesByName(name)) {
            // Other probes may be running at the same time, so only the entry with this child's
            // pid is checked and the number of matches is not.
            if (p.pid == child->pid()) {
                found = true;
                EXPECT_EQ(p.exePath, probePath());
                EXPECT_EQ(p.parentPid, platform::processApi().currentPid());
                EXPECT_LE(p.creationTime, before + std::chrono::seconds(2));
            }
        }
        EXPECT_TRUE(found) << name;
        // Reset so that each spelling has to find the child by itself.
        found = false;
    }
    EXPECT_EQ(platform::processApi().executablePath(child->pid()), probePath());
    uint32_t error = 0;
    EXPECT_FALSE(platform::processApi().executablePath(0, &error));
    EXPECT_EQ(error, 87u);
    EXPECT_TRUE(platform::findProcessesByName("no-such-program-here").empty());
    child->terminate(1);
}

TEST(Processes, DetachedChildrenNeedNoHandle) {
    const auto dir = quillon::test::makeTempDir("detached");
    platform::SpawnOptions options;
    options.detached = true;
    options.workingDirectory = dir;
    // A detached spawn returns null even on success, so only the error number tells success from
    // failure. Starting at 99, it must have been written to read as 0.
    uint32_t error = 99;
    EXPECT_EQ(platform::processApi().spawn({probePath(), "exit", "0"}, options, &error), nullptr);
    EXPECT_EQ(error, 0u);
}

TEST(Processes, TheFakeReplacesTheTable) {
    // Constructing the fake is enough for the free function below to read its entries in place of
    // the real table. The matches come in the order they were added, and an entry without a path
    // is found too.
    quillon::test::FakeProcessApi fake;
    fake.add(10, "Tool.exe", "/opt/Tool.exe");
    fake.add(11, "tool.EXE");
    fake.add(12, "other");
    const auto found = platform::findProcessesByName("TOOL.exe");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, 10u);
    EXPECT_EQ(found[1].pid, 11u);
}

// Handles dropped while their children run, from two threads at once: the
// children wait on one reaper thread, not one thread each, and once they end
// none stays a zombie.
TEST(Processes, UnwaitedChildrenShareOneReaperAndLeaveNoZombie) {
    for (int round = 0; round < 20; ++round) {
        // One vector for each thread, so that neither push needs a lock.
        std::vector<pid_t> pids[2];
        auto dropTwo = [&pids](int side) {
            for (int i = 0; i < 2; ++i) {
                // The handle is destroyed at the end of each pass while its child still sleeps;
                // only the pid is kept, for the kill and the check later.
                auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
                ASSERT_NE(child, nullptr);
                pids[side].push_back(static_cast<pid_t>(child->pid()));
            }
        };
        std::thread other(dropTwo, 1);
        dropTwo(0);
        other.join();
        // A failed assertion inside the lambda leaves only the lambda, so a missing child has to
        // be caught here before the rounds go on.
        ASSERT_EQ(pids[0].size() + pids[1].size(), 4u);
        EXPECT_EQ(threadsInWait(), 0u) << "a thread waits for a child, round " << round;
        EXPECT_LE(reaperThreads(), 1u) << "round " << round;
        for (const auto &side : pids) {
            for (pid_t pid : side) {
                ::kill(pid, SIGKILL);
            }
        }
        for (const auto &side : pids) {
            for (pid_t pid : side) {
                // A killed child stays a zombie, and so still ours, until the reaper collects it;
                // hence the polling.
                EXPECT_TRUE(eventually([pid] { return !isOurChild(pid); })) << "pid " << pid << " round " << round;
            }
        }
    }
}

// A reaper of the test's own, for what the process layer's does at its end
// and for children whose pidfd the kernel did not give.
TEST(ChildReaper, ReapsEndedChildrenWithAndWithoutPidfd) {
    for (const bool withPidfd : {true, false}) {
        platform::ChildReaper reaper;
        const pid_t pid = spawnSleeper();
        ASSERT_GT(pid, 0);
        // A kernel without this call gives -1 as well, the same value that the second pass hands
        // over on purpose.
        const int pidfd = withPidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        reaper.adopt(pid, pidfd);
        EXPECT_EQ(reaper.pending(), 1u);
        EXPECT_TRUE(reaper.running());
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return !isOurChild(pid); })) << "with pidfd " << withPidfd;
        // The count and the thread's end may trail the reaping by a moment, so they are polled
        // separately. With nothing left to wait for, the thread is expected to end while the
        // reaper object lives on.
        EXPECT_TRUE(eventually([&] { return !reaper.running() && reaper.pending() == 0; }));
    }
}

TEST(ChildReaper, ItsEndWaitsForNoChildAndLeavesNoThread) {
    for (int round = 0; round < 20; ++round) {
        // The process layer's own reaper may still be running from an earlier test, so the later
        // check compares with this count and not with zero.
        const size_t before = reaperThreads();
        const pid_t pid = spawnSleeper();
        ASSERT_GT(pid, 0);
        {
            platform::ChildReaper reaper;
            // Adopted from two threads at once: one of them with a child that has ended already.
            const pid_t ended = spawnSleeper();
            ASSERT_GT(ended, 0);
            ::kill(ended, SIGKILL);
            std::thread other([&] { reaper.adopt(ended, static_cast<int>(::syscall(SYS_pidfd_open, ended, 0))); });
            reaper.adopt(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            // Both adoptions have to be over before the reaper goes out of scope.
            other.join();
            EXPECT_TRUE(eventually([&] { return !isOurChild(ended); })) << "round " << round;
        } // the child still runs: the reaper ends all the same
        EXPECT_LE(reaperThreads(), before) << "round " << round;
        // Left to whoever outlives the reaper (init, at the process's end): here, the test.
        EXPECT_TRUE(isOurChild(pid));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Getting the pid back shows that the reaper left this child uncollected; had it been
        // reaped, waitpid would return -1. It also clears the zombie away.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
}
