#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <QObject>
#include <QThread>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/multitask/job_pool.h"
#include "base/tsan_annotations.h"
#include "fake_file_object.h"
#include "peer_files_fixture.h"
#include "platform/clipboard/peer_files/data_object_files.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/clipboard/peer_files/peer_file_offer.h"
#include "platform/clipboard/peer_files/peer_file_offers.h"
#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
using quillon::test::pattern;
using quillon::test::peerEntry;
using quillon::test::readAt;

namespace {

constexpr platform::FileGroupFormats kFormats{0xC101, 0xC102};
using quillon::test::FakeFiles;
using quillon::test::Seen;

// The data object's owner: a thread of its own running Qt events, as the
// engine thread does.
class OwnerThread {
public:
    OwnerThread() {
        thread_.start();
        context_.moveToThread(&thread_);
        quillon::test::callOn(&context_, [this] {
            post_ = platform::postToCurrentThread();
            id_ = std::this_thread::get_id();
        });
    }
    ~OwnerThread() {
        post_ = {};
        thread_.quit();
        thread_.wait();
    }
    const platform::OwnerThreadPost &post() const { return post_; }
    // Runs fn there: waiting for it, or not.
    void run(const std::function<void()> &fn) { quillon::test::callOn(&context_, fn); }
    void queue(const std::function<void()> &fn) {
        QMetaObject::invokeMethod(&context_, base::tsanHandOff(fn), Qt::QueuedConnection);
    }
    std::thread::id id() const { return id_; }

private:
    QThread thread_;
    QObject context_;
    platform::OwnerThreadPost post_;
    std::thread::id id_;
};

std::string fileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DataObjectFilesTest : public quillon::test::PeerFilesTest {
protected:
    std::unique_ptr<platform::DataObjectFiles> mount(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                     size_t ownedPart = 0, uint64_t ownedFailAt = UINT64_MAX,
                                                     bool agile = false, std::shared_ptr<Seen> seen = nullptr) {
        auto *fake = new FakeFiles(list_, contents_, seen ? seen : seen_, kFormats);
        fake->ownedPart = ownedPart;
        fake->ownedFailAt = ownedFailAt;
        fake->agile = agile;
        auto object = platform::ComPtr<platform::IDataObject>::adopt(fake);
        std::string reason;
        auto files =
            platform::DataObjectFiles::mount(object, kFormats, owner_.post(), timeout, pool_, nullptr, &reason);
        reason_ = reason;
        return files;
    }
    // The owner's pool, as the desktop's peer-files owner has it: declared
    // first, it outlives every offer of the test.
    MultiTask::JobPool pool_{"peer files test", 32};
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::vector<platform::FILEDESCRIPTORW> list_;
    std::map<int32_t, std::string> contents_;
    OwnerThread owner_;
    std::string reason_;
};

TEST_F(DataObjectFilesTest, ATreeCopiedOutOfTheMountIsTheSameBytesReadOnTheOwnersThread) {
    const std::string big = pattern(5u << 20, 3);
    list_ = {peerEntry(u"\u6587\u4EF6 docs", true, 0),
             peerEntry(u"\u6587\u4EF6 docs\\a b.txt", false, 11),
             peerEntry(u"\u6587\u4EF6 docs\\empty dir", true, 0),
             peerEntry(u"\u6587\u4EF6 docs\\zero", false, 0),
             peerEntry(u"big.bin", false, big.size()),
             peerEntry(u"..\\escape", false, 3),
             peerEntry(u"CON", false, 3)};
    contents_ = {{1, "hello world"}, {3, ""}, {4, big}, {5, "bad"}, {6, "bad"}};
    quillon::test::LogCapture log;
    auto files = mount();
    ASSERT_TRUE(files) << reason_;
    EXPECT_NE(log.text().find("entry 5 refused: a \".\" or \"..\" component"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("entry 6 refused: a reserved device name"), std::string::npos);
    std::vector<fs::path> top = files->topLevelPaths();
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top,
              (std::vector<fs::path>{files->folder() / "big.bin", files->folder() / "\xE6\x96\x87\xE4\xBB\xB6 docs"}));
    EXPECT_EQ(seen_->streamsAsked, 0); // the list only: nothing of a file moved yet

    // The first 4 KiB of the big file: one range, exactly that one.
    const int fd = ::open((files->folder() / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    ASSERT_EQ(::read(fd, head, sizeof head), 4096);
    ::close(fd);
    EXPECT_EQ(std::string(head, sizeof head), big.substr(0, 4096));
    {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        EXPECT_EQ(seen_->reads, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 4096}}));
    }

    const fs::path copy = quillon::test::currentSysroot() / "copy";
    const std::string command = "cp -r '" + files->folder().string() + "' '" + copy.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fileBytes(copy / "big.bin"), big);
    EXPECT_EQ(fileBytes(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "a b.txt"), "hello world");
    EXPECT_TRUE(fs::is_directory(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "empty dir"));
    EXPECT_EQ(fs::file_size(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "zero"), 0u);
    EXPECT_FALSE(fs::exists(copy / "CON"));
    {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        EXPECT_EQ(seen_->threads, (std::set<std::thread::id>{owner_.id()}));
    }
    const fs::path folder = files->folder();
    files.reset(); // the offer replaced: the mount goes
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

// Streams that hand over their own buffers: the answer is the reply as it
// is, short answers are put together, and a failure midway is an error, not a
// short file.
TEST_F(DataObjectFilesTest, BuffersHandedOverByTheStreamMakeTheSameBytesAndFailuresStayErrors) {
    const std::string big = pattern((3u << 20) + 12345, 5);
    list_ = {peerEntry(u"big.bin", false, big.size())};
    contents_ = {{0, big}};
    struct Case {
        size_t part;
        uint64_t failAt;
        bool copied;
    };
    for (const Case &c : {Case{SIZE_MAX, UINT64_MAX, true}, Case{100000, UINT64_MAX, true},
                          Case{4097, UINT64_MAX, true}, Case{100000, 1u << 20, false}}) {
        SCOPED_TRACE("part " + std::to_string(c.part) + ", failing at " + std::to_string(c.failAt));
        auto files = mount(std::chrono::seconds(10), c.part, c.failAt);
        ASSERT_TRUE(files) << reason_;
        std::ifstream in(files->folder() / "big.bin", std::ios::binary);
        std::string got(big.size(), '\0');
        in.read(&got[0], static_cast<std::streamsize>(got.size()));
        if (c.copied) {
            ASSERT_EQ(static_cast<size_t>(in.gcount()), big.size());
            EXPECT_TRUE(got == big);
        } else {
            EXPECT_FALSE(in);
            EXPECT_LE(static_cast<uint64_t>(in.gcount()), c.failAt);
            EXPECT_TRUE(got.compare(0, static_cast<size_t>(in.gcount()), big, 0, static_cast<size_t>(in.gcount())) ==
                        0);
        }
    }
}

TEST_F(DataObjectFilesTest, AStalledPeerGivesEioWithinTheTimeOutAndNothingHangs) {
    list_ = {peerEntry(u"slow.bin", false, 1 << 20)};
    contents_ = {{0, pattern(1 << 20, 9)}};
    auto files = mount(std::chrono::milliseconds(300));
    ASSERT_TRUE(files) << reason_;
    seen_->setStalled(true);
    const auto started = std::chrono::steady_clock::now();
    auto copy = std::async(std::launch::async, [&] {
        const std::string command = "cp '" + (files->folder() / "slow.bin").string() + "' '" +
                                    (quillon::test::currentSysroot() / "slow.bin").string() + "' 2>/dev/null";
        return std::system(command.c_str());
    });
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(copy.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const fs::path folder = files->folder();
    files.reset();
    EXPECT_FALSE(platform::isMountPoint(folder));
    seen_->setStalled(false); // lets the owner's thread go
}

// More reads of one offer than the pool has threads wait on a peer that no
// longer answers them, and time out; the offer is revoked. A second offer's
// reads on the same pool then run at once, and the first offer's reads that
// timed out before they started never reach its peer. The second offer's
// reads come together: the first one asks the owner's thread for the stream,
// and the others read through its clones without a turn on that thread each,
// which a loaded machine would make them wait out their time-out for.
TEST_F(DataObjectFilesTest, StalledReadsOfARevokedOfferHoldUpNoReadOfTheNextOne) {
    const std::string bytes = pattern(4u << 20, 21);
    list_ = {peerEntry(u"a.bin", false, bytes.size())};
    contents_ = {{0, bytes}};
    auto stalled = mount(std::chrono::seconds(1), 0, UINT64_MAX, true);
    ASSERT_TRUE(stalled) << reason_;
    // Whichever way the test ends, the stuck reads end before the offers go
    // (they wait for them): a failed assertion fails, it does not hang.
    struct Unstall {
        Seen &seen;
        ~Unstall() { seen.setStalled(false); }
    } unstall{*seen_};
    const fs::path stalledFile = stalled->folder() / "a.bin";
    // The stream is had (on the owner's thread) before the peer goes silent
    // (tried again should a loaded machine let the time-out pass).
    size_t tries = 0;
    for (std::string first; tries < 5 && first.empty();) {
        ++tries;
        readAt(stalledFile, 0, 4096, &first);
    }
    seen_->setStalled(true);
    std::vector<std::future<int>> waiting;
    for (size_t i = 1; i <= pool_.maxThreads() + 16; ++i) {
        waiting.push_back(
            std::async(std::launch::async, [&stalledFile, i] { return readAt(stalledFile, i * 65536, 4096); }));
    }
    for (auto &read : waiting) {
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(read.get(), EIO);
    }
    stalled->revoke();

    auto healthySeen = std::make_shared<Seen>();
    auto healthy = mount(std::chrono::seconds(5), 0, UINT64_MAX, true, healthySeen);
    ASSERT_TRUE(healthy) << reason_;
    std::vector<std::future<std::string>> reads;
    for (size_t i = 0; i < 16; ++i) {
        reads.push_back(std::async(std::launch::async, [file = healthy->folder() / "a.bin", i] {
            std::string got;
            readAt(file, i * 65536, 65536, &got);
            return got;
        }));
    }
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_TRUE(reads[i].get() == bytes.substr(i * 65536, 65536)) << i;
    }
    EXPECT_EQ(healthySeen->streamsAsked, 1) << "the reads that came together asked the peer for the stream once";

    seen_->setStalled(false);
    healthy.reset();
    stalled.reset();
    std::lock_guard<std::mutex> lock(seen_->mutex);
    // The first read, and those that had started when the peer went silent.
    EXPECT_LE(seen_->reads.size(), tries + platform::PeerFilesMount::kReadsPerOffer);
}

TEST_F(DataObjectFilesTest, WithoutFuseNothingIsMountedAndTheReasonIsGiven) {
    list_ = {peerEntry(u"a", false, 1)};
    auto files = [&] {
        const quillon::test::FuseHelperSearchedIn nowhere("/nonexistent");
        return mount();
    }();
    EXPECT_FALSE(files);
    EXPECT_NE(reason_.find("fusermount3 is not installed"), std::string::npos) << reason_;
    EXPECT_EQ(seen_->streamsAsked, 0);
}

TEST_F(DataObjectFilesTest, TheOfferNamesItsMountInBothFormsAndGoesWithTheClipboard) {
    list_ = {peerEntry(u"a b.txt", false, 3), peerEntry(u"dir", true, 0), peerEntry(u"dir\\c", false, 1)};
    contents_ = {{0, "abc"}, {2, "c"}};
    auto object = platform::ComPtr<platform::IDataObject>::adopt(new FakeFiles(list_, contents_, seen_, kFormats));
    auto offer =
        std::make_unique<platform::PeerFileOffer>(object, kFormats, owner_.post(), std::chrono::seconds(10), pool_);
    EXPECT_EQ(offer->targets(), (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files"}));
    EXPECT_TRUE(offer->folder().empty()); // nothing asked yet, nothing mounted
    const auto list = offer->render("text/uri-list");
    ASSERT_TRUE(list);
    const fs::path folder = offer->folder();
    const std::string base = "file://" + folder.string();
    EXPECT_EQ(*list, base + "/a%20b.txt\r\n" + base + "/dir\r\n");
    EXPECT_EQ(offer->render("x-special/gnome-copied-files"), "copy\n" + base + "/a%20b.txt\n" + base + "/dir");
    EXPECT_EQ(offer->folder(), folder); // one mount for every ask
    EXPECT_FALSE(offer->render("text/plain"));
    // A program pastes: the uri list's paths are the files.
    const auto pasted = platform::parseUriList(*list);
    ASSERT_EQ(pasted.paths.size(), 2u);
    EXPECT_EQ(fileBytes(fs::path(pasted.paths[0])), "abc");
    EXPECT_EQ(fileBytes(fs::path(pasted.paths[1]) / "c"), "c");
    offer.reset(); // the clipboard replaced
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

// A program asks for the file list while the owner's thread, which the
// descriptor list comes from, is busy; the offer ends meanwhile (the
// clipboard holds another object). The ask is answered at once with nothing,
// neither after the time-out nor with the list of another offer; the next
// offer's ask names its own mount.
TEST_F(DataObjectFilesTest, AFileListAskedOfAnOfferThatEndsIsAnsweredWithNothingAtOnce) {
    list_ = {peerEntry(u"a.txt", false, 3)};
    contents_ = {{0, "abc"}};
    auto offers = std::make_unique<platform::PeerFileOffers>();
    auto first = platform::ComPtr<platform::IDataObject>::adopt(new FakeFiles(list_, contents_, seen_, kFormats));
    auto second = platform::ComPtr<platform::IDataObject>::adopt(new FakeFiles(list_, contents_, seen_, kFormats));
    const auto ask = [&offers] {
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        EXPECT_TRUE(offers->serve(platform::kUriListTarget,
                                  [answer](std::optional<std::string> bytes) { answer->set_value(std::move(bytes)); }));
        return answer->get_future();
    };
    owner_.run([&] { offers->objectSet(first.get(), kFormats, std::chrono::seconds(20)); });

    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    owner_.queue([opened] { opened.wait(); });
    auto asked = ask();
    const auto ended = std::chrono::steady_clock::now();
    offers->clipboardHolds(second.get());
    // Answered by the end itself when the ask was still queued, or by the ask
    // that was already waiting on the owner, woken by the end: either way
    // long before the offer's time-out.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(asked.get());
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(5));
    gate.set_value();

    owner_.run([&] { offers->objectSet(second.get(), kFormats, std::chrono::seconds(20)); });
    auto next = ask();
    ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto list = next.get();
    ASSERT_TRUE(list);
    const auto pasted = platform::parseUriList(*list);
    ASSERT_EQ(pasted.paths.size(), 1u);
    EXPECT_EQ(fileBytes(fs::path(pasted.paths[0])), "abc");
    const fs::path folder = fs::path(pasted.paths[0]).parent_path();
    offers.reset();
    EXPECT_FALSE(platform::isMountPoint(folder));
}

TEST(PeerFileOfferWithoutFuse, OffersNoFileTargetsAndSaysWhyOncePerCause) {
    MultiTask::JobPool pool("peer files test", 2);
    // An offer where FUSE works first, so that what an earlier test said does not count.
    const bool fuseHere = !platform::fuseUnavailableReason();
    if (fuseHere) {
        platform::PeerFileOffer working(nullptr, kFormats, {}, std::chrono::seconds(1), pool);
    }
    quillon::test::LogCapture log;
    std::optional<quillon::test::FuseHelperSearchedIn> nowhere(std::in_place, "/nonexistent");
    platform::startPeerFiles();
    platform::PeerFileOffer offer(nullptr, kFormats, {}, std::chrono::seconds(1), pool);
    platform::PeerFileOffer next(nullptr, kFormats, {}, std::chrono::seconds(1), pool);
    nowhere.reset();
    EXPECT_TRUE(offer.targets().empty());
    EXPECT_TRUE(next.targets().empty());
    EXPECT_FALSE(offer.render("text/uri-list"));
    EXPECT_FALSE(offer.serve("text/uri-list", [](std::optional<std::string>) { ADD_FAILURE() << "answered"; }));
    EXPECT_NE(log.text().find("the peer's files will not be offered to this desktop: fusermount3 is not installed"),
              std::string::npos)
        << log.text();
    if (fuseHere) {
        EXPECT_EQ(log.count("the peer's files are not offered: fusermount3 is not installed"), 1) << log.text();
    }
}

} // namespace
