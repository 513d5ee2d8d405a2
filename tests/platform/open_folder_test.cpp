// Reading a folder tree without leaving it, and files that appear under their
// name only when complete.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_replacement.h"
#include "platform/open_folder.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, so a test can name a deep path in one go. The stream is
// a temporary that closes at the end of the statement, so the bytes are in the file before the
// next line runs. A file already there is overwritten.
void putFile(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string contentOf(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(OpenFolderTest, WalksDownIgnoringCaseAndNeverThroughALink) {
    const fs::path base = quillon::test::makeTempDir("walk");
    putFile(base / "Log/Server/log/s.txt", "s");
    // The link's target holds a "log" folder of its own, so a walk that followed the link would
    // succeed. That makes the ELOOP below proof of a refusal and not of a path that leads nowhere.
    putFile(base / "elsewhere/log/secret", "x");
    fs::create_directory_symlink(base / "elsewhere", base / "Log/linked");

    const platform::OpenFolder found = platform::OpenFolder::open(base, "log/SERVER/Log");
    ASSERT_TRUE(found.valid());
    // None of the three components is asked for in the case it has on disk, and path() must give
    // the spelling on disk, not the one asked for.
    EXPECT_EQ(found.path(), base / "Log/Server/log");
    ASSERT_EQ(found.list(nullptr).size(), 1u);
    EXPECT_EQ(found.list(nullptr)[0].name, "s.txt");

    const platform::OpenFolder linked = platform::OpenFolder::open(base, "log/linked/log");
    EXPECT_FALSE(linked.valid());
    EXPECT_EQ(linked.error(), ELOOP);
    // A name that does not exist gives ENOENT, so a caller can tell a missing folder from a
    // refused link.
    EXPECT_EQ(platform::OpenFolder::open(base, "log/missing").error(), ENOENT);

    // A folder swapped for a link after it was listed is refused the same way.
    const platform::OpenFolder log = platform::OpenFolder::open(base, "Log");
    // `log` was opened before the swap and still refers to the real "Log" folder. The name
    // "Server" inside it now leads to a link, so the check has to be made when the child is
    // opened, not when the parent was.
    fs::rename(base / "Log/Server", base / "moved");
    fs::create_directory_symlink(base / "elsewhere", base / "Log/Server");
    EXPECT_EQ(log.folder("Server").error(), ELOOP);
    // Starts at 0 so that the ELOOP below must have been stored by the call.
    int error = 0;
    EXPECT_EQ(log.openFile("linked", &error), nullptr);
    EXPECT_EQ(error, ELOOP);
}

TEST(OpenFolderTest, AnOpenFileReadsWhatItHeldWhenOpened) {
    const fs::path base = quillon::test::makeTempDir("read");
    putFile(base / "grows.log", "first");
    const platform::OpenFolder folder = platform::OpenFolder::open(base, "");
    int error = -1;
    const std::unique_ptr<platform::OpenFile> file = folder.openFile("grows.log", &error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, 0);
    // The append closes with the statement, so the longer text is in the file before the name is
    // removed. The open file must then stop at the 5 bytes it had when opened, and the removed
    // name must not matter, since an open descriptor keeps the data alive.
    std::ofstream(base / "grows.log", std::ios::app) << " and more";
    fs::remove(base / "grows.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file->stream()), {}), "first");
    // Stopping short of the appended text is the normal end of the file here, not a read failure.
    EXPECT_EQ(file->readError(), 0);
    EXPECT_EQ(folder.openFile("grows.log", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// Asked for its tail, a file gives only its last bytes, and says where they
// start; a file no larger than the tail is given whole.
TEST(OpenFolderTest, AFileReadForItsTailGivesItsLastBytes) {
    const fs::path base = quillon::test::makeTempDir("tail");
    // Each line is 12 bytes with its newline, 24 in all. A tail of 12 therefore starts at 24 - 12
    // = 12, the first byte of the second line.
    putFile(base / "long.log", "oldest line\nnewest line\n");
    const platform::OpenFolder folder = platform::OpenFolder::open(base, "");
    // The three cases are a tail smaller than the file, equal to it and larger than it. The last
    // two must start at 0 and not wrap below it.
    struct Case {
        uint64_t tail;
        std::string text;
        uint64_t start;
    } cases[] = {
        {12, "newest line\n", 12}, {24, "oldest line\nnewest line\n", 0}, {100, "oldest line\nnewest line\n", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        int error = -1;
        const std::unique_ptr<platform::OpenFile> file = folder.openFile("long.log", &error, c.tail);
        ASSERT_NE(file, nullptr);
        // size() is that of the whole file even when the stream holds only its tail.
        EXPECT_EQ(file->size(), 24u);
        EXPECT_EQ(file->start(), c.start);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file->stream()), {}), c.text);
    }
}

// A folder that may be read but not searched (0444), as another user may
// leave one: its listing is read, what it holds cannot be opened. Listing a
// folder again gives the same entries.
TEST(OpenFolderTest, AFolderThatMayBeReadButNotSearchedIsListed) {
    const fs::path base = quillon::test::makeTempDir("unsearchable");
    putFile(base / "readable/a.log", "a");
    putFile(base / "readable/b.log", "b");
    const platform::OpenFolder folder = platform::OpenFolder::open(base, "readable");
    // An open directory has a read position, so a second listing that did not start over would
    // come back empty. The entries are checked by index, so list() must return them in name order,
    // which a file system does not promise by itself.
    for (int round = 0; round < 2; ++round) {
        int error = -1;
        const std::vector<platform::FolderEntry> entries = folder.list(&error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "a.log");
        EXPECT_EQ(entries[1].name, "b.log");
    }
    // Root is needed to give the folder away and to change user below. The listing checks above
    // have already run by the time the test is skipped.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another local user";
    }
    constexpr uid_t kOther = 65534;
    // Lets other users pass through every folder from the test's own up to the sysroot. Without
    // this the child process could fail on a parent folder, and the result would say nothing about
    // the 0444 folder itself. The second condition ends the loop at the root, whose parent is
    // itself.
    for (fs::path up = base;; up = up.parent_path()) {
        fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        if (up == quillon::test::currentSysroot() || up == up.parent_path()) {
            break;
        }
    }
    ASSERT_EQ(::chown((base / "readable").c_str(), kOther, kOther), 0);
    fs::permissions(base / "readable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The block runs in a child process, so giving up root there does not touch the rest of the
    // tests. The group is changed before the user, because a process that is no longer root may
    // not change its group. The exit code names the step that failed: 2 for changing user, 3 for
    // opening the folder, 4 for a listing error, 5 for a wrong count, and 6 if the file opened or
    // was refused with something other than EACCES.
    EXPECT_EXIT(
        {
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
                std::_Exit(2);
            }
            const platform::OpenFolder readable = platform::OpenFolder::open(base, "readable");
            int error = -1;
            const size_t listed = readable.list(&error).size();
            int refused = 0;
            const bool opened = readable.openFile("a.log", &refused) != nullptr;
            std::_Exit(!readable.valid() ? 3 : error != 0 ? 4 : listed != 2 ? 5 : opened || refused != EACCES ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FileReplacementTest, TheNameHoldsTheOldFileOrTheWholeNewOne) {
    const fs::path base = quillon::test::makeTempDir("replace");
    putFile(base / "a.zip", "old");
    const platform::OpenFolder folder = platform::OpenFolder::open(base, "");
    {
        // Goes out of scope without commit(), which must leave the old file in place and no
        // temporary file behind. The count of 1 after the block checks the latter.
        platform::FileReplacement dropped(folder, "a.zip");
        ASSERT_TRUE(dropped.valid());
        dropped.stream() << "half of the new one";
        EXPECT_EQ(contentOf(base / "a.zip"), "old");
    }
    EXPECT_EQ(contentOf(base / "a.zip"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);

    platform::FileReplacement replacement(folder, "a.zip");
    replacement.stream() << "new";
    ASSERT_EQ(replacement.commit(), 0);
    EXPECT_EQ(contentOf(base / "a.zip"), "new");
    // The new file is readable and writable by its owner and by nobody else, compared over all
    // mode bits.
    EXPECT_EQ(fs::status(base / "a.zip").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // `replacement` is still alive here, so the temporary name must be gone through commit() and
    // not through the destructor.
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);
}

// The temporary files of writers that died go; one a living writer holds, a
// replacement under way, and other names stay.
TEST(FileReplacementTest, LeftoversOfDeadWritersGoAndLiveOnesStay) {
    const fs::path base = quillon::test::makeTempDir("leftovers");
    const platform::OpenFolder folder = platform::OpenFolder::open(base, "");
    // The form that is swept: a dot, the final name, 16 lower case hex digits and ".part".
    const std::vector<std::string> dead{".a.zip.0123456789abcdef.part", ".log.zip.fedcba9876543210.part"};
    // Each of these misses one condition: the first has the right form but is locked, then come a
    // final name the filter turns down, too few digits, upper case digits, and a plain file name.
    const std::vector<std::string> kept{".a.zip.00000000000000aa.part", // held by a living writer
                                        ".notes.txt.0123456789abcdef.part", ".a.zip.0123.part",
                                        ".a.zip.0123456789ABCDEF.part", "a.zip"};
    for (const std::string &name : dead) {
        putFile(base / name, "part");
    }
    for (const std::string &name : kept) {
        putFile(base / name, "kept");
    }
    const int held = ::open((base / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it also conflicts with a second open
    // of the same file from this very process. That lets the test play the living writer itself.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    platform::FileReplacement underWay(folder, "b.zip");
    ASSERT_TRUE(underWay.valid());
    underWay.stream() << "written meanwhile";

    // The filter is given the final name, "a.zip" for ".a.zip.0123456789abcdef.part". The
    // extension of the whole temporary name would be ".part" and nothing would match.
    const auto isZip = [](const std::string &name) { return fs::path(name).extension() == ".zip"; };
    EXPECT_EQ(platform::FileReplacement::removeLeftovers(folder, isZip), 2);
    ::close(held);
    for (const std::string &name : dead) {
        EXPECT_FALSE(fs::exists(base / name)) << name;
    }
    for (const std::string &name : kept) {
        EXPECT_EQ(contentOf(base / name), "kept") << name;
    }
    // Succeeds only if the sweep left this writer's temporary file alone, although its final name
    // passes the filter too.
    ASSERT_EQ(underWay.commit(), 0);
    EXPECT_EQ(contentOf(base / "b.zip"), "written meanwhile");
}
