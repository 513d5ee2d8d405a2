// The stand-in peer's file server as the client meets it: its answers to the
// one-shot file operations, which never reach outside the served folder, and
// downloads whose blocks are pipelined within the server's window.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>

#include "transfer_fixture.h"

namespace {

using namespace ft_test;

// Results of the one-shot operations by task key, as the manager raises them.
struct OperationResults {
    std::mutex mutex;
    std::condition_variable arrived;
    // A key's presence here is what run() waits for, so every handler must write an entry, and
    // must do so under the same lock as its payload: once run() returns, the listing or existence
    // answer is already stored.
    std::map<uint64_t, int32_t> errors;
    std::map<uint64_t, DirInfo> listings;
    std::map<uint64_t, FileExistsResult> exists;
    void onResult(const void *, FileOperationResult &r) { add(r.taskKey, r.error); }
    void onListing(const void *, DirInfo &d) {
        std::lock_guard<std::mutex> lock(mutex);
        listings[d.taskKey] = d;
        errors[d.taskKey] = d.error;
        arrived.notify_all();
    }
    void onExists(const void *, FileExistsResult &e) {
        std::lock_guard<std::mutex> lock(mutex);
        exists[e.taskKey] = e;
        // This success code is supplied here, not read from the event, so for an existence check
        // run() tells just that an answer came; the outcome is in `exists`.
        errors[e.taskKey] = zq_pb::FT_SUCCEEDED;
        arrived.notify_all();
    }
    void add(uint64_t key, int32_t error) {
        std::lock_guard<std::mutex> lock(mutex);
        errors[key] = error;
        arrived.notify_all();
    }
};

class PeerFileServerTest : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // A sibling of the served folder, so "C:\data\..\outside" would land on it if the peer
        // followed the "..".
        outside = served.parent_path() / "outside";
        // Subscribed before any operation starts: a result raised earlier would reach no handler,
        // and run() would wait out its timeout and give -1.
        each(true);
        writeFile(served / "a.txt", "hello");
        writeFile(served / "sub" / "deep" / "b.bin", "x");
        // A leftover under the temporary name: the existence check must report "x.bin" as being
        // transferred though no "x.bin" exists, while a listing shows it as an ordinary entry.
        writeFile(served / "x.bin.downloading", "partial");
        fs::create_directories(outside);
        writeFile(outside / "keep.txt", "keep");
    }
    void TearDown() override {
        // Unsubscribes while the manager is still usable and before `results` dies, since the
        // delegates hold its address.
        each(false);
        TransferFixture::TearDown();
    }
    // One list serves both directions, so what SetUp adds TearDown removes. Poco finds the
    // delegate to remove by comparing target object and method, so a newly built delegate matches
    // the one added earlier.
    void each(bool add) {
        auto apply = [add](auto &event, auto delegate) {
            if (add) {
                event += delegate;
            } else {
                event -= delegate;
            }
        };
        using R = OperationResults;
        apply(manager->createDirResultEvent, Poco::delegate(&results, &R::onResult));
        apply(manager->removeDirResultEvent, Poco::delegate(&results, &R::onResult));
        apply(manager->removeFileResultEvent, Poco::delegate(&results, &R::onResult));
        apply(manager->renameResultEvent, Poco::delegate(&results, &R::onResult));
        apply(manager->dirInfoEvent, Poco::delegate(&results, &R::onListing));
        apply(manager->fileExistsResultEvent, Poco::delegate(&results, &R::onExists));
    }
    // The error the peer answered for the operation, -1 when none came.
    int32_t run(uint64_t key) {
        std::unique_lock<std::mutex> lock(results.mutex);
        // The predicate looks the key up, so an answer that arrived before this call ends the wait
        // at once, and a notification for another task does not.
        results.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return results.errors.count(key) != 0; });
        const auto it = results.errors.find(key);
        return it == results.errors.end() ? -1 : it->second;
    }

    OperationResults results;
    fs::path outside; // beside the served folder
};

// The rows run in order on one folder and build on each other. The first makes "new", which later
// proves the served folder survived its removal; "a.txt" becomes "b.txt", which is then the name
// in use, the file that must not move out, and at last the file removed. Moving or dropping a row
// can break those after it.
TEST_F(PeerFileServerTest, OneShotOperationsChangeOnlyTheServedFolder) {
    const struct {
        const char *name;
        std::function<uint64_t(FileTransferTaskManager &)> start;
        int32_t error;
        // Checks the disk as well as the answer, so a refusal that still changed something fails;
        // rows with nothing to look at return true.
        std::function<bool(const fs::path &served)> after;
    } cases[] = {
        {"create a folder with its parents", [](auto &m) { return m.createDirectory(u"C:\\data\\new\\inner"); },
         zq_pb::FT_SUCCEEDED, [](const fs::path &s) { return fs::is_directory(s / "new" / "inner"); }},
        {"create outside", [](auto &m) { return m.createDirectory(u"C:\\data\\..\\made"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &s) { return !fs::exists(s.parent_path() / "made"); }},
        {"create on another drive", [](auto &m) { return m.createDirectory(u"D:\\data\\x"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &) { return true; }},
        {"rename a file", [](auto &m) { return m.renameFile(u"C:\\data\\a.txt", u"b.txt"); }, zq_pb::FT_SUCCEEDED,
         [](const fs::path &s) { return fs::exists(s / "b.txt") && !fs::exists(s / "a.txt"); }},
        {"rename onto a name in use", [](auto &m) { return m.renameFile(u"C:\\data\\sub", u"b.txt"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &s) { return fs::is_directory(s / "sub"); }},
        {"rename to a path", [](auto &m) { return m.renameFile(u"C:\\data\\b.txt", u"..\\outside\\keep.txt"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &s) { return fs::exists(s / "b.txt"); }},
        {"rename the served folder", [](auto &m) { return m.renameFile(u"C:\\data", u"gone"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &s) { return fs::is_directory(s); }},
        {"rename what is not there", [](auto &m) { return m.renameFile(u"C:\\data\\none", u"n"); },
         zq_pb::FT_FILE_NOT_FOUND, [](const fs::path &) { return true; }},
        {"remove a folder as a file", [](auto &m) { return m.removeFile(u"C:\\data\\sub"); }, zq_pb::FT_FILE_NOT_FOUND,
         [](const fs::path &s) { return fs::is_directory(s / "sub"); }},
        {"remove a file outside", [](auto &m) { return m.removeFile(u"C:\\data\\..\\outside\\keep.txt"); },
         zq_pb::FT_PERMISSION_DENIED,
         [](const fs::path &s) { return fs::exists(s.parent_path() / "outside/keep.txt"); }},
        {"remove a file", [](auto &m) { return m.removeFile(u"c:\\DATA\\b.txt"); }, zq_pb::FT_SUCCEEDED,
         [](const fs::path &s) { return !fs::exists(s / "b.txt"); }},
        {"remove a folder with everything in it", [](auto &m) { return m.removeDirectory(u"C:\\data\\sub"); },
         zq_pb::FT_SUCCEEDED, [](const fs::path &s) { return !fs::exists(s / "sub"); }},
        {"remove the served folder", [](auto &m) { return m.removeDirectory(u"C:\\data"); },
         zq_pb::FT_PERMISSION_DENIED, [](const fs::path &s) { return fs::is_directory(s / "new"); }},
        {"remove outside", [](auto &m) { return m.removeDirectory(u"C:\\data\\..\\outside"); },
         zq_pb::FT_PERMISSION_DENIED,
         [](const fs::path &s) { return fs::exists(s.parent_path() / "outside/keep.txt"); }},
        {"list what is not there", [](auto &m) { return m.readDirectory(u"C:\\data\\none"); }, zq_pb::FT_FILE_NOT_FOUND,
         [](const fs::path &) { return true; }},
        {"list outside", [](auto &m) { return m.readDirectory(u"C:\\"); }, zq_pb::FT_PERMISSION_DENIED,
         [](const fs::path &) { return true; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The task may finish before run() is entered; its result then waits in the map under the
        // returned key.
        EXPECT_EQ(run(c.start(*manager)), c.error);
        EXPECT_TRUE(c.after(served));
    }
}

// Both levels must yield the same entries. The form on the wire is not checked here, just what the
// client makes of it.
TEST_F(PeerFileServerTest, AListingTravelsPackedOrPlainByThePeersLevelAndExistsChecksEachName) {
    for (const int32_t level : {1, 2}) {
        SCOPED_TRACE(level);
        setLevels(level, 1);
        const uint64_t key = manager->readDirectory(u"C:\\data");
        ASSERT_EQ(run(key), zq_pb::FT_SUCCEEDED);
        std::map<std::u16string, DirEntry> entries;
        {
            // The entries are copied out under the lock, keyed by name so that their order does
            // not matter.
            std::lock_guard<std::mutex> lock(results.mutex);
            for (const DirEntry &e : results.listings[key].entries) {
                entries[e.name] = e;
            }
        }
        // "a.txt", "sub" and "x.bin.downloading": the listing goes one level deep, so "deep" and
        // "b.bin" are not counted.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[u"a.txt"].type, EntryType::File);
        EXPECT_EQ(entries[u"a.txt"].size, 5u);
        // The path is in the peer's own terms, not where the file lies on this disk.
        EXPECT_EQ(entries[u"a.txt"].fullPath, u"C:\\data\\a.txt");
        EXPECT_EQ(entries[u"a.txt"].iconType, u".txt");
        // 11644473600 is the number of seconds from 1601 to 1970, so a time wrongly counted from
        // 1970 would be far too small to pass.
        EXPECT_GT(entries[u"a.txt"].modifiedTime, 11644473600u) << "seconds since 1601";
        EXPECT_EQ(entries[u"sub"].type, EntryType::Dir);
    }

    // The last two names exist on disk as paths but are not plain names inside the folder, so they
    // must be answered like "none".
    const uint64_t key = manager->checkFileExists(u"C:\\data", {u"a.txt", u"x.bin", u"none", u"..", u"sub\\deep"});
    ASSERT_EQ(run(key), zq_pb::FT_SUCCEEDED);
    // Can be locked again because run() released it on return; held to the end since `found`
    // refers into the map.
    std::lock_guard<std::mutex> lock(results.mutex);
    const FileExistsResult &found = results.exists[key];
    ASSERT_EQ(found.results.size(), 5u);
    // Pairs of hasSame and hasTransfering, in the order the names were asked.
    const std::vector<std::pair<bool, bool>> expected = {
        {true, false}, {false, true}, {false, false}, {false, false}, {false, false}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found.results[i].hasSame, expected[i].first);
        EXPECT_EQ(found.results[i].hasTransfering, expected[i].second);
    }
}

// Within the window the server sends the next blocks before the first is
// confirmed; the file still arrives whole, and the end of the file waits for
// the last confirmation.
TEST_F(TransferFixture, DownloadBlocksArePipelinedWithinTheWindow) {
    // Six full blocks of 204800 bytes and one of 7, hence the seven confirmations expected below.
    const std::string big = pattern(204800 * 6 + 7, 11);
    writeFile(served / "big.bin", big);
    script.blockWindow = 4;
    applyScript();
    std::atomic<uint64_t> sentAtFirstConfirm{0};
    std::atomic<int> confirms{0};
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        // The counter moves for block confirmations alone, and the number of blocks sent is
        // sampled at the first of them.
        if (r.file_transfer_ftp_response().has_block_confirm() && ++confirms == 1) {
            sentAtFirstConfirm = server->blocksSent();
        }
    });
    const TaskStateChange end = waitFinal(download(u"big.bin"));
    EXPECT_EQ(end.newState, TaskState::Completed);
    // The window was full before anything was confirmed; a server sending one block at a time
    // would show 1 here.
    EXPECT_EQ(sentAtFirstConfirm.load(), 4u);
    EXPECT_EQ(confirms.load(), 7);
    EXPECT_EQ(readFile(target / "big.bin"), big);
}

// A block the client cannot take ends the file once, however many blocks of
// it were still on their way.
TEST_F(TransferFixture, APipelinedDownloadWhoseClientRefusesABlockEndsTheFileOnce) {
    // Written before the limit is lowered, which would otherwise cut this file short too.
    writeFile(served / "big.bin", pattern(204800 * 6, 12));
    script.blockWindow = 4;
    applyScript();
    // The client fails the second block: its writes stop at 300000 bytes.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
    // an error the client can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // The first block ends at 204800, below the limit; the second would end at 409600 and crosses
    // it. Just the soft limit is lowered, so it can be raised again without privileges.
    limited.rlim_cur = 300000;
    setrlimit(RLIMIT_FSIZE, &limited);
    // The limit holds for the whole process, so the task must be over before it is lifted.
    const TaskStateChange end = waitFinal(download(u"big.bin"));
    // The limit goes back before the signal's handling does; in the other order a large write in
    // between could kill the process.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_FALSE(fs::exists(target / "big.bin.downloading"));
    EXPECT_FALSE(fs::exists(target / "big.bin"));
    // Four blocks fill the window and the first confirmation lets out a fifth; the second block's
    // refusal must let out no more.
    EXPECT_LE(server->blocksSent(), 5u) << "no block is sent once the client refused one";
}

} // namespace
