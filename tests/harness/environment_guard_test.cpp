// A change of the environment while another thread may read it fails the test
// that makes it; alone, or beside a thread that never reads it, it is allowed.
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QtGlobal>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/environment_guard.h"
#include "support/mount_namespace.h"
#include "support/temp_sysroot.h"

namespace quillon::test {
namespace {

constexpr const char *kName = "QUILLON_GUARD_PROBE";
constexpr const char *kRefusal = "while other threads may read the environment";

// A second thread, named as given, that waits until the object ends.
class WaitingThread {
public:
    explicit WaitingThread(const char *name) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ended_.wait(lock, [this] { return stop_; });
        });
        pthread_setname_np(thread_.native_handle(), name);
    }
    ~WaitingThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool stop_ = false;
    std::thread thread_;
};

struct Change {
    const char *name;
    void (*make)();
};

char g_assignment[] = "QUILLON_GUARD_PROBE=put";

const Change kChanges[] = {
    {"setenv", [] { ::setenv(kName, "set", 1); }}, {"unsetenv", [] { ::unsetenv(kName); }},
    {"putenv", [] { ::putenv(g_assignment); }},    {"qputenv", [] { qputenv(kName, QByteArray("qt")); }},
    {"qunsetenv", [] { qunsetenv(kName); }},
};

const Change *g_change = nullptr;

void makeChangeBesideReader() {
    WaitingThread reader("env-reader");
    g_change->make();
}

TEST(EnvironmentGuardTest, AChangeWhileAnotherThreadMayReadFailsTheTest) {
    for (const Change &change : kChanges) {
        SCOPED_TRACE(change.name);
        g_change = &change;
        EXPECT_NONFATAL_FAILURE(makeChangeBesideReader(), kRefusal);
    }
    ::unsetenv(kName);
}

TEST(EnvironmentGuardTest, AChangeAloneOrBesideAThreadThatReadsNoEnvironmentPasses) {
    for (const char *beside : {"", kEnvironmentFreeThreadName}) {
        SCOPED_TRACE(beside);
        std::unique_ptr<WaitingThread> thread;
        if (*beside) {
            thread = std::make_unique<WaitingThread>(beside);
        }
        for (const Change &change : kChanges) {
            SCOPED_TRACE(change.name);
            change.make();
        }
        EXPECT_TRUE(threadsThatMayReadTheEnvironment().empty());
    }
    EXPECT_EQ(std::getenv(kName), nullptr);
}

// A thread the test has joined reads nothing more, though the kernel lists it
// until its exit is through: a while, for one that leaves a mount namespace
// of its own.
TEST(EnvironmentGuardTest, AChangeRightAfterTheOnlyOtherThreadWasJoinedPasses) {
    const std::string folder = makeTempDir("joined").string();
    for (int round = 0; round < 20; ++round) {
        std::string why;
        if (!inOwnMountNamespace([&] { return bindMount(folder, folder, true); }, [] {}, &why)) {
            GTEST_SKIP() << why;
        }
        ::setenv(kName, "after", 1);
    }
    ::unsetenv(kName);
}

// A child forked from a threaded test holds only the forking thread, and may
// set what the program it execs will read.
TEST(EnvironmentGuardTest, AForkedChildChangesItsOwnEnvironmentAlone) {
    WaitingThread reader("env-reader");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool alone = threadsThatMayReadTheEnvironment().empty();
        ::setenv(kName, "child", 1);
        ::_exit(alone && std::getenv(kName) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::getenv(kName), nullptr);
}

TEST(EnvironmentGuardTest, TheOtherThreadsAreNamed) {
    WaitingThread reader("env-reader");
    EXPECT_EQ(threadsThatMayReadTheEnvironment(), std::vector<std::string>{"env-reader"});
}

} // namespace
} // namespace quillon::test
