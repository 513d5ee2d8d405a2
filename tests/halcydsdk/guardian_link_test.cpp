// The guardian serves the host that started it. A child that the host forks
// without exec inherits the host's side of the link; whatever the child does
// with its copy (orders a restore, stands the guardian down, lets it go)
// never reaches the host's guardian, which stays until the host's own stop.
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
    EXPECT_FALSE(running(guardian)) << "stood down by its host and reaped";
}

} // namespace
} // namespace halcyd::test::guardian_link
