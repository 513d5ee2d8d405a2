#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/named_event.h"
#include "support/temp_sysroot.h"

extern char **environ;

using platform::NamedEvent;
using namespace std::chrono_literals;

namespace {

constexpr const char *kEventTestName = "Global\\ZqLiteTestEvent";

TEST(NamedEvent, OpenFailsUntilSomeProcessHoldsTheEvent) {
    EXPECT_EQ(NamedEvent::open(kEventTestName, NamedEvent::kSynchronize), nullptr);
    EXPECT_EQ(platform::getLastError(), 2u);
    {
        NamedEvent::Result result;
        auto created = NamedEvent::create(kEventTestName, true, false, result);
        ASSERT_TRUE(created);
        EXPECT_EQ(result, NamedEvent::Result::Created);
        auto again = NamedEvent::create(kEventTestName, false, true, result);
        ASSERT_TRUE(again);
        EXPECT_EQ(result, NamedEvent::Result::AlreadyExisted);
        // The existing object keeps its state: not signalled.
        EXPECT_FALSE(again->wait(0ms));
        EXPECT_NE(NamedEvent::open(kEventTestName, NamedEvent::kSynchronize), nullptr);
    }
    // The last handle closed: the object is gone.
    EXPECT_EQ(NamedEvent::open(kEventTestName, NamedEvent::kModifyState), nullptr);
    NamedEvent::Result result;
    EXPECT_EQ(NamedEvent::create("", false, false, result), nullptr);
    EXPECT_EQ(result, NamedEvent::Result::Failed);
}

TEST(NamedEvent, AccessRightsLimitWhatAHandleMayDo) {
    NamedEvent::Result result;
    auto owner = NamedEvent::create(kEventTestName, true, false, result);
    ASSERT_TRUE(owner);
    auto setter = NamedEvent::open(kEventTestName, NamedEvent::kModifyState);
    auto waiter = NamedEvent::open(kEventTestName, NamedEvent::kSynchronize);
    ASSERT_TRUE(setter && waiter);
    EXPECT_FALSE(setter->wait(0ms));
    EXPECT_EQ(platform::getLastError(), 5u);
    EXPECT_FALSE(waiter->set());
    EXPECT_EQ(platform::getLastError(), 5u);
    EXPECT_FALSE(owner->wait(0ms)); // the refused set changed nothing
    EXPECT_TRUE(setter->set());
    EXPECT_TRUE(waiter->wait(0ms));
}

TEST(NamedEvent, AutoResetIsTakenByOneWaitManualResetStays) {
    struct Case {
        bool manualReset;
        bool secondWaitSees;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.manualReset ? "manual" : "auto");
        NamedEvent::Result result;
        auto event = NamedEvent::create(kEventTestName, c.manualReset, false, result);
        ASSERT_TRUE(event);
        EXPECT_FALSE(event->wait(20ms));
        event->set();
        EXPECT_TRUE(event->wait(0ms));
        EXPECT_EQ(event->wait(0ms), c.secondWaitSees);
        event->reset();
        EXPECT_FALSE(event->wait(0ms));
    }
}

TEST(NamedEvent, AWaitEndsWhenAnotherThreadSetsTheEvent) {
    NamedEvent::Result result;
    auto event = NamedEvent::create(kEventTestName, false, false, result);
    ASSERT_TRUE(event);
    std::thread setter([] {
        std::this_thread::sleep_for(50ms);
        NamedEvent::open(kEventTestName, NamedEvent::kModifyState)->set();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(event->wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    setter.join();
}

// The launcher probe in another process: it creates both events, waits for
// the ready event and then sets the show event.
TEST(NamedEvent, HandshakeWithTheLauncherProbe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string probe = (quillon::test::testBinDir() / "QuillonProbe").string();
    const char *argv[] = {probe.c_str(), "launcher", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    auto readLine = [&] {
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return line;
    };
    EXPECT_EQ(readLine(), "events");
    auto show = NamedEvent::open("Global\\ZqLiteShowEvent", NamedEvent::kSynchronize);
    ASSERT_TRUE(show);
    EXPECT_FALSE(show->wait(0ms));
    auto ready = NamedEvent::open("Global\\ZqLiteReadyEvent", NamedEvent::kModifyState);
    ASSERT_TRUE(ready);
    ready->set();
    EXPECT_EQ(readLine(), "ready");
    EXPECT_TRUE(show->wait(10s));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    // The launcher's handles died with it.
    show.reset();
    ready.reset();
    EXPECT_EQ(NamedEvent::open("Global\\ZqLiteShowEvent", NamedEvent::kSynchronize), nullptr);
}

} // namespace
