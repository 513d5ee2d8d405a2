/*
 * Re-executes the running binary with a filter for one test and a rebuilt environment, and gathers
 * its stdout and stderr through a pipe. The pipe is drained to its end before waitpid, so a child
 * that prints a lot can't block on a full pipe while the parent waits for it. The verdict needs
 * both the exit status and the result line found in the gathered text.
 */
#include "support/test_in_own_process.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace quillon::test {

::testing::AssertionResult passesInItsOwnProcess(const std::string &test,
                                                 const std::map<std::string, std::optional<std::string>> &changes,
                                                 std::chrono::seconds limit) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        // An entry without '=' makes find return npos, so the whole entry becomes the name.
        const std::string name = item.substr(0, item.find('='));
        // Not a shard of this run, and not what the test changes.
        if (name.rfind("GTEST_", 0) != 0 && changes.count(name) == 0) {
            environment.push_back(item);
        }
    }
    // Names in changes were left out above, so a set value can't appear twice, and nullopt unsets
    // a variable simply by adding nothing.
    for (const auto &[name, value] : changes) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }
    // These pointers refer into the strings of environment, which must not grow or change from
    // here until the spawn.
    std::vector<char *> envp;
    for (auto &item : environment) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    // Without this flag gtest leaves out a DISABLED_ test even when the filter names it.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

    int output[2];
    // Close-on-exec drops both pipe ends in the child; the copies made by dup2 at 1 and 2 don't
    // inherit the flag and stay open.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "no pipe for " << test;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return ::testing::AssertionFailure() << test << " could not be started: " << spawned;
    }

    // The output ends when the process and everything it started have ended.
    std::string said;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{output[0], POLLIN, 0};
        // Waking at least every 200 ms lets the loop check the deadline while the child is silent.
        if (::poll(&wait, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        // Zero means that no write end is left open, which is why the parent closed its own right
        // after the spawn.
        if (got == 0) {
            ended = true;
            break;
        }
        if (got > 0) {
            said.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(output[0]);
    if (!ended) {
        ::kill(child, SIGKILL); // its owner ends what it started
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended) {
        return ::testing::AssertionFailure() << test << " did not end within " << limit.count() << " s:\n" << said;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.find("[  SKIPPED ] " + test) != std::string::npos) {
        // The calling test will count as passed, so this line is what shows the skip in its
        // output.
        std::printf("%s skipped in its own process\n", test.c_str());
        return ::testing::AssertionSuccess();
    }
    // A filter that matched nothing passes as well: the test must have run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.find("[       OK ] " + test) == std::string::npos) {
        return ::testing::AssertionFailure() << test << " failed in its own process (status " << status << "):\n"
                                             << said;
    }
    return ::testing::AssertionSuccess();
}

} // namespace quillon::test
