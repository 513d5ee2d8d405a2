// The guardian serves the host that started it. A child that the host forks
// without exec inherits the host's side of the link; whatever the child does
// with its copy (orders a restore, stands the guardian down, lets it go)
// never reaches the host's guardian, which stays until the host's own stop.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/sound_server/guardian_link.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::guardian_link {
namespace {

using namespace std::chrono_literals;

// Still running: not ended, and not reaped by this look.
bool running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Ended and reaped: no longer a child of this process.
bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(GuardianLinkTest, ChildsCopyOfTheLinkNeverOrdersTheHostsGuardian) {
    soundserver::GuardianLink link;
    ASSERT_TRUE(link.watch("/run/user/0/halcyd-Ab12Cd/microphone.fifo"));
    const pid_t guardian = link.pid();
    ASSERT_GT(guardian, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        link.standDown();
        link.release();
        link.restore(0, "another_out");
        ::_exit(link.pid() == -1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's copy lets go";
    // Polled for a while: a guardian that was stood down ends at once.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    bool stayed = true;
    while (stayed && std::chrono::steady_clock::now() < end) {
        stayed = running(guardian);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stayed) << "the host's guardian still watches";
    EXPECT_EQ(link.pid(), guardian);
    link.standDown();
    // It ends at once as a rule. On a very busy machine it may take longer
    // than a stop waits; then the link's next call reaps it.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (running(guardian) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running(guardian)) << "stood down by its host";
    link.standDown();
    EXPECT_TRUE(reaped(guardian)) << "and reaped";
}

// A guardian that has not ended when a stop stops waiting for it (a machine
// deep in swap; here, stopped) is not left behind as a zombie: a later call
// of the link reaps it once it ended.
TEST(GuardianLinkTest, AGuardianSlowToStandDownIsReapedByALaterCall) {
    soundserver::GuardianLink link;
    ASSERT_TRUE(link.watch("/run/user/0/halcyd-Ab12Cd/microphone.fifo"));
    const pid_t slow = link.pid();
    ASSERT_GT(slow, 0);
    ASSERT_EQ(::kill(slow, SIGSTOP), 0);
    link.standDown();
    EXPECT_TRUE(running(slow)) << "a stopped guardian cannot end";
    ASSERT_EQ(::kill(slow, SIGCONT), 0);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (running(slow) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(running(slow)) << "it stands down once it runs again";
    EXPECT_FALSE(reaped(slow)) << "ended, and nobody waited for it yet";
    ASSERT_TRUE(link.watch("/run/user/0/halcyd-Ab12Cd/microphone.fifo"));
    EXPECT_TRUE(reaped(slow)) << "the next start reaps it";
    EXPECT_NE(link.pid(), slow);
    link.standDown();
}

} // namespace
} // namespace halcyd::test::guardian_link
