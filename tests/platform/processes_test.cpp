#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/processes.h"
#include "support/fake_processes.h"
#include "support/temp_sysroot.h"

using platform::Process;

namespace {

std::string probePath() {
    return (quillon::test::testBinDir() / "QuillonProbe").string();
}

} // namespace

TEST(Processes, SpawnsWithAnArgumentVectorAndCollectsTheExitCode) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    platform::SpawnOptions options;
    options.stdoutFd = fds[1];
    const std::string tricky = "a b; echo \"x\" | $(rm -rf /) '";
    auto child = platform::processApi().spawn({probePath(), "echo", tricky, ""}, options);
    close(fds[1]);
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int code = -1;
    EXPECT_EQ(child->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, tricky + "\n\n"); // every argument arrives unchanged, none is parsed

    auto exits = platform::processApi().spawn({probePath(), "exit", "7"}, {});
    ASSERT_NE(exits, nullptr);
    EXPECT_EQ(exits->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 7);
}

// Another thread's pipe, made without close-on-exec while a child starts, must
// not stay open in the child: its reader would wait for the child's end.
TEST(Processes, AChildInheritsOnlyItsStandardDescriptors) {
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    close(leaked[1]);
    pollfd reader{leaked[0], POLLIN, 0};
    const int ready = poll(&reader, 1, 5000);
    char byte = 0;
    const ssize_t got = ready == 1 ? read(leaked[0], &byte, 1) : -1;
    close(leaked[0]);
    ASSERT_NE(child, nullptr);
    child->terminate(1);
    int code = 0;
    EXPECT_EQ(child->wait(std::chrono::seconds(5), code), Process::WaitResult::Exited);
    EXPECT_EQ(ready, 1) << "the child holds the pipe's write end";
    EXPECT_EQ(got, 0);
}

TEST(Processes, WaitTimesOutAndTerminateEndsTheChild) {
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    ASSERT_NE(child, nullptr);
    int code = -1;
    EXPECT_EQ(child->wait(std::chrono::milliseconds(50), code), Process::WaitResult::Timeout);
    EXPECT_TRUE(child->terminate(3));
    EXPECT_EQ(child->wait(std::chrono::seconds(10), code), Process::WaitResult::Exited);
    EXPECT_EQ(code, 3);
}

TEST(Processes, ReportsSpawnFailures) {
    uint32_t error = 0;
    EXPECT_EQ(platform::processApi().spawn({"/nonexistent/program"}, {}, &error), nullptr);
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(platform::processApi().spawn({}, {}, &error), nullptr);
    EXPECT_EQ(error, 87u);
}

TEST(Processes, SnapshotFindsAChildByNameIgnoringCaseWithItsPath) {
    auto child = platform::processApi().spawn({probePath(), "sleep"}, {});
    ASSERT_NE(child, nullptr);
    const auto before = std::chrono::system_clock::now();
    bool found = false;
    for (const char *name : {"QuillonProbe", "quillonprobe", "QUILLONPROBE.EXE"}) {
        for (const auto &p : platform::findProcessesByName(name)) {
            if (p.pid == child->pid()) {
                found = true;
                EXPECT_EQ(p.exePath, probePath());
                EXPECT_EQ(p.parentPid, platform::processApi().currentPid());
                EXPECT_LE(p.creationTime, before + std::chrono::seconds(2));
            }
        }
        EXPECT_TRUE(found) << name;
        found = false;
    }
    EXPECT_EQ(platform::processApi().executablePath(child->pid()), probePath());
    uint32_t error = 0;
    EXPECT_FALSE(platform::processApi().executablePath(0, &error));
    EXPECT_EQ(error, 87u);
    EXPECT_TRUE(platform::findProcessesByName("no-such-program-here").empty());
    child->terminate(1);
}

TEST(Processes, DetachedChildrenNeedNoHandle) {
    const auto dir = quillon::test::makeTempDir("detached");
    platform::SpawnOptions options;
    options.detached = true;
    options.workingDirectory = dir;
    uint32_t error = 99;
    EXPECT_EQ(platform::processApi().spawn({probePath(), "exit", "0"}, options, &error), nullptr);
    EXPECT_EQ(error, 0u);
}

TEST(Processes, TheFakeReplacesTheTable) {
    quillon::test::FakeProcessApi fake;
    fake.add(10, "Tool.exe", "/opt/Tool.exe");
    fake.add(11, "tool.EXE");
    fake.add(12, "other");
    const auto found = platform::findProcessesByName("TOOL.exe");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, 10u);
    EXPECT_EQ(found[1].pid, 11u);
}
