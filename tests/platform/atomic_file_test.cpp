#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "support/temp_sysroot.h"
#include "users_own_group.h"

namespace fs = std::filesystem;
using platform::FileAccess;

namespace {

mode_t permissionBits(const fs::path &file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// A new file is made as any program makes one: 0666 less the umask, so a
// person who asked for private files gets them. A file that is replaced keeps
// its mode. One the program reads back as its own is never writable by group
// or others, and a secret is its owner's alone, whatever either would allow.
TEST(AtomicFile, NewFilesFollowTheUmaskAndSecretsAreTheOwnersAlone) {
    const fs::path dir = quillon::test::makeTempDir("atomic");
    const struct {
        mode_t umask;
        FileAccess access;
        mode_t before; // 0: no file yet
        mode_t expected;
    } cases[] = {
        {022, FileAccess::Ordinary, 0, 0644}, {077, FileAccess::Ordinary, 0, 0600},
        {002, FileAccess::Ordinary, 0, 0664}, {077, FileAccess::Ordinary, 0664, 0664},
        {000, FileAccess::Secret, 0, 0600},   {022, FileAccess::Secret, 0644, 0600},
        {022, FileAccess::Own, 0, 0644},      {002, FileAccess::Own, 0, 0644},
        {000, FileAccess::Own, 0, 0644},      {077, FileAccess::Own, 0, 0600},
        {002, FileAccess::Own, 0666, 0644},   {077, FileAccess::Own, 0640, 0640},
        {0277, FileAccess::Secret, 0, 0600},  {0277, FileAccess::Secret, 0400, 0600},
    };
    int i = 0;
    for (const auto &c : cases) {
        const fs::path file = dir / ("f" + std::to_string(i++));
        if (c.before != 0) {
            std::ofstream(file) << "old";
            ::chmod(file.c_str(), c.before);
        }
        const mode_t old = ::umask(c.umask);
        const int err = platform::writeFileAtomically(file, "new", c.access);
        ::umask(old);
        ASSERT_EQ(err, 0) << file;
        EXPECT_EQ(permissionBits(file), c.expected) << std::oct << "umask " << c.umask << " before " << c.before;
        std::string text;
        EXPECT_TRUE(platform::readWholeFile(file, text));
        EXPECT_EQ(text, "new");
    }
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), i);
}

// What the program acts on as its own (what it starts) is read only from a
// regular file of this user's that nobody else can write.
TEST(AtomicFile, OwnFileIsReadOnlyWhenNobodyElseCouldHaveWrittenIt) {
    const fs::path dir = quillon::test::makeTempDir("own");
    std::ofstream(dir / "target") << "content";
    ::chmod((dir / "target").c_str(), 0644);
    const bool root = ::geteuid() == 0;
    const struct {
        const char *what;
        mode_t mode; // 0: not a plain file of ours, see below
        bool taken;
        const char *reason;
    } cases[] = {
        {"own, readable by others", 0644, true, ""},
        {"own, private", 0600, true, ""},
        {"a group of others can write", 0664, false, "other users can write to it"},
        {"the user's own group can write", 0664, true, ""},
        {"others can write", 0646, false, "other users can write to it"},
        {"a link", 0, false, "it is a symbolic link"},
        {"a FIFO", 0, false, "it is not a regular file"},
        {"missing", 0, false, "cannot open it"},
        {"another user's", 0644, false, "user 65534 owns it"},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string name = c.what;
        const fs::path file = dir / ("f" + std::to_string(i++));
        if (name == "a link") {
            fs::create_symlink(dir / "target", file);
        } else if (name == "a FIFO") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (name != "missing") {
            std::ofstream(file) << "content";
            ::chmod(file.c_str(), c.mode);
        }
        if (name == "another user's" || name == "a group of others can write") {
            if (!root) {
                std::printf("skipped \"%s\": needs root to give a file to another local user\n", c.what);
                continue;
            }
            // nogroup: nobody's primary group, which this user is not in.
            ASSERT_EQ(::chown(file.c_str(), name == "another user's" ? 65534 : static_cast<uid_t>(-1), 65534), 0);
            ::chmod(file.c_str(), c.mode);
        }
        if (name == "the user's own group can write" && !quillon::test::primaryGroupIsTheUsersAlone()) {
            std::printf("skipped \"%s\": the user's primary group is not the user's alone\n", c.what);
            continue;
        }
        std::string out = "stale";
        std::string why;
        EXPECT_EQ(platform::readOwnFile(file, out, &why), c.taken) << c.what;
        EXPECT_EQ(out, c.taken ? "content" : "") << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}
