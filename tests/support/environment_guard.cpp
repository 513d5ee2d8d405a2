#include "support/environment_guard.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_TESTS_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace quillon::test {

namespace {

std::atomic<bool> g_guarded{false};
// The process that armed the guard; a child forked from it differs.
pid_t g_armedIn = 0;
// QUILLON_ENVIRONMENT_GUARD=warn: the change is named on the output, not failed.
bool g_warnOnly = false;

// No allocation: a forked child of a threaded test may change its environment
// before exec, and there only async-signal-safe calls are allowed.
template <typename Visit> void forEachOtherThread(Visit visit) {
#ifdef QUILLON_TESTS_UNDER_THREAD_SANITIZER
    // A forked child holds only the thread that forked it, until it execs;
    // the thread sanitizer's runtime starts its own there, which reads nothing.
    if (g_armedIn != 0 && ::getpid() != g_armedIn) {
        return;
    }
#endif
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const long self = ::syscall(SYS_gettid);
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto *entry = reinterpret_cast<const Entry *>(buffer + offset);
            offset += entry->length;
            if (entry->name[0] < '0' || entry->name[0] > '9') {
                continue;
            }
            const long tid = std::strtol(entry->name, nullptr, 10);
            if (tid == self) {
                continue;
            }
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
            char name[32] = {};
            const int comm = ::open(path, O_RDONLY | O_CLOEXEC);
            if (comm >= 0) {
                const ssize_t n = ::read(comm, name, sizeof name - 1);
                ::close(comm);
                name[n > 0 ? n : 0] = '\0';
                if (char *end = std::strchr(name, '\n')) {
                    *end = '\0';
                }
            } else if (errno == ENOENT) {
                continue; // ended meanwhile
            }
            if (std::strcmp(name, kEnvironmentFreeThreadName) != 0) {
                visit(tid, name);
            }
        }
    }
    ::close(fd);
}

// A thread that was just joined is still listed until the kernel has taken it
// away, a moment after the join returned: such threads get a bounded while to
// go. One that is still there afterwards really lives.
bool aloneOnceTheEndedHaveGone() {
    for (int round = 0; round < 100; ++round) {
        if (round > 0) {
            const struct timespec pause = {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        bool alone = true;
        forEachOtherThread([&](long, const char *) { alone = false; });
        if (alone) {
            return true;
        }
    }
    return false;
}

void checkChange(const char *call, const char *name) {
    if (!g_guarded.load(std::memory_order_relaxed)) {
        return;
    }
    const bool alone = aloneOnceTheEndedHaveGone();
    if (alone) {
        return;
    }
    std::ostringstream threads;
    forEachOtherThread([&](long tid, const char *thread) { threads << ' ' << tid << " (" << thread << ")"; });
    std::ostringstream message;
    message << call << "(" << (name ? name : "") << ") while other threads may read the environment:" << threads.str()
            << ". Set it before any thread starts (the test main), or give it to the program a test starts in that "
               "program's own environment.";
    if (g_warnOnly) {
        std::fprintf(stderr, "environment guard: WARNING: %s\n", message.str().c_str());
        return;
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()) {
        ADD_FAILURE() << message.str();
        return;
    }
    std::fprintf(stderr, "environment guard: %s\n", message.str().c_str());
    std::abort();
}

// Whether setting name to value (unsetting it: nullptr) would leave the
// environment as it is.
bool unchanged(const char *name, const char *value, bool overwrite) {
    if (!name || !*name || std::strchr(name, '=')) {
        return false; // the call's own error
    }
    const char *now = std::getenv(name);
    if (!value) {
        return !now;
    }
    return now && (!overwrite || std::strcmp(now, value) == 0);
}

template <typename Function> Function real(const char *symbol) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

} // namespace

void guardEnvironmentChanges() {
    const char *mode = std::getenv("QUILLON_ENVIRONMENT_GUARD");
    g_warnOnly = mode && std::strcmp(mode, "warn") == 0;
    g_armedIn = ::getpid();
#ifdef QUILLON_TESTS_UNDER_THREAD_SANITIZER
    // The thread sanitizer's runtime starts a thread of its own with the
    // process's first one, and it never reads the environment. Start it now,
    // while this thread is the only other one, and name it as such.
    pthread_t first;
    if (::pthread_create(
            &first, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
        ::pthread_join(first, nullptr);
    }
    forEachOtherThread([](long tid, const char *) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
        const int comm = ::open(path, O_WRONLY | O_CLOEXEC);
        if (comm >= 0) {
            const ssize_t written = ::write(comm, kEnvironmentFreeThreadName, std::strlen(kEnvironmentFreeThreadName));
            (void)written;
            ::close(comm);
        }
    });
#endif
    g_guarded = true;
}

void leaveOutTheMachinesProxy() {
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

std::vector<std::string> threadsThatMayReadTheEnvironment() {
    std::vector<std::string> names;
    if (aloneOnceTheEndedHaveGone()) {
        return names;
    }
    forEachOtherThread([&](long, const char *thread) { names.emplace_back(thread); });
    return names;
}

} // namespace quillon::test

// Every change of the environment in a test executable comes through here,
// from the tests, the fixtures, Qt (qputenv) and the code under test alike.
extern "C" {

int setenv(const char *name, const char *value, int overwrite) {
    // What changes nothing touches nothing: a test may restore a value that
    // is already there, or keep one the machine did not give, beside threads.
    if (quillon::test::unchanged(name, value, overwrite != 0)) {
        return 0;
    }
    quillon::test::checkChange("setenv", name);
    static const auto next = quillon::test::real<int (*)(const char *, const char *, int)>("setenv");
    return next(name, value, overwrite);
}

int unsetenv(const char *name) {
    if (quillon::test::unchanged(name, nullptr, true)) {
        return 0;
    }
    quillon::test::checkChange("unsetenv", name);
    static const auto next = quillon::test::real<int (*)(const char *)>("unsetenv");
    return next(name);
}

int putenv(char *assignment) {
    quillon::test::checkChange("putenv", assignment);
    static const auto next = quillon::test::real<int (*)(char *)>("putenv");
    return next(assignment);
}

int clearenv() {
    quillon::test::checkChange("clearenv", nullptr);
    static const auto next = quillon::test::real<int (*)()>("clearenv");
    return next();
}

} // extern "C"
