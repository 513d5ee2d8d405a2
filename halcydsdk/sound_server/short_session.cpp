#include "halcydsdk/sound_server/short_session.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace halcyd::soundserver {

using Clock = std::chrono::steady_clock;

namespace {
std::atomic<pid_t> g_firstUser{0};
// When the first user began, in the kernel's clock ticks since boot (0: not
// read): tells that process from a later one that got its id.
std::atomic<unsigned long long> g_firstUserBegan{0};

std::atomic<const char *> g_processFolder{"/proc"};

// A process's state letter and start time from /proc; false when they cannot
// be read there, whether the process is gone or /proc is missing, hidden or
// refused to this process. Read into a buffer of the stack: a forked child
// may not allocate safely.
bool processStat(pid_t pid, char &state, unsigned long long &began) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%d/stat", g_processFolder.load(), static_cast<int>(pid)) >=
        static_cast<int>(sizeof path)) {
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = 0;
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char *at = std::strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == 0) {
        return false;
    }
    state = at[2];
    // The start time is the 22nd field; the state is the 3rd.
    at += 3;
    for (int field = 4; field <= 22; ++field) {
        at = std::strchr(at, ' ');
        if (at == nullptr) {
            return false;
        }
        ++at;
    }
    began = std::strtoull(at, nullptr, 10);
    return true;
}
} // namespace

void setProcessFolderForTest(const char *folder) {
    g_processFolder.store(folder != nullptr ? folder : "/proc");
}

bool clientLibraryServesThisProcess(int *firstUser) {
    const pid_t self = ::getpid();
    pid_t first = 0;
    if (g_firstUser.compare_exchange_strong(first, self)) {
        char state = 0;
        unsigned long long began = 0;
        if (processStat(self, state, began)) {
            g_firstUserBegan.store(began);
        }
        return true;
    }
    if (first == self) {
        return true;
    }
    if (firstUser != nullptr) {
        *firstUser = first;
    }
    return false;
}

bool clientLibraryRefusesThisProcess() {
    const pid_t first = g_firstUser.load();
    return first != 0 && first != ::getpid();
}

bool clientLibraryUserEnded() {
    const pid_t first = g_firstUser.load();
    if (first == 0 || first == ::getpid()) {
        return false;
    }
    char state = 0;
    unsigned long long began = 0;
    if (!processStat(first, state, began)) {
        // /proc tells nothing: only an id that no process has any more counts
        // as ended. Taking any failed read for an end would make a child whose
        // parent still holds the device drop what it inherited of it.
        return ::kill(first, 0) != 0 && errno == ESRCH;
    }
    const unsigned long long firstBegan = g_firstUserBegan.load();
    return state == 'Z' || state == 'X' || (firstBegan != 0 && began != firstBegan);
}

ShortSession::ShortSession(int timeoutMs, const char *clientName) : timeout_(std::chrono::milliseconds(timeoutMs)) {
    loop_ = clientLibraryServesThisProcess() ? pa_mainloop_new() : nullptr;
    if (loop_) {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), clientName);
    }
}

ShortSession::~ShortSession() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) {
        pa_mainloop_free(loop_);
    }
}

std::string ShortSession::error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no main loop";
}

bool ShortSession::connect() {
    return connectUntil(Clock::now() + timeout_);
}

bool ShortSession::connectPatiently() {
    return connectUntil(Clock::time_point::max());
}

bool ShortSession::connectUntil(Clock::time_point end) {
    if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return false;
    }
    return runUntil(
               [this] {
                   auto state = pa_context_get_state(context_);
                   return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
               },
               end) &&
           pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool ShortSession::silent() const {
    if (context_ == nullptr) {
        return false;
    }
    return (timedOut_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) ||
           pa_context_errno(context_) == PA_ERR_TIMEOUT;
}

bool ShortSession::finish(pa_operation *op) {
    if (op == nullptr) {
        return false;
    }
    bool ended = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, Clock::now() + timeout_);
    bool done = ended && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!ended) {
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return done;
}

bool ShortSession::runUntil(const std::function<bool()> &done, Clock::time_point end) {
    // One poll waits a second at most: the main loop takes its time-out as an int.
    constexpr std::chrono::microseconds kMostPerPoll = std::chrono::seconds(1);
    timedOut_ = false;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= end) {
            timedOut_ = true;
            return false;
        }
        const auto left =
            end - now < kMostPerPoll ? std::chrono::duration_cast<std::chrono::microseconds>(end - now) : kMostPerPoll;
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            return done();
        }
    }
    return true;
}

} // namespace halcyd::soundserver
