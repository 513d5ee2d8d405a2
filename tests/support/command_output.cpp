/*
 * Runs a program, collects its standard output through a pipe and discards its standard error.
 * Reading goes on until the output closes or time runs out, then the child is reaped. One deadline
 * covers both phases.
 */
#include "support/command_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::test {

std::string commandOutput(const std::vector<std::string> &argv, platform::ChildEnvironment &environment,
                          std::chrono::milliseconds timeout, int *status) {
    int ignored = 0;
    int &result = status ? *status : ignored;
    // Set first, so that each early return reports -1.
    result = -1;
    int output[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as descriptor
    // 1 stays open.
    if (argv.empty() || ::pipe2(output, O_CLOEXEC) != 0) {
        return "";
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environment.envp());
    // The parent's write end is closed next: while it stayed open, the read loop would not see the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&deadline] {
        // Clamped at zero, since poll takes a negative timeout as "wait forever".
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    while (spawned == 0) {
        pollfd p{output[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, left());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char chunk[4096];
        // Zero stands for both a timeout and the end of output; either ends the loop.
        const ssize_t got = ready > 0 ? ::read(output[0], chunk, sizeof chunk) : 0;
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(output[0]);
    if (spawned != 0) {
        return text;
    }
    int wait = 0;
    pid_t ended = 0;
    // waitpid is tried before the time is checked, so a child that has already ended still gives
    // its status after the deadline.
    while ((ended = ::waitpid(child, &wait, WNOHANG)) == 0 && left() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &wait, 0);
        return text;
    }
    result = ended == child && WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return text;
}

} // namespace quillon::test
