/*
 * Checks that a peer's data object can be mounted as a folder of ordinary files, and that the
 * clipboard offer built on it names those files. A test fills `list_` and `contents_`, and mount()
 * copies them into a fake object whose calls belong on the owner's thread. Programs such as cp
 * then read the mount, and their reads end as GetData, Seek and Read on the fake, which records
 * them in a shared Seen. An entry's position in `list_` is its key in `contents_`. Dropping the
 * mount or the offer must remove the folder as well.
 */
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

#include "peer_files_fixture.h"
#include "platform/peer_files/data_object_files.h"
#include "platform/peer_files/file_uri_lists.h"
#include "platform/peer_files/peer_file_offer.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
using quillon::test::pattern;
using quillon::test::peerEntry;

namespace {

// The fake object and the code under test are both handed these ids, so no clipboard has to
// register them.
constexpr platform::FileGroupFormats kFormats{0xC101, 0xC102};

// What the fake object saw: every call's thread, and every range read.
struct Seen {
    // Guards `threads` and `reads`, which the owner's thread writes while a test looks at them.
    // The stall has a mutex of its own, so a test can inspect the reads while one of them is
    // blocked.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    std::atomic<int> streamsAsked{0};
    // A stalled peer: Read blocks until released.
    std::mutex stallMutex;
    std::condition_variable stallCv;
    bool stalled = false;
    // GetData and Seek call this without arguments and leave just their thread. Read passes true
    // and adds its range as well.
    void note(uint64_t offset = 0, uint32_t size = 0, bool read = false) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (read) {
            reads.push_back({offset, size});
        }
    }
    void waitWhileStalled() {
        std::unique_lock<std::mutex> lock(stallMutex);
        // Returns at once when nothing is stalled. The condition is checked again after each
        // wake-up, so a spurious one does not let a read through.
        stallCv.wait(lock, [&] { return !stalled; });
    }
    void setStalled(bool on) {
        std::lock_guard<std::mutex> lock(stallMutex);
        stalled = on;
        stallCv.notify_all();
    }
};

class FakeStream : public platform::ComObject<platform::IStream> {
public:
    FakeStream(std::string bytes, std::shared_ptr<Seen> seen) : bytes_(std::move(bytes)), seen_(std::move(seen)) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::IStream>(this, iid, out, platform::IID_IStream);
    }
    platform::HRESULT Read(void *pv, uint32_t cb, uint32_t *read) override {
        // Noted before the wait, so a read that is stuck already shows up in `reads`.
        seen_->note(position_, cb, true);
        seen_->waitWhileStalled();
        // A read is cut at the end of the bytes. With 11 bytes, position 8 and cb 4096 it copies
        // min(4096, 3) = 3 and moves to 11; the next read copies 0 and returns S_FALSE. `read`
        // must point to a variable, since the count is stored without a check.
        const size_t n = position_ < bytes_.size() ? std::min<size_t>(cb, bytes_.size() - position_) : 0;
        std::memcpy(pv, bytes_.data() + position_, n);
        position_ += n;
        *read = static_cast<uint32_t>(n);
        return n ? platform::S_OK : platform::S_FALSE;
    }
    platform::HRESULT Write(const void *, uint32_t, uint32_t *) override { return platform::E_NOTIMPL; }
    platform::HRESULT Seek(int64_t move, uint32_t origin, uint64_t *) override {
        seen_->note();
        // Takes absolute positions inside the bytes and nothing else. For 11 bytes, 10 is accepted
        // and 11 fails, so an empty stream refuses every seek. A negative move becomes a huge
        // number through the cast and fails as well. The new position is not reported back.
        if (origin != platform::STREAM_SEEK_SET || static_cast<uint64_t>(move) >= bytes_.size()) {
            return platform::E_FAIL;
        }
        position_ = static_cast<uint64_t>(move);
        return platform::S_OK;
    }
    platform::HRESULT SetSize(uint64_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT CopyTo(platform::IStream *, uint64_t, uint64_t *, uint64_t *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT Commit(uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Revert() override { return platform::E_NOTIMPL; }
    platform::HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Stat(platform::STATSTG *, uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT Clone(platform::IStream **) override { return platform::E_NOTIMPL; }

private:
    std::string bytes_;
    std::shared_ptr<Seen> seen_;
    uint64_t position_ = 0;
};

// The peer's offer as a data object: a descriptor list and a stream per item.
class FakeFiles : public platform::ComObject<platform::IDataObject> {
public:
    FakeFiles(std::vector<platform::FILEDESCRIPTORW> list, std::map<int32_t, std::string> contents,
              std::shared_ptr<Seen> seen)
        : list_(std::move(list)), contents_(std::move(contents)), seen_(std::move(seen)) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::IDataObject>(this, iid, out, platform::IID_IDataObject);
    }
    platform::HRESULT GetData(const platform::FORMATETC *format, platform::STGMEDIUM *medium) override {
        seen_->note();
        // The descriptor list is encoded anew for each ask, and the handle goes to the caller with
        // the medium.
        if (format->cfFormat == kFormats.descriptors && (format->tymed & platform::TYMED_HGLOBAL)) {
            medium->tymed = platform::TYMED_HGLOBAL;
            medium->hGlobal = platform::encodeFileGroupDescriptor(list_);
            return platform::S_OK;
        }
        // `lindex` picks the entry. One without contents, such as a folder, falls through to
        // DV_E_FORMATETC. The counter shows whether a file was asked for at all, as opposed to the
        // list.
        if (format->cfFormat == kFormats.contents && contents_.count(format->lindex)) {
            ++seen_->streamsAsked;
            medium->tymed = platform::TYMED_ISTREAM;
            // Each ask gets a new stream with its own copy of the bytes and its position at 0, so
            // two readers do not move each other.
            medium->pstm = new FakeStream(contents_[format->lindex], seen_);
            return platform::S_OK;
        }
        return platform::DV_E_FORMATETC;
    }
    platform::HRESULT GetDataHere(const platform::FORMATETC *, platform::STGMEDIUM *) override {
        return platform::E_NOTIMPL;
    }
    // The mount has to manage with GetData: the other IDataObject methods of this fake all answer
    // E_NOTIMPL.
    platform::HRESULT QueryGetData(const platform::FORMATETC *) override { return platform::E_NOTIMPL; }
    platform::HRESULT GetCanonicalFormatEtc(const platform::FORMATETC *, platform::FORMATETC *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT SetData(const platform::FORMATETC *, platform::STGMEDIUM *, bool) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT EnumFormatEtc(uint32_t, platform::IEnumFORMATETC **) override { return platform::E_NOTIMPL; }
    platform::HRESULT DAdvise(const platform::FORMATETC *, uint32_t, platform::IUnknown *, uint32_t *) override {
        return platform::E_NOTIMPL;
    }
    platform::HRESULT DUnadvise(uint32_t) override { return platform::E_NOTIMPL; }
    platform::HRESULT EnumDAdvise(platform::IUnknown **) override { return platform::E_NOTIMPL; }

private:
    std::vector<platform::FILEDESCRIPTORW> list_;
    std::map<int32_t, std::string> contents_;
    std::shared_ptr<Seen> seen_;
};

// The data object's owner: a thread of its own running Qt events, as the
// engine thread does.
class OwnerThread {
public:
    // `context_` is moved to the started thread first, because the blocking call would deadlock if
    // its target still lived in the calling thread. The lambda then runs on the new thread, which
    // is the one postToCurrentThread() and the id refer to. Since the call blocks, both are set
    // when the constructor returns.
    OwnerThread() {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                post_ = platform::postToCurrentThread();
                id_ = std::this_thread::get_id();
            },
            Qt::BlockingQueuedConnection);
    }
    // The thread is ended and waited for before the members go, as a QThread must not be destroyed
    // while it runs. A call still blocked on that thread would keep wait() from returning.
    ~OwnerThread() {
        post_ = {};
        thread_.quit();
        thread_.wait();
    }
    const platform::OwnerThreadPost &post() const { return post_; }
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
    // Takes a snapshot of `list_` and `contents_`, so a test must fill them first. adopt() takes
    // over the reference the new object starts with. The reason is kept in `reason_` for the
    // failure messages.
    std::unique_ptr<platform::DataObjectFiles> mount(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto object = platform::ComPtr<platform::IDataObject>::adopt(new FakeFiles(list_, contents_, seen_));
        std::string reason;
        auto files = platform::DataObjectFiles::mount(object, kFormats, owner_.post(), timeout, &reason);
        reason_ = reason;
        return files;
    }
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::vector<platform::FILEDESCRIPTORW> list_;
    std::map<int32_t, std::string> contents_;
    // A member of the fixture, so the thread outlives the mounts and offers that the tests hold in
    // local variables.
    OwnerThread owner_;
    std::string reason_;
};

TEST_F(DataObjectFilesTest, ATreeCopiedOutOfTheMountIsTheSameBytesReadOnTheOwnersThread) {
    const std::string big = pattern(5u << 20, 3);
    // Positions matter here: 0 and 2 are folders and have no contents, 3 is an empty file, and 5
    // and 6 must be refused by name. The last two do have contents, so nothing but their names can
    // keep them out.
    list_ = {peerEntry(u"\u6587\u4EF6 docs", true, 0),
             peerEntry(u"\u6587\u4EF6 docs\\a b.txt", false, 11),
             peerEntry(u"\u6587\u4EF6 docs\\empty dir", true, 0),
             peerEntry(u"\u6587\u4EF6 docs\\zero", false, 0),
             peerEntry(u"big.bin", false, big.size()),
             peerEntry(u"..\\escape", false, 3),
             peerEntry(u"CON", false, 3)};
    contents_ = {{1, "hello world"}, {3, ""}, {4, big}, {5, "bad"}, {6, "bad"}};
    // Must exist before mount(), which is when the refusals are logged.
    quillon::test::LogCapture log;
    auto files = mount();
    ASSERT_TRUE(files) << reason_;
    EXPECT_NE(log.text().find("entry 5 refused: a \".\" or \"..\" component"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("entry 6 refused: a reserved device name"), std::string::npos);
    std::vector<fs::path> top = files->topLevelPaths();
    // Sorted because the test does not rely on the order of the paths. "big.bin" comes first, as
    // its first byte is lower than the 0xE6 that starts the UTF-8 form of the other name.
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
        // A read of 4096 bytes from a 5 MiB file must reach the peer as that one range, with no
        // read-ahead on top.
        EXPECT_EQ(seen_->reads, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 4096}}));
    }

    const fs::path copy = quillon::test::currentSysroot() / "copy";
    const std::string command = "cp -r '" + files->folder().string() + "' '" + copy.string() + "'";
    // cp is a process of its own, so these reads come through the kernel as those of any pasting
    // program would. The quotes are for the spaces and other characters a path may hold.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fileBytes(copy / "big.bin"), big);
    EXPECT_EQ(fileBytes(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "a b.txt"), "hello world");
    EXPECT_TRUE(fs::is_directory(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "empty dir"));
    EXPECT_EQ(fs::file_size(copy / "\xE6\x96\x87\xE4\xBB\xB6 docs" / "zero"), 0u);
    EXPECT_FALSE(fs::exists(copy / "CON"));
    {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        // The object was created on the test's thread, yet after mounting and a full copy the
        // owner's thread must be the only one that called it.
        EXPECT_EQ(seen_->threads, (std::set<std::thread::id>{owner_.id()}));
    }
    const fs::path folder = files->folder();
    files.reset(); // the offer replaced: the mount goes
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DataObjectFilesTest, AStalledPeerGivesEioWithinTheTimeOutAndNothingHangs) {
    list_ = {peerEntry(u"slow.bin", false, 1 << 20)};
    contents_ = {{0, pattern(1 << 20, 9)}};
    auto files = mount(std::chrono::milliseconds(300));
    ASSERT_TRUE(files) << reason_;
    seen_->setStalled(true);
    const auto started = std::chrono::steady_clock::now();
    // Runs beside the test, so that a copy that hangs shows up as a failed wait below.
    auto copy = std::async(std::launch::async, [&] {
        const std::string command = "cp '" + (files->folder() / "slow.bin").string() + "' '" +
                                    (quillon::test::currentSysroot() / "slow.bin").string() + "' 2>/dev/null";
        return std::system(command.c_str());
    });
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(copy.get(), 0);
    // Far above the 300 ms of a single time out, which leaves room for cp to run into more than
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const fs::path folder = files->folder();
    // The owner's thread is still blocked in Read at this point, so unmounting must not wait for
    // it.
    files.reset();
    EXPECT_FALSE(platform::isMountPoint(folder));
    // Has to come before the fixture goes: the destructor of `owner_` waits for its thread, which
    // would otherwise stay in Read for good.
    seen_->setStalled(false); // lets the owner's thread go
}

TEST_F(DataObjectFilesTest, WithoutFuseNothingIsMountedAndTheReasonIsGiven) {
    list_ = {peerEntry(u"a", false, 1)};
    // Copied into a string, because the pointer getenv returns may no longer be valid after
    // setenv.
    const std::string path = std::getenv("PATH");
    // With no usable folder in PATH, fusermount3 cannot be found even on a machine that has it.
    setenv("PATH", "/nonexistent", 1);
    auto files = mount();
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(files);
    EXPECT_NE(reason_.find("fusermount3 is not installed"), std::string::npos) << reason_;
    EXPECT_EQ(seen_->streamsAsked, 0);
}

TEST_F(DataObjectFilesTest, TheOfferNamesItsMountInBothFormsAndGoesWithTheClipboard) {
    list_ = {peerEntry(u"a b.txt", false, 3), peerEntry(u"dir", true, 0), peerEntry(u"dir\\c", false, 1)};
    contents_ = {{0, "abc"}, {2, "c"}};
    // Built here and not through mount(), because the offer makes its own mount when it is first
    // asked for a list.
    auto object = platform::ComPtr<platform::IDataObject>::adopt(new FakeFiles(list_, contents_, seen_));
    auto offer = std::make_unique<platform::PeerFileOffer>(object, kFormats, owner_.post(), std::chrono::seconds(10));
    EXPECT_EQ(offer->targets(), (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files"}));
    EXPECT_TRUE(offer->folder().empty()); // nothing asked yet, nothing mounted
    const auto list = offer->render("text/uri-list");
    ASSERT_TRUE(list);
    const fs::path folder = offer->folder();
    const std::string base = "file://" + folder.string();
    // Lists the two top-level entries and not "dir\c", which is reached through its folder. The
    // space becomes %20, and each line ends in CR LF, the last one included.
    EXPECT_EQ(*list, base + "/a%20b.txt\r\n" + base + "/dir\r\n");
    // The same paths in the other form: a first line "copy", plain line feeds, and none after the
    // last path.
    EXPECT_EQ(offer->render("x-special/gnome-copied-files"), "copy\n" + base + "/a%20b.txt\n" + base + "/dir");
    EXPECT_EQ(offer->folder(), folder); // one mount for every ask
    EXPECT_FALSE(offer->render("text/plain"));
    // A program pastes: the uri list's paths are the files.
    const auto pasted = platform::parseUriList(*list);
    // Parsing must undo the %20, or the first path would not open.
    ASSERT_EQ(pasted.paths.size(), 2u);
    EXPECT_EQ(fileBytes(fs::path(pasted.paths[0])), "abc");
    EXPECT_EQ(fileBytes(fs::path(pasted.paths[1]) / "c"), "c");
    offer.reset(); // the clipboard replaced
    EXPECT_FALSE(platform::isMountPoint(folder));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(PeerFileOfferWithoutFuse, OffersNoFileTargetsAndSaysWhy) {
    quillon::test::LogCapture log;
    const std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    // Called while PATH is changed, as is the constructor below. PATH is restored before targets()
    // is asked, so the answer must have been settled by then.
    platform::startPeerFiles();
    // A null object and an empty post are enough, since an offer that cannot mount has nothing to
    // ask of them.
    platform::PeerFileOffer offer(nullptr, kFormats, {}, std::chrono::seconds(1));
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(offer.targets().empty());
    EXPECT_FALSE(offer.render("text/uri-list"));
    EXPECT_NE(log.text().find("the peer's files will not be offered to this desktop: fusermount3 is not installed"),
              std::string::npos)
        << log.text();
}

} // namespace
