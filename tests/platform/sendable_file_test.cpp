// What may be offered to the peer and read for it: regular files and folders
// only, found out without ever waiting on a FIFO.
#include "platform/sendable_file.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sysroot.h"

namespace {

namespace fs = std::filesystem;

TEST(SendableFile, OnlyRegularFilesAndFoldersPassAndNothingWaits) {
    const fs::path root = fs::path(platform::sysrootPath()) / "sendable";
    fs::create_directories(root / "folder");
    std::ofstream(root / "file.txt") << "12345";
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root / "fifo", root / "to fifo");
    fs::create_symlink(root / "file.txt", root / "to file");

    const struct {
        fs::path path;
        bool followLink;
        bool sendable;           // checkSendable passes
        int readable;            // openRegularFile: 0 opened, else its errno
        bool refusedForWhatItIs; // refused without a failed look
    } cases[] = {
        {root / "file.txt", false, true, 0, false},
        {root / "folder", false, true, EINVAL, false},
        {root / "fifo", false, false, EINVAL, true},
        {root / "to fifo", true, false, EINVAL, true},
        {root / "to file", true, true, 0, false},
        // A link not followed is no file of its own.
        {root / "to file", false, false, 0, true},
        {"/dev/zero", false, false, EINVAL, true},
        {"/proc/self/status", false, false, 0, true},
        {root / "missing", false, false, ENOENT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.string() + (c.followLink ? " (followed)" : ""));
        auto looked = std::async(std::launch::async, [&] {
            const platform::SendableCheck check = platform::checkSendable(c.path, c.followLink);
            const int fd = platform::openRegularFile(c.path);
            const int error = fd < 0 ? errno : 0;
            if (fd >= 0) {
                ::close(fd);
            }
            return std::make_pair(check, error);
        });
        if (looked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // A writer releases whoever waits in the FIFO's open, so the test ends.
            const int writer = ::open((root / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
            looked.wait();
            ADD_FAILURE() << "waited on the file";
            continue;
        }
        const auto [check, error] = looked.get();
        EXPECT_EQ(check.facts.has_value(), c.sendable) << check.refusal;
        EXPECT_EQ(!c.sendable && check.error == 0, c.refusedForWhatItIs) << check.refusal;
        EXPECT_EQ(error, c.readable);
    }
    // The facts are those of what the link leads to.
    const platform::SendableCheck followed = platform::checkSendable(root / "to file", true);
    ASSERT_TRUE(followed.facts);
    EXPECT_EQ(followed.facts->size, 5u);
}

} // namespace
