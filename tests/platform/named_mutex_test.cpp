#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "support/temp_sysroot.h"

extern char **environ;

using platform::NamedMutex;

namespace {

constexpr const char *kName = "Global\\QuillonLite-SingleApp-Test";

// A probe child that creates the mutex and reports the outcome on its first line.
struct MutexChild {
    pid_t pid = -1;
    std::string firstLine;

    explicit MutexChild(const char *name) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string probe = (quillon::test::testBinDir() / "QuillonProbe").string();
        const char *argv[] = {probe.c_str(), "mutex", name, nullptr};
        if (posix_spawn(&pid, probe.c_str(), &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            firstLine.push_back(c);
        }
        close(fds[0]);
    }

    void kill9() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    ~MutexChild() { kill9(); }
};

} // namespace

TEST(NamedMutex, SecondCreateInOneProcessReportsAlreadyExisted) {
    NamedMutex::Result first, second, third;
    auto a = NamedMutex::create(kName, first);
    auto b = NamedMutex::create(kName, second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first, NamedMutex::Result::Created);
    EXPECT_EQ(second, NamedMutex::Result::AlreadyExisted);
    a.reset(); // the object lives on while any handle is open
    EXPECT_TRUE(NamedMutex::exists(kName));
    b.reset();
    EXPECT_FALSE(NamedMutex::exists(kName));
    auto c = NamedMutex::create(kName, third);
    EXPECT_EQ(third, NamedMutex::Result::Created);

    NamedMutex::Result empty;
    EXPECT_EQ(NamedMutex::create("", empty), nullptr);
    EXPECT_EQ(empty, NamedMutex::Result::Failed);
}

TEST(NamedMutex, IsSharedAcrossProcessesAndFreedWhenTheHolderIsKilled) {
    MutexChild child(kName);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.firstLine, "created");
    EXPECT_TRUE(NamedMutex::exists(kName));

    NamedMutex::Result result;
    auto mine = NamedMutex::create(kName, result);
    EXPECT_EQ(result, NamedMutex::Result::AlreadyExisted);

    MutexChild second(kName);
    EXPECT_EQ(second.firstLine, "existed");
    second.kill9();

    child.kill9();
    // Our own handle still keeps the object alive.
    EXPECT_TRUE(NamedMutex::exists(kName));
    mine.reset();
    EXPECT_FALSE(NamedMutex::exists(kName));
    auto again = NamedMutex::create(kName, result);
    EXPECT_EQ(result, NamedMutex::Result::Created);

    MutexChild third(kName);
    EXPECT_EQ(third.firstLine, "existed");
}
