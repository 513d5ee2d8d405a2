#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/multitask/job_pool.h"
#include "peer_files_fixture.h"
#include "platform/clipboard/peer_files/peer_files_mount.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

using quillon::test::pattern;
using quillon::test::peerEntry;
using quillon::test::readAt;

// The peer: serves the files' bytes, records every range asked for, and can stall.
class FakeReader : public platform::PeerFileRangeReader {
public:
    struct Call {
        int64_t index;
        uint64_t offset;
        uint32_t size;
        bool operator==(const Call &o) const { return index == o.index && offset == o.offset && size == o.size; }
    };
    int readRange(int64_t index, uint64_t offset, uint32_t size, std::string &out,
                  const MultiTask::CancelToken &cancel) override {
        // A stalled read waits until the offer is revoked, or the stall ends.
        // The token is never asked under mutex_: its wake-up takes mutex_.
        bool cancelled = false;
        auto wake = cancel.onCancel([this, &cancelled] {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back({index, offset, size});
        ++inFlight_;
        mostInFlight_ = std::max(mostInFlight_, inFlight_);
        changed_.notify_all();
        if (stall_ || stalledFiles_.count(index)) {
            changed_.wait(lock,
                          [&] { return (cancelled && !ignoreCancel_) || (!stall_ && !stalledFiles_.count(index)); });
            --inFlight_;
            changed_.notify_all();
            if (cancelled) {
                return -EIO;
            }
            out = files[index].substr(offset, size);
            return 0;
        }
        // A while on the way, as the peer's answer takes, cut short once
        // another read is on the way too: reads that do not wait for each
        // other meet here, however slowly their threads start.
        changed_.wait_for(lock, std::chrono::microseconds(delayUs_), [&] { return inFlight_ > 1; });
        --inFlight_;
        out = files[index].substr(offset, size);
        return 0;
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void stall(bool on = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = on;
        changed_.notify_all();
    }
    // A reader stuck in a wait of its own: only the end of the stall ends it.
    void ignoreCancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        ignoreCancel_ = true;
    }
    int inFlight() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inFlight_;
    }
    // Reads of this file wait until the offer is revoked.
    void stallFile(int64_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        stalledFiles_.insert(index);
    }
    void delayEachRead(int microseconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        delayUs_ = microseconds;
    }
    size_t callsFor(int64_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call &c) { return c.index == index; }));
    }
    int mostInFlight() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostInFlight_;
    }
    void resetCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        mostInFlight_ = 0;
    }
    std::map<int64_t, std::string> files;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool stall_ = false;
    bool ignoreCancel_ = false;
    std::set<int64_t> stalledFiles_;
    int delayUs_ = 0;
    int inFlight_ = 0;
    int mostInFlight_ = 0;
};

class PeerFilesMountTest : public quillon::test::PeerFilesTest {
protected:
    std::unique_ptr<platform::PeerFilesMount> mount(const std::vector<platform::FILEDESCRIPTORW> &list,
                                                    platform::PeerFilesMount::Options options = {}) {
        folder_ = platform::peerFilesInstanceFolder() / "offer-t";
        return mountAt(folder_, list, reader_, std::move(options));
    }
    std::unique_ptr<platform::PeerFilesMount> mountAt(const fs::path &folder,
                                                      const std::vector<platform::FILEDESCRIPTORW> &list,
                                                      std::shared_ptr<platform::PeerFileRangeReader> reader,
                                                      platform::PeerFilesMount::Options options = {}) {
        fs::create_directories(folder);
        std::string reason;
        auto m = platform::PeerFilesMount::mount(folder, std::make_shared<platform::PeerFileTree>(list),
                                                 std::move(reader), pool_, std::move(options), &reason);
        EXPECT_TRUE(m) << reason;
        return m;
    }
    // The owner's pool: declared first, it outlives every mount of the test.
    MultiTask::JobPool pool_{"peer files test", 32};
    std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
    fs::path folder_;
};

// What of the mounts is left in this process: receiver threads and FUSE sessions.
size_t receiverThreads() {
    size_t n = 0;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "peer-files-fuse" ? 1 : 0;
    }
    return n;
}
size_t fuseDescriptors() {
    size_t n = 0;
    for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += fs::read_symlink(fd.path(), ec) == "/dev/fuse" ? 1 : 0;
    }
    return n;
}

std::set<std::string> listing(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().u8string());
    }
    return names;
}

TEST_F(PeerFilesMountTest, ServesTheTreeAndReadsExactlyTheRangesProgramsRead) {
    const std::string big = pattern(3u << 20, 7);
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
    EXPECT_EQ(listing(folder_), (std::set<std::string>{"docs", "big.bin", "\xE4\xB8\xAD\xE6\x96\x87.bin"}));
    EXPECT_EQ(listing(folder_ / "docs"), (std::set<std::string>{"a b.txt", "empty", "zero"}));
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "docs" / "a b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_TRUE(S_ISDIR((fs::status(folder_ / "docs" / "empty").type() == fs::file_type::directory) ? S_IFDIR : 0));
    EXPECT_EQ(fs::file_size(folder_ / "docs" / "zero"), 0u);
    EXPECT_TRUE(reader_->calls().empty()); // listing moved nothing

    const int fd = ::open((folder_ / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 1000000), 4096);
    EXPECT_EQ(std::string(buffer, 4096), big.substr(1000000, 4096));
    EXPECT_EQ(reader_->calls(), (std::vector<FakeReader::Call>{{5, 1000000, 4096}}));
    // A read across the end asks only for what the file holds.
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, static_cast<off_t>(big.size() - 100)), 100);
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
    auto m = platform::PeerFilesMount::mount(folder_, tree, reader_, pool_, {}, &reason);
    ASSERT_TRUE(m) << reason;
    EXPECT_EQ(listing(folder_), (std::set<std::string>{"fine.txt"}));
    EXPECT_EQ(listing(instance), (std::set<std::string>{"offer-h"}));
    EXPECT_FALSE(fs::exists(instance / "x"));
    EXPECT_FALSE(fs::exists(folder_ / ".." / "x"));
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
    const int held = ::open((folder_ / "a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    reader_->stall();
    auto waiting = std::async(std::launch::async, [&] {
        char buffer[4096];
        const int fd = ::open((folder_ / "b").c_str(), O_RDONLY);
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
        const int error = errno;
        ::close(fd);
        return got < 0 ? error : 0;
    });
    ASSERT_TRUE(eventually([&] { return !reader_->calls().empty(); }));
    m->revoke();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), EIO);
    char buffer[16];
    EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(folder_) && !fs::exists(folder_); }));
    // The object goes while a program still holds a file: its reads keep
    // failing (the session is gone: ENOTCONN), nothing of the mount stays.
    m.reset(); // returns: nothing waits on the open file
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), -1);
        EXPECT_TRUE(errno == EIO || errno == ENOTCONN) << std::strerror(errno);
    }
    ::close(held);
    // This instance's folder went with its last offer.
    EXPECT_FALSE(fs::exists(folder_.parent_path()));
}

// What one program reads while another program's read of a second file waits
// on a peer that does not answer for it: the tree lists, the second file
// reads whole, and the stalled read fails once the offer goes. Several
// rounds, each with one more stalled read held.
TEST_F(PeerFilesMountTest, AStalledReadOfOneFileHoldsUpNeitherListingsNorReadsOfOthers) {
    const std::string other = pattern(3u << 20, 9);
    reader_->files[1] = other;
    reader_->stallFile(0);
    // Declared before the mount: should a check fail, the mount goes first,
    // which ends every read these programs still wait on.
    std::vector<std::future<int>> stalled;
    std::vector<std::future<std::string>> others;
    auto m = mount({peerEntry(u"stalled.bin", false, 1 << 20), peerEntry(u"other.bin", false, other.size())});
    ASSERT_TRUE(m);
    for (int round = 0; round < 6; ++round) {
        const size_t before = reader_->callsFor(0);
        stalled.push_back(std::async(std::launch::async, [&] {
            char buffer[4096];
            const int fd = ::open((folder_ / "stalled.bin").c_str(), O_RDONLY);
            const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
            const int error = errno;
            ::close(fd);
            return got < 0 ? error : 0;
        }));
        ASSERT_TRUE(eventually([&] { return reader_->callsFor(0) > before; })) << round;
        others.push_back(std::async(std::launch::async, [&] {
            std::string names;
            for (const auto &name : listing(folder_)) {
                names += name + " ";
            }
            return names;
        }));
        ASSERT_EQ(others.back().wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
        EXPECT_EQ(others.back().get(), "other.bin stalled.bin ") << round;
        others.push_back(std::async(std::launch::async, [&] {
            std::ifstream in(folder_ / "other.bin", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }));
        ASSERT_EQ(others.back().wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
        EXPECT_TRUE(others.back().get() == other) << round;
        for (auto &waiting : stalled) {
            EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << round;
        }
    }
    m->revoke();
    for (auto &waiting : stalled) {
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), EIO);
    }
}

// A program that reads a file on, read after read, in steps of any size: the
// bytes are the file's, across the ranges' edges and the end, and the ranges
// ahead of it are fetched several at once, each once.
TEST_F(PeerFilesMountTest, ReadsThatFollowEachOtherGetTheRangesAheadFetchedSideBySide) {
    const uint64_t size = (3u << 20) + 12345;
    const std::string bytes = pattern(size, 3);
    reader_->files[0] = bytes;
    reader_->delayEachRead(200000);
    auto m = mount({peerEntry(u"f.bin", false, size)});
    ASSERT_TRUE(m);
    for (const size_t step : {size_t(4096), size_t(100000), size_t(1) << 20, (size_t(1) << 20) + 1}) {
        reader_->resetCalls();
        const int fd = ::open((folder_ / "f.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string copy;
        std::string buffer(step, '\0');
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), step);
            ASSERT_GE(got, 0) << step;
            if (got == 0) {
                break;
            }
            copy.append(buffer.data(), static_cast<size_t>(got));
        }
        ::close(fd);
        EXPECT_TRUE(copy == bytes) << step << ": " << copy.size() << " bytes";
        const auto calls = reader_->calls();
        uint64_t fetched = 0;
        std::set<uint64_t> offsets;
        for (const auto &call : calls) {
            fetched += call.size;
            offsets.insert(call.offset);
            EXPECT_LE(call.size, platform::PeerFilesMount::kRangeSize) << step;
        }
        EXPECT_EQ(offsets.size(), calls.size()) << step << ": a range fetched twice";
        EXPECT_EQ(fetched, size) << step;
        EXPECT_GT(reader_->mostInFlight(), 1) << step;
    }
}

// Reads of one offer whose peer no longer answers, more of them than the pool
// has threads: revoking the offer answers every one at once, and a second
// offer's reads then run at once on the same pool, whether the stalled reader
// hears the cancel or stays stuck in a wait of its own.
TEST_F(PeerFilesMountTest, StalledReadsOfARevokedOfferHoldUpNoReadOfTheNextOne) {
    struct Case {
        const char *what;
        bool readerHearsCancel;
    };
    for (const Case &c : {Case{"the reader wakes on cancel", true}, Case{"the reader stays stuck", false}}) {
        SCOPED_TRACE(c.what);
        const std::string bytes = pattern(8u << 20, 11);
        reader_ = std::make_shared<FakeReader>();
        reader_->files[0] = bytes;
        reader_->stall();
        if (!c.readerHearsCancel) {
            reader_->ignoreCancel();
        }
        auto next = std::make_shared<FakeReader>();
        next->files[0] = bytes;
        const size_t stalledReads = pool_.maxThreads() + 8;
        std::vector<std::future<int>> stalled;
        {
            auto a = mount({peerEntry(u"a.bin", false, bytes.size())});
            ASSERT_TRUE(a);
            // Programs that opened the file before the offer went.
            std::vector<int> fds;
            for (size_t i = 0; i < stalledReads; ++i) {
                fds.push_back(::open((folder_ / "a.bin").c_str(), O_RDONLY));
                ASSERT_GE(fds.back(), 0);
            }
            for (size_t i = 0; i < stalledReads; ++i) {
                stalled.push_back(std::async(std::launch::async, [fd = fds[i], i] {
                    char buffer[4096];
                    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(i * 65536));
                    return got < 0 ? errno : 0;
                }));
            }
            ASSERT_TRUE(eventually([&] { return reader_->inFlight() >= 1; }));
            // Each offer takes a part of the pool only.
            EXPECT_LE(reader_->inFlight(), static_cast<int>(platform::PeerFilesMount::kReadsPerOffer));
            const auto revoked = std::chrono::steady_clock::now();
            a->revoke();
            for (auto &read : stalled) {
                ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
                EXPECT_EQ(read.get(), EIO);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - revoked, std::chrono::seconds(5));
            stalled.clear();
            for (const int fd : fds) {
                ::close(fd);
            }

            auto b = mountAt(platform::peerFilesInstanceFolder() / "offer-next",
                             {peerEntry(u"b.bin", false, bytes.size())}, next);
            ASSERT_TRUE(b);
            std::vector<std::future<std::string>> reads;
            for (size_t i = 0; i < 16; ++i) {
                reads.push_back(std::async(std::launch::async, [i] {
                    std::string got;
                    readAt(platform::peerFilesInstanceFolder() / "offer-next" / "b.bin", i * 65536, 4096, &got);
                    return got;
                }));
            }
            for (size_t i = 0; i < reads.size(); ++i) {
                ASSERT_EQ(reads[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
                EXPECT_TRUE(reads[i].get() == bytes.substr(i * 65536, 4096)) << i;
            }
            // The stuck reads end when the peer answers after all; the
            // offer's end waits for them.
            reader_->stall(false);
        }
        // The revoked offer's reads that had not started never reached the reader.
        EXPECT_LE(reader_->calls().size(), platform::PeerFilesMount::kReadsPerOffer);
    }
}

// A read the reader does not answer within the time-out fails with EIO, and
// a read still queued by then is never asked of the reader: when the peer
// answers again, only what a program still waits for is fetched.
TEST_F(PeerFilesMountTest, AReadUnansweredAtTheTimeOutFailsAndIsNotAskedLater) {
    const std::string bytes = pattern(4u << 20, 12);
    reader_->files[0] = bytes;
    reader_->stall();
    platform::PeerFilesMount::Options options;
    options.timeout = std::chrono::milliseconds(200);
    auto m = mount({peerEntry(u"a.bin", false, bytes.size())}, options);
    ASSERT_TRUE(m);
    std::vector<std::future<int>> reads;
    for (size_t i = 0; i < 24; ++i) {
        reads.push_back(
            std::async(std::launch::async, [this, i] { return readAt(folder_ / "a.bin", i * 65536, 4096); }));
    }
    for (auto &read : reads) {
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(read.get(), EIO);
    }
    const size_t asked = reader_->calls().size();
    EXPECT_LE(asked, platform::PeerFilesMount::kReadsPerOffer);
    reader_->stall(false);
    // Each try is one fetch (a loaded machine may let the time-out pass).
    std::string got;
    size_t tries = 0;
    while (tries < 5 && got.empty()) {
        ++tries;
        readAt(folder_ / "a.bin", 3u << 20, 4096, &got);
    }
    EXPECT_TRUE(got == bytes.substr(3u << 20, 4096));
    EXPECT_EQ(reader_->calls().size(), asked + tries);
}

// The mount cannot be detached (the unmount step fails): destroying it still
// ends its thread and frees its session, and a file a program holds fails.
TEST_F(PeerFilesMountTest, AMountThatCannotBeDetachedLeavesNoThreadNorSessionBehind) {
    reader_->files[0] = "abc";
    const size_t threadsBefore = receiverThreads();
    const size_t sessionsBefore = fuseDescriptors();
    platform::PeerFilesMount::Options options;
    auto unmounts = std::make_shared<std::atomic<int>>(0);
    options.unmount = [unmounts](const fs::path &, std::string *reason) {
        ++*unmounts;
        *reason = "refused by the test";
        return false;
    };
    auto m = mount({peerEntry(u"a", false, 3)}, options);
    ASSERT_TRUE(m);
    EXPECT_EQ(receiverThreads(), threadsBefore + 1);
    EXPECT_EQ(fuseDescriptors(), sessionsBefore + 1);
    const int held = ::open((folder_ / "a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    m->revoke();
    ASSERT_TRUE(eventually([&] { return *unmounts >= 1; }));
    m.reset();
    EXPECT_EQ(receiverThreads(), threadsBefore);
    EXPECT_EQ(fuseDescriptors(), sessionsBefore);
    char buffer[4];
    EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), -1);
    ::close(held);
    // What the failed step left: a mount of no session, detached by hand.
    std::string reason;
    EXPECT_TRUE(platform::isMountPoint(folder_));
    EXPECT_TRUE(platform::detachMount(folder_, &reason)) << reason;
}

TEST_F(PeerFilesMountTest, AMountLeftByACrashIsCleanedAtTheNextStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting by hand needs root";
    }
    const fs::path base = platform::peerFilesBaseFolder();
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
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(result, 1);
    const fs::path left = base / std::to_string(child) / "offer-1";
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

// Why FUSE cannot be used, a line that names what is missing: the device,
// the permission to open it (fusermount3 opens it as the user too), the
// helper's setuid bit, or fusermount3 itself.
TEST(PeerFilesAvailability, SaysWhatIsMissing) {
    const fs::path root = quillon::test::currentSysroot();
    // Root's own device, mode 0600, as another user sees it; or, run as a
    // user, one this user may not open either.
    const fs::path closed = root / "fuse-closed";
    std::ofstream(closed).put('x');
    fs::permissions(closed, ::geteuid() == 0 ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
    // A fusermount3 without the setuid bit, where another user sees it.
    const fs::path plainBin = fs::temp_directory_path() / ("quillon-plain-bin-" + std::to_string(::getpid()));
    fs::create_directories(plainBin);
    std::ofstream(plainBin / "fusermount3") << "#!/bin/sh\nexit 1\n";
    fs::permissions(plainBin / "fusermount3", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string path = std::getenv("PATH");
    struct Case {
        fs::path device;
        bool asAnotherUser;
        std::string searchPath;
        std::string says;
    } cases[] = {
        {"/nonexistent/fuse", false, path, "/nonexistent/fuse is missing (No such file or directory): the kernel"},
        {closed, true, path, "fuse-closed is there but this user may not open it (Permission denied): the permission"},
        {"/dev/null", true, plainBin.string(),
         (plainBin / "fusermount3").string() + " is not setuid root: the permission to mount with FUSE"},
        {closed, false, "/nonexistent", "fusermount3 is not installed"},
    };
    for (const auto &c : cases) {
        std::optional<std::string> reason;
        const quillon::test::FuseHelperSearchedIn searched(c.searchPath);
        std::thread([&] {
            // Only this thread leaves root (the raw call is per thread), so the
            // file's mode is what decides.
            if (c.asAnotherUser && ::geteuid() == 0) {
                ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
            }
            reason = platform::fuseUnavailableReason(c.device);
        }).join();
        EXPECT_TRUE(reason && reason->find(c.says) != std::string::npos) << c.device << ": " << reason.value_or("-");
    }
    fs::remove_all(plainBin);
}

} // namespace
