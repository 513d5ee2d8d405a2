#include "support/process_tree_owner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/environment_guard.h"

namespace quillon::test {

namespace {

volatile sig_atomic_t g_tests = 0;

void passOn(int signal) {
    if (g_tests > 0) {
        ::kill(g_tests, signal);
    }
}

// Sends signal to every process whose parent is this one; false when none is left.
bool signalEveryChild(int signal) {
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        return false;
    }
    const pid_t self = ::getpid();
    bool any = false;
    while (const dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) {
            continue;
        }
        stat[n] = '\0';
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const char *end = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (!end || std::sscanf(end + 1, " %c %ld", &state, &parent) != 2 || parent != self) {
            continue;
        }
        any = true;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        ::kill(pid, SIGCONT); // a test may have stopped it
        ::kill(pid, signal);
    }
    ::closedir(proc);
    return any;
}

// Ends what the tests left below this process: politely first (an X server
// removes its lock file), then for good. Bounded: a process that cannot end
// (in an uninterruptible wait) is left after half a minute.
void endEveryChild() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto politeUntil = start + std::chrono::seconds(3);
    const auto giveUpAt = start + std::chrono::seconds(30);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const auto now = Clock::now();
        if (!signalEveryChild(now < politeUntil ? SIGTERM : SIGKILL) || now >= giveUpAt) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

[[noreturn]] void endAs(int status) {
    std::fflush(nullptr);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::signal(signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Set in the tests' process to its owner's pid. The tests' process runs the
// executable anew: a library that learned things when it was loaded (its
// process, the time zone) must find itself in the process that loaded it,
// not in a fork of it.
constexpr char kOwnerVariable[] = "QUILLON_TESTS_OWNER";

bool ownedAlready() {
    const char *owner = std::getenv(kOwnerVariable);
    return owner && std::strtol(owner, nullptr, 10) == static_cast<long>(::getppid());
}

// The environment with the owner's pid, for the tests' process.
std::vector<std::string> ownedEnvironment(pid_t owner) {
    std::vector<std::string> out;
    const std::string prefix = std::string(kOwnerVariable) + "=";
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
            out.emplace_back(*e);
        }
    }
    out.push_back(prefix + std::to_string(owner));
    return out;
}

} // namespace

void ownEveryProcessOfTheTests(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) {
            return;
        }
    }
    if (ownedAlready()) {
        return;
    }
    // A fork keeps only the calling thread: the tests' process would lack the others.
    if (!threadsThatMayReadTheEnvironment().empty()) {
        std::fprintf(stderr, "test main: threads run before main; the processes the tests start are not owned\n");
        return;
    }
    // The runner (ctest, a shell) may end without a word to its tests: the
    // owner hears of it and ends the tests as on a polite signal. Only for
    // the outermost owner: a tests' process may start this executable again
    // from a thread of its own, whose end is not its process's end.
    if (!std::getenv(kOwnerVariable)) {
        const pid_t runner = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != runner) {
            std::fprintf(stderr, "test main: the runner ended before the tests began\n");
            ::_exit(1);
        }
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("test main: PR_SET_CHILD_SUBREAPER");
        return;
    }
    const pid_t owner = ::getpid();
    // Made before the fork: the child only execs.
    const std::vector<std::string> environment = ownedEnvironment(owner);
    std::vector<char *> envp;
    for (const std::string &entry : environment) {
        envp.push_back(const_cast<char *>(entry.c_str()));
    }
    envp.push_back(nullptr);
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    // The program by its own path, so that the tests' process keeps its name
    // (an exec of /proc/self/exe would name it "exe").
    char program[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof program - 1) {
        std::snprintf(program, sizeof program, "/proc/self/exe");
    }
    std::fflush(nullptr);
    const pid_t tests = ::fork();
    if (tests < 0) {
        std::perror("test main: fork");
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (tests == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != owner) {
            ::_exit(1);
        }
        // The parent-death signal stays across the exec.
        ::execve(program, args.data(), envp.data());
        std::perror("test main: exec");
        ::_exit(127);
    }
    g_tests = tests;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        std::signal(signal, passOn);
    }
    int status = 0;
    for (;;) {
        int any = 0;
        const pid_t ended = ::waitpid(-1, &any, 0);
        if (ended == tests) {
            status = any;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            status = 1 << 8; // cannot happen: the tests' process is a child
            break;
        }
    }
    g_tests = 0;
    endEveryChild();
    endAs(status);
}

} // namespace quillon::test
