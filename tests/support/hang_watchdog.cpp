#include "support/hang_watchdog.h"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/environment_guard.h"

namespace quillon::test {
namespace {

std::atomic<bool> g_stackWritten{false};

// Runs on the thread whose stack is asked for. Frames of a position-independent
// executable are printed as offsets into it, for a symbolizer afterwards.
void writeOwnStack(int) {
    void *frames[64];
    const int count = backtrace(frames, 64);
    char head[64];
    const int length = std::snprintf(head, sizeof head, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
    if (length > 0 && write(STDERR_FILENO, head, static_cast<size_t>(length)) < 0) {
        // Nothing to do: the output is all this is for.
    }
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    g_stackWritten.store(true);
}

// One thread at a time, so that the stacks do not interleave; a thread that
// cannot take the signal within a second is named and skipped.
void writeEveryStack() {
    const int signal = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = &writeOwnStack;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    const long self = syscall(SYS_gettid);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
        if (tid <= 0 || tid == self) {
            continue;
        }
        g_stackWritten.store(false);
        if (syscall(SYS_tgkill, getpid(), tid, signal) != 0) {
            continue;
        }
        for (int waited = 0; waited < 1000 && !g_stackWritten.load(); ++waited) {
            usleep(1000);
        }
        if (!g_stackWritten.load()) {
            // A thread that blocks signals (a sound server client's loop does):
            // its name and the system call it is in say what they can.
            std::string name, call;
            std::getline(std::ifstream(entry.path() / "comm"), name);
            std::getline(std::ifstream(entry.path() / "syscall"), call);
            std::fprintf(stderr, "--- thread %ld (%s) did not take the signal within a second; system call: %s\n", tid,
                         name.c_str(), call.c_str());
        }
    }
}

} // namespace

HangWatchdog *HangWatchdog::fromEnvironment() {
    const char *value = std::getenv("QUILLON_TEST_HANG_LIMIT_S");
    if (!value || !*value) {
        return nullptr;
    }
    char *end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*end != '\0' || seconds <= 0) {
        std::fprintf(stderr, "hang watchdog: QUILLON_TEST_HANG_LIMIT_S=%s is not a number of seconds; no watchdog\n",
                     value);
        return nullptr;
    }
    return new HangWatchdog(std::chrono::seconds(seconds));
}

HangWatchdog::HangWatchdog(std::chrono::seconds limit) : limit_(limit), deadline_(Clock::now() + limit) {
    // backtrace() loads its unwinder on first use, which a signal handler must not do.
    void *frame[1];
    backtrace(frame, 1);
    thread_ = std::thread([this] { run(); });
    // It reads no environment: tests may change theirs while it waits.
    pthread_setname_np(thread_.native_handle(), kEnvironmentFreeThreadName);
    // Its first steps done before any test: a thread that only starts to run
    // late on a loaded machine would take them in the middle of one, where a
    // test that holds every descriptor leaves the sanitizer's check of its
    // first virtual call none to work with.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return running_; });
}

HangWatchdog::~HangWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HangWatchdog::OnTestStart(const ::testing::TestInfo &info) {
    std::lock_guard<std::mutex> lock(mutex_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
}

void HangWatchdog::OnTestEnd(const ::testing::TestInfo &) {
    std::lock_guard<std::mutex> lock(mutex_);
    test_.clear();
}

void HangWatchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    changed_.notify_all();
    while (!stopping_) {
        if (Clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        std::fprintf(stderr,
                     "hang watchdog: the executable has run for %" PRId64 " s, in %s; the stacks of its threads:\n",
                     static_cast<std::int64_t>(limit_.count()), test_.empty() ? "no test" : test_.c_str());
        writeEveryStack();
        std::fprintf(stderr, "hang watchdog: the test executable ends here\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace quillon::test
