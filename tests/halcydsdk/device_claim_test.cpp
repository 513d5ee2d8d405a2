// Who holds the virtual device: the process that took its claim, as long as
// it lives; not the children it forks without exec, which inherit its
// descriptors; and in one process one claim at a time, whose hold no other
// claim object's release can drop.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/sound_server/device_claim.h"
#include "support/temp_sysroot.h"

// Its own namespace: the folder's tests are compiled together.
namespace halcyd::test::device_claim {
namespace {

using soundserver::ClaimOutcome;
using soundserver::DeviceClaim;

// Runs `body` in a child forked from this process (no exec); its result.
int inChild(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What a fresh claim of another process gets.
int anotherProcessTakes(const std::string &fifo) {
    return inChild([&] {
        DeviceClaim claim;
        std::string why;
        return static_cast<int>(claim.take(fifo, &why));
    });
}

class DeviceClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder =
            quillon::test::makeTempDir(std::string("DeviceClaim_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
            "halcyd-Ab12Cd";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        fifo_ = (folder / "microphone.fifo").string();
        // As the library makes a device's folder: with the claim's lock file.
        std::ofstream(folder / "claim").flush();
    }
    std::string fifo_;
    std::string why_;
};

TEST_F(DeviceClaimTest, IsTheTakingProcesssNotThatOfTheChildrenItForks) {
    DeviceClaim claim;
    ASSERT_EQ(claim.take(fifo_, &why_), ClaimOutcome::Held) << why_;
    // The child inherits the claim object and its descriptor, not the hold.
    EXPECT_EQ(inChild([&] {
                  if (claim.holds(fifo_)) {
                      return 1;
                  }
                  std::string why;
                  if (claim.take(fifo_, &why) != ClaimOutcome::Busy) {
                      return 2;
                  }
                  claim.release(); // the child's copy goes: the host's hold must stay
                  return 0;
              }),
              0);
    EXPECT_TRUE(claim.holds(fifo_));
    EXPECT_EQ(anotherProcessTakes(fifo_), static_cast<int>(ClaimOutcome::Busy));

    claim.release();
    EXPECT_EQ(anotherProcessTakes(fifo_), static_cast<int>(ClaimOutcome::Held));
}

// A host that took the device forks a child and ends: the device is free
// while the child lives on with the host's descriptors.
TEST_F(DeviceClaimTest, EndsWithTheTakingProcessWhileItsChildLivesOn) {
    int report[2];
    int childRuns[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(childRuns), 0);
    const pid_t host = ::fork();
    if (host == 0) {
        DeviceClaim claim;
        std::string why;
        pid_t child = claim.take(fifo_, &why) == ClaimOutcome::Held ? ::fork() : -1;
        if (child == 0) {
            // The inherited descriptors are let go inside the child's fork(),
            // which a busy machine may not run for a while: the host ends once
            // its child has come out of it.
            (void)!::write(childRuns[1], "r", 1);
            for (;;) {
                ::pause();
            }
        }
        char ran = 0;
        if (child > 0) {
            (void)!::read(childRuns[0], &ran, 1);
        }
        (void)!::write(report[1], &child, sizeof child);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(childRuns[0]);
    ::close(childRuns[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_EQ(::waitpid(host, nullptr, 0), host);
    ASSERT_GT(child, 0) << "the host held the device and forked";
    EXPECT_EQ(anotherProcessTakes(fifo_), static_cast<int>(ClaimOutcome::Held)) << "the child holds nothing";
    ::kill(child, SIGKILL);
}

TEST_F(DeviceClaimTest, TwoClaimsInOneProcessExcludeEachOther) {
    DeviceClaim first, second;
    ASSERT_EQ(first.take(fifo_, &why_), ClaimOutcome::Held) << why_;
    EXPECT_EQ(second.take(fifo_, &why_), ClaimOutcome::Busy);
    EXPECT_FALSE(second.holds(fifo_));
    second.release();
    EXPECT_TRUE(first.holds(fifo_));
    EXPECT_EQ(anotherProcessTakes(fifo_), static_cast<int>(ClaimOutcome::Busy))
        << "the other claim's release leaves the first one's hold";
    first.release();
    EXPECT_EQ(second.take(fifo_, &why_), ClaimOutcome::Held) << why_;
}

// Another copy of this code in the process (a plug-in that brought its own
// library) knows nothing of this copy's claims: a descriptor of the lock file
// that it opens and closes lets go of nothing.
TEST_F(DeviceClaimTest, AnotherCopysDescriptorOfTheLockFileDropsNothing) {
    DeviceClaim claim;
    ASSERT_EQ(claim.take(fifo_, &why_), ClaimOutcome::Held) << why_;
    const std::string lockFile = (std::filesystem::path(fifo_).parent_path() / "claim").string();
    const int other = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ::close(other);
    EXPECT_TRUE(claim.holds(fifo_));
    EXPECT_EQ(anotherProcessTakes(fifo_), static_cast<int>(ClaimOutcome::Busy)) << "the hold stays";
}

TEST_F(DeviceClaimTest, GoesWithItsProcessHoweverItEnds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        DeviceClaim claim;
        std::string why;
        char held = claim.take(fifo_, &why) == ClaimOutcome::Held ? 1 : 0;
        (void)!::write(ready[1], &held, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 1);
    DeviceClaim claim;
    EXPECT_EQ(claim.take(fifo_, &why_), ClaimOutcome::Busy);
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(claim.take(fifo_, &why_), ClaimOutcome::Held) << why_;
}

TEST_F(DeviceClaimTest, AFolderThatIsGoneCannotBeHeld) {
    std::filesystem::remove_all(std::filesystem::path(fifo_).parent_path());
    DeviceClaim claim;
    EXPECT_EQ(claim.take(fifo_, &why_), ClaimOutcome::Gone);
    EXPECT_EQ(claim.take("/tmp/not-ours/microphone.fifo", &why_), ClaimOutcome::Refused);
}

} // namespace
} // namespace halcyd::test::device_claim
