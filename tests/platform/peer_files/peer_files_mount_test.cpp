/*
 * Mounts lists of file descriptors through FUSE and then uses plain system calls on the mounted
 * folder, so a read travels from the test through the kernel and the mount to a fake peer. The
 * peer is asked by index, which is the position of a file in the descriptor list. It logs the
 * ranges and can hold a read until it is cancelled, which lets the tests compare exact requests
 * and catch a read in flight. The later tests cover revoking a mount, clearing one left by a dead
 * process, and the reasons given when FUSE cannot be used.
 */
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peer_files_fixture.h"
#include "platform/peer_files/peer_files_mount.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

using quillon::test::pattern;
using quillon::test::peerEntry;

// The peer: serves the files' bytes, records every range asked for, and can stall.
class FakeReader : public platform::PeerFileRangeReader {
public:
    struct Call {
        int64_t index;
        uint64_t offset;
        uint32_t size;
        bool operator==(const Call &o) const { return index == o.index && offset == o.offset && size == o.size; }
    };
    // Logs the call before it can block, so a test can see a read that is still held. Waiting on
    // the condition variable releases the mutex, which lets calls() and cancel() in meanwhile. The
    // wait checks cancelled_ alone, so the wake-up sent by another call does not end it.
    int readRange(int64_t index, uint64_t offset, uint32_t size, std::string &out) override {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back({index, offset, size});
        changed_.notify_all();
        if (stall_) {
            changed_.wait(lock, [&] { return cancelled_; });
            return -EIO;
        }
        // substr shortens a range that runs over the end, but throws if the offset itself lies
        // past it. An index without an entry reads as an empty string.
        out = files[index].substr(offset, size);
        return 0;
    }
    // The flag is never cleared: a stalled read that arrives after the cancel fails with -EIO at
    // once instead of waiting.
    void cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // Returns a copy made under the lock, because the mount may add calls while the test compares.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void stall() {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = true;
    }
    // Keyed by position in the descriptor list, folders counted too. Tests fill it before
    // mounting, since they write to it without taking the mutex.
    std::map<int64_t, std::string> files;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool stall_ = false;
    bool cancelled_ = false;
};

class PeerFilesMountTest : public quillon::test::PeerFilesTest {
protected:
    // The folder has to exist before it can become a mount point. On failure the reason is
    // reported here and the result is null, so callers assert on it before going on.
    std::unique_ptr<platform::PeerFilesMount> mount(const std::vector<platform::FILEDESCRIPTORW> &list) {
        folder_ = platform::peerFilesInstanceFolder() / "offer-t";
        fs::create_directories(folder_);
        std::string reason;
        auto m =
            platform::PeerFilesMount::mount(folder_, std::make_shared<platform::PeerFileTree>(list), reader_, &reason);
        EXPECT_TRUE(m) << reason;
        return m;
    }
    std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
    fs::path folder_;
};

// Gives the direct children only, as UTF-8. A set is used because directory iteration has no fixed
// order.
std::set<std::string> listing(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().u8string());
    }
    return names;
}

TEST_F(PeerFilesMountTest, ServesTheTreeAndReadsExactlyTheRangesProgramsRead) {
    const std::string big = pattern(3u << 20, 7);
    // Index 1 is "a b.txt" because the folder "docs" takes 0; "empty", "zero" and the Chinese name
    // take 2 to 4, which leaves 5 for big.bin.
    reader_->files[1] = "hello";
    reader_->files[5] = big;
    auto m = mount({
        peerEntry(u"docs", true, 0, 1577836800),
        peerEntry(u"docs\\a b.txt", false, 5, 1600000000),
        peerEntry(u"docs\\empty", true, 0),
        peerEntry(u"docs\\zero", false, 0),
        peerEntry(u"\u4E2D\u6587.bin", false, 0),
        peerEntry(u"big.bin", false, big.size()),
    });
    ASSERT_TRUE(m);
    EXPECT_TRUE(platform::isMountPoint(folder_));
    // The escaped bytes are the UTF-8 form of U+4E2D U+6587, given to the tree as UTF-16.
    EXPECT_EQ(listing(folder_), (std::set<std::string>{"docs", "big.bin", "\xE4\xB8\xAD\xE6\x96\x87.bin"}));
    EXPECT_EQ(listing(folder_ / "docs"), (std::set<std::string>{"a b.txt", "empty", "zero"}));
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "docs" / "a b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    // The last argument of peerEntry comes back as the modification time in Unix seconds.
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_TRUE(S_ISDIR((fs::status(folder_ / "docs" / "empty").type() == fs::file_type::directory) ? S_IFDIR : 0));
    EXPECT_EQ(fs::file_size(folder_ / "docs" / "zero"), 0u);
    EXPECT_TRUE(reader_->calls().empty()); // listing moved nothing

    const int fd = ::open((folder_ / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    // Offset 1000000 is 576 bytes into a 4096-byte page (244 * 4096 = 999424). The reader must see
    // exactly this range, so rounding to pages or reading ahead would fail the comparison below.
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 1000000), 4096);
    EXPECT_EQ(std::string(buffer, 4096), big.substr(1000000, 4096));
    EXPECT_EQ(reader_->calls(), (std::vector<FakeReader::Call>{{5, 1000000, 4096}}));
    // A read across the end asks only for what the file holds.
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, static_cast<off_t>(big.size() - 100)), 100);
    // The file has 3145728 bytes, so a 4096-byte read at 3145628 turns into a request for 100.
    EXPECT_EQ(reader_->calls().back(), (FakeReader::Call{5, big.size() - 100, 100}));
    EXPECT_EQ(::write(fd, "x", 1), -1);
    ::close(fd);
    EXPECT_EQ(::open((folder_ / "big.bin").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((folder_ / "new").c_str(), 0700), -1);

    std::ifstream whole(folder_ / "big.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(whole), {}), big);
    std::ifstream small(folder_ / "docs" / "a b.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(small), {}), "hello");
}

TEST_F(PeerFilesMountTest, HostileNamesCreateAndExposeNothingAndAreRefusedWithReasons) {
    // Nine entries, of which the first eight must be refused: parent steps with either slash, a
    // drive, a server path, a device name, a colon, an embedded NUL and a name of 300 characters.
    // The explicit length 4 keeps the NUL inside the string, which would otherwise end at "n".
    auto tree = std::make_shared<platform::PeerFileTree>(std::vector<platform::FILEDESCRIPTORW>{
        peerEntry(u"..\\x", false, 1), peerEntry(u"../x", false, 1), peerEntry(u"C:\\x", false, 1),
        peerEntry(u"\\\\server\\x", false, 1), peerEntry(u"CON", false, 1), peerEntry(u"a:b", false, 1),
        peerEntry(std::u16string(u"n\0ul", 4), false, 1), peerEntry(std::u16string(300, u'z'), false, 1),
        peerEntry(u"fine.txt", false, 1)});
    EXPECT_EQ(tree->refused().size(), 8u);
    const fs::path instance = platform::peerFilesInstanceFolder();
    folder_ = instance / "offer-h";
    fs::create_directories(folder_);
    std::string reason;
    reader_->files[8] = "f";
    // Mounts directly instead of through the fixture's helper, because the helper builds its own
    // tree and this test also inspects the refusals of the one it mounts.
    auto m = platform::PeerFilesMount::mount(folder_, tree, reader_, &reason);
    ASSERT_TRUE(m) << reason;
    EXPECT_EQ(listing(folder_), (std::set<std::string>{"fine.txt"}));
    // An entry that climbed out with ".." would show up here, next to the mount folder.
    EXPECT_EQ(listing(instance), (std::set<std::string>{"offer-h"}));
    EXPECT_FALSE(fs::exists(instance / "x"));
    EXPECT_FALSE(fs::exists(folder_ / ".." / "x"));
    // What a refused name might leave behind if it were shortened instead: the last part of a
    // path, or the text before the NUL.
    for (const char *name : {"x", "CON", "a:b", "n"}) {
        EXPECT_FALSE(fs::exists(folder_ / name)) << name;
    }
    EXPECT_TRUE(reader_->calls().empty());
}

TEST_F(PeerFilesMountTest, RevokingFailsOpenFilesAndWaitingReadsWithEioAndTheMountGoes) {
    reader_->files[0] = pattern(1 << 20, 1);
    reader_->files[1] = pattern(1 << 20, 2);
    auto m = mount({peerEntry(u"a", false, 1 << 20), peerEntry(u"b", false, 1 << 20)});
    ASSERT_TRUE(m);
    // Opened before the stall and left idle, to cover a file that is open but has no read in
    // progress.
    const int held = ::open((folder_ / "a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    reader_->stall();
    // Needs its own thread, as the read blocks until the revoke.
    auto waiting = std::async(std::launch::async, [&] {
        char buffer[4096];
        const int fd = ::open((folder_ / "b").c_str(), O_RDONLY);
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
        // errno belongs to this thread and close may overwrite it, so it is copied first.
        const int error = errno;
        ::close(fd);
        return got < 0 ? error : 0;
    });
    // The revoke must wait until the read has reached the peer; earlier it would not meet a
    // waiting read.
    ASSERT_TRUE(eventually([&] { return !reader_->calls().empty(); }));
    m->revoke();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), EIO);
    char buffer[16];
    EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    // The mount point and its folder must go although "held" is still open. Both are polled for,
    // not expected at once.
    EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(folder_) && !fs::exists(folder_); }));
    ::close(held);
    m.reset(); // returns: nothing waits on the closed files
}

TEST_F(PeerFilesMountTest, AMountLeftByACrashIsCleanedAtTheNextStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting by hand needs root";
    }
    const fs::path base = platform::peerFilesBaseFolder();
    // Carries one byte from the child, telling whether its mount succeeded.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another instance: mounts, then dies without unmounting.
        const std::string folder = (base / std::to_string(::getpid())).string();
        const std::string offer = folder + "/offer-1";
        ::mkdir(folder.c_str(), 0700);
        ::mkdir(offer.c_str(), 0700);
        const int fd = ::open("/dev/fuse", O_RDWR);
        // The mode is octal: 40000 marks the root as a directory.
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        const int rc = ::mount("quillon-peer-files", offer.c_str(), "fuse.quillon", MS_RDONLY, options.c_str());
        const char result = rc == 0 ? 1 : 0;
        [[maybe_unused]] ssize_t put = ::write(ready[1], &result, 1);
        ::_exit(0);
    }
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The child must be reaped before the cleaning, since a zombie still occupies its pid.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(result, 1);
    const fs::path left = base / std::to_string(child) / "offer-1";
    // The mount outlives the process that served it.
    ASSERT_TRUE(platform::isMountPoint(left));

    quillon::test::LogCapture log;
    EXPECT_EQ(platform::cleanStalePeerFileMounts(), 1u);
    EXPECT_FALSE(platform::isMountPoint(left));
    EXPECT_FALSE(fs::exists(base / std::to_string(child)));
    EXPECT_NE(log.text().find("left by a stopped instance"), std::string::npos) << log.text();
    // This instance's own folder stays.
    const fs::path own = platform::peerFilesInstanceFolder();
    EXPECT_EQ(platform::cleanStalePeerFileMounts(), 0u);
    EXPECT_TRUE(fs::exists(own));
}

TEST(PeerFilesAvailability, SaysWhyFilesCannotBeOffered) {
    const auto noDevice = platform::fuseUnavailableReason("/nonexistent/fuse");
    ASSERT_TRUE(noDevice);
    EXPECT_NE(noDevice->find("/nonexistent/fuse cannot be opened"), std::string::npos) << *noDevice;
    if (platform::fuseUnavailableReason()) {
        GTEST_SKIP() << "no FUSE on this host";
    }
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    const auto noHelper = platform::fuseUnavailableReason();
    // Restored before the assertion, so that a failure cannot leave later tests with the broken
    // PATH.
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(noHelper);
    EXPECT_NE(noHelper->find("fusermount3 is not installed"), std::string::npos);
}

} // namespace
