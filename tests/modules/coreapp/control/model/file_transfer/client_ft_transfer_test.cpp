// Uploads and downloads end to end against the peer's file server: trees that
// go up and come back byte-identical at every level pair, the block-size edges,
// resumes after a stop, conflicts, and names from the peer that try to leave
// the target folder.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <vector>

#include "platform/local_names.h"
#include "support/log_capture.h"
#include "transfer_fixture.h"

namespace ft_test {
namespace {

// The tree of the round trips: the block-size edges, a non-ASCII name, nesting.
void makeTree(const fs::path &root) {
    // An empty file has no data to send, 204800 bytes fill one block exactly, and 204801 leave a
    // second block holding a single byte. These are the sizes where an off-by-one in the block
    // count would show.
    writeFile(root / "empty.bin", "");
    writeFile(root / "exact.bin", pattern(204800, 1));
    writeFile(root / "plus1.bin", pattern(204801, 2));
    writeFile(root / "sub" / "ünïcödé ✓.txt", "grüße");
    writeFile(root / "sub" / "deeper" / "small.txt", pattern(4096, 3));
}

// One pair of protocol levels, handed to setLevels before the transfer starts. From a second value
// of 2 on, the round trip also has fast blocks refused.
struct Levels {
    int32_t ftp;
    int32_t ftp2;
};

class RoundTrip : public TransferFixture, public ::testing::WithParamInterface<Levels> {};

TEST_P(RoundTrip, TreeGoesUpAndComesBackIdentical) {
    setLevels(GetParam().ftp, GetParam().ftp2);
    makeTree(local / "tree");
    if (GetParam().ftp2 >= 2) {
        // The session may refuse a fast block; the same block is offered again.
        auto random = std::make_shared<std::minstd_rand>(7);
        // Returning false refuses the request. Slow requests pass, and about one fast block in
        // three is turned down. The fixed seed gives the same sequence of draws in each run, and
        // the shared pointer keeps the generator alive after this scope ends.
        setRequestHook([random](const zq_pb::RpcRequest &, bool fast) { return !fast || (*random)() % 3 != 0; });
    }
    const TaskStateChange up = waitFinal(upload(u"tree"));
    EXPECT_EQ(up.newState, TaskState::Completed) << up.errorCode;
    EXPECT_EQ(treeOf(served / "tree"), treeOf(local / "tree"));

    // The download reads what the upload has just put in the served folder, so it has to come
    // second. The bytes travel from local to served to target, and both ends are compared with the
    // same original.
    const TaskStateChange down = waitFinal(download(u"tree"));
    EXPECT_EQ(down.newState, TaskState::Completed) << down.errorCode;
    EXPECT_EQ(treeOf(target / "tree"), treeOf(local / "tree"));
    // Nothing is left to resume.
    for (const auto &entry : fs::directory_iterator(metadataFolder())) {
        EXPECT_NE(entry.path().extension(), ".metadata") << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RoundTrip,
                         ::testing::Values(Levels{1, 0}, Levels{1, 1}, Levels{1, 2}, Levels{2, 0}, Levels{2, 1},
                                           Levels{2, 2}));

TEST_F(TransferFixture, ListsOfNinetyNineStayInlineAndOfAHundredGoToAListFile) {
    for (int count : {99, 100}) {
        SCOPED_TRACE(count);
        const std::string name = "many" + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            writeFile(local / name / ("f" + std::to_string(i)), std::to_string(i));
        }
        // List files stay in the folder after a transfer, so the names present beforehand are
        // noted and only new ones are counted. A plain count would include lists left by earlier
        // transfers.
        std::set<fs::path> listsBefore;
        for (const auto &entry : fs::directory_iterator(metadataFolder())) {
            listsBefore.insert(entry.path());
        }
        // Widening char by char works because the name is plain ASCII.
        const uint64_t up = upload(std::u16string(name.begin(), name.end()));
        EXPECT_EQ(waitFinal(up).newState, TaskState::Completed);
        const uint64_t down = download(std::u16string(name.begin(), name.end()));
        EXPECT_EQ(waitFinal(down).newState, TaskState::Completed);
        EXPECT_EQ(treeOf(target / name), treeOf(local / name));
        int newLists = 0;
        for (const auto &entry : fs::directory_iterator(metadataFolder())) {
            // The comparison adds 1 for a list file that was not there before and 0 for anything
            // else.
            newLists += entry.path().extension() == ".list" && listsBefore.count(entry.path()) == 0;
        }
        // A list file, once written, stays: one per direction at 100 files.
        EXPECT_EQ(newLists, count == 100 ? 2 : 0);
    }
}

TEST_F(TransferFixture, EmptyFolderGoesUpAndComesBack) {
    // With no file inside, nothing else would cause the folder to be made on the other side, so
    // the folder itself has to travel.
    fs::create_directories(local / "hollow");
    EXPECT_EQ(waitFinal(upload(u"hollow")).newState, TaskState::Completed);
    EXPECT_TRUE(fs::is_directory(served / "hollow"));
    EXPECT_EQ(waitFinal(download(u"hollow")).newState, TaskState::Completed);
    EXPECT_TRUE(fs::is_directory(target / "hollow"));
}

// --- upload edges ----------------------------------------------------------------

TEST_F(TransferFixture, UploadResumePointAtTheSizeSendsNoBlockAndBeyondItFails) {
    writeFile(local / "exact.bin", pattern(204800, 4));
    int blocks = 0;
    setRequestHook([&blocks](const zq_pb::RpcRequest &r, bool) {
        blocks += r.file_transfer_ftp_request().has_file_block();
        return true;
    });
    // The peer claims to hold all 204800 bytes already, so the file is finished without sending
    // any. One byte more lies past the end of the local file, and the task must fail rather than
    // send from there.
    script.resumePoints["exact.bin"] = 204800;
    applyScript();
    EXPECT_EQ(waitFinal(upload(u"exact.bin")).newState, TaskState::Completed);
    EXPECT_EQ(blocks, 0);

    script.resumePoints["exact.bin"] = 204801;
    applyScript();
    const TaskStateChange beyond = waitFinal(upload(u"exact.bin"));
    EXPECT_EQ(beyond.newState, TaskState::Failed);
    EXPECT_EQ(beyond.errorCode, zq_pb::FT_FILE_NOT_RESUMABLE);
}

TEST_F(TransferFixture, UploadLeavesOutLowerCaseLnkAndKeepsSkippedAndUnsendableNamesApart) {
    // The match on ".lnk" is case-sensitive. The lower-case file is left out without a request,
    // while "b.LNK" is asked for like any other file.
    writeFile(local / "dir" / "a.lnk", "link");
    writeFile(local / "dir" / "b.LNK", "kept");
    writeFile(local / "dir" / "back\\slash.txt", "cannot travel");
    const TaskStateChange end = waitFinal(upload(u"dir"));
    const std::vector<std::string> asked = server->askedFiles();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "b.LNK"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "a.lnk"), 0);
    // The name with a backslash would arrive as a folder and a file: it counts
    // as missing, and the task reports it.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_FALSE(fs::exists(served / "dir" / "back"));
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_EQ(end.errorCode, zq_pb::FT_FILE_NOT_FOUND);
}

// A local folder whose name is not UTF-8 is read by its own bytes: every file
// in it goes up, its name reaching the peer as text (U+FFFD for the byte).
TEST_F(TransferFixture, UploadOfAFolderWhoseNameIsNotUtf8SendsItsFiles) {
    const std::string name = "d\xFF";
    writeFile(local / name / "a.txt", "one");
    writeFile(local / name / "sub" / "b.txt", "two");
    // The folder has to be opened again by its raw 0xFF byte, so the UTF-16 form must keep that
    // byte recoverable. If it became U+FFFD here already, no local folder would match; that
    // replacement belongs to the name sent to the peer.
    EXPECT_EQ(waitFinal(upload(platform::localPathToUtf16(name))).newState, TaskState::Completed);
    EXPECT_EQ(treeOf(served / "d\xEF\xBF\xBD"), treeOf(local / name));
}

TEST_F(TransferFixture, UploadWithFlagTwoNeverAsksForAFileThePeerHas) {
    makeTree(local / "tree");
    writeFile(served / "tree" / "exact.bin", "peer's own");
    // Flag 2 skips names that exist on the peer. The decision is made before the ask, so the
    // peer's ask list shows no trace of the file and its different content stays.
    EXPECT_EQ(waitFinal(upload(u"tree", 2)).newState, TaskState::Completed);
    const std::vector<std::string> asked = server->askedFiles();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "exact.bin"), 0);
    EXPECT_EQ(readFile(served / "tree" / "exact.bin"), "peer's own");
}

TEST_F(TransferFixture, UploadOfALoneFileThePeerSkipsWithoutErrorCompletes) {
    writeFile(local / "one.txt", "x");
    // A skip that carries success is no failure, even when the skipped file is the whole task.
    script.skips["one.txt"] = zq_pb::FT_SUCCEEDED;
    applyScript();
    EXPECT_EQ(waitFinal(upload(u"one.txt")).newState, TaskState::Completed);
}

TEST_F(TransferFixture, UploadOfAFailedBlockAbandonsTheFileAndFailsTheTask) {
    makeTree(local / "tree");
    // One file's error is enough to fail this upload, but it does not undo the others: exact.bin
    // still arrives whole, and nothing is left under the name of the failed file.
    script.errors["plus1.bin"] = zq_pb::FT_OUT_OF_DISK_SPACE;
    applyScript();
    const TaskStateChange end = waitFinal(upload(u"tree"));
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_FALSE(fs::exists(served / "tree" / "plus1.bin"));
    EXPECT_EQ(readFile(served / "tree" / "exact.bin"), readFile(local / "tree" / "exact.bin"));
}

// Fast blocks go no sooner than one per millisecond from the file's first
// (which follows the ask) and 10 ms after a refusal: the step's own time counts
// toward the millisecond, but no block is ever ahead of that cadence.
TEST_F(TransferFixture, FastBlocksNeverGoSoonerThanOnePerMillisecond) {
    setLevels(2, 2);
    constexpr int32_t kBlocks = 24;
    constexpr int32_t kRefused = 5;
    const std::string bytes = pattern(204800 * kBlocks, 9);
    writeFile(local / "paced.bin", bytes);
    using Clock = std::chrono::steady_clock;
    struct Sent {
        int32_t block;
        bool accepted;
        Clock::time_point at;
    };
    auto sent = std::make_shared<std::vector<Sent>>(); // written on the executor only
    auto askedAt = std::make_shared<Clock::time_point>();
    setRequestHook([sent, askedAt](const zq_pb::RpcRequest &request, bool) {
        // The time noted is when the ask goes out, which is before its answer. The bound checked
        // below is therefore slightly looser than the real cadence, and a slow answer cannot make
        // the test fail.
        const auto &ftp = request.file_transfer_ftp_request();
        if (ftp.has_file_ask()) {
            *askedAt = Clock::now();
        }
        if (!ftp.has_file_block()) {
            return true;
        }
        const int32_t block = ftp.file_block().block_id();
        // Block 5 is refused once. The refused attempt is recorded as well, so the next offer
        // finds it in the list and is let through; without that record the block would be refused
        // for ever.
        const bool refuse = block == kRefused &&
                            std::none_of(sent->begin(), sent->end(), [](const Sent &s) { return s.block == kRefused; });
        sent->push_back({block, !refuse, Clock::now()});
        return !refuse;
    });
    ASSERT_EQ(waitFinal(upload(u"paced.bin")).newState, TaskState::Completed);
    EXPECT_EQ(readFile(served / "paced.bin"), bytes);
    // The hook is removed before the records are read, so nothing adds to them during the checks.
    setRequestHook(nullptr);

    // The cadence starts at the ask's answer and again 10 ms after the refusal.
    Clock::time_point anchor = *askedAt;
    int32_t anchorBlock = 1;
    std::vector<int32_t> accepted;
    // Block 4 may go 3 ms after the ask at the earliest. If block 5 is refused at time t, it may
    // go again at t + 10 ms and block 6 at t + 11 ms. Being late is fine; being early fails.
    for (const Sent &s : *sent) {
        if (!s.accepted) {
            anchor = s.at + std::chrono::milliseconds(10);
            anchorBlock = s.block;
            continue;
        }
        accepted.push_back(s.block);
        EXPECT_GE(s.at, anchor + std::chrono::milliseconds(s.block - anchorBlock)) << "block " << s.block;
    }
    ASSERT_EQ(accepted.size(), static_cast<size_t>(kBlocks));
    // Accepted blocks must be exactly 1 to 24 in order, so the refusal has neither dropped,
    // doubled nor overtaken a block.
    for (int32_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(accepted[static_cast<size_t>(i)], i + 1);
    }
}

// --- stop and resume -------------------------------------------------------------

TEST_F(TransferFixture, UploadStoppedMidFileGoesOnAtThePeersResumePoint) {
    const std::string big = pattern(204800 * 6 + 17, 5);
    writeFile(local / "big.bin", big);
    std::atomic<uint64_t> key{0};
    std::atomic<int> blocks{0};
    std::atomic<uint64_t> bytes{0};
    setRequestHook([&](const zq_pb::RpcRequest &r, bool) {
        if (r.file_transfer_ftp_request().has_file_block()) {
            bytes += r.file_transfer_ftp_request().file_block().data().size();
            // The pause comes from inside the second block's request, so the task stops with data
            // already sent and more to come. The counters are atomic because the hook runs on the
            // executor while the test reads them.
            if (++blocks == 2) {
                manager->pauseTask(key);
            }
        }
        return true;
    });
    key = upload(u"big.bin");
    EXPECT_EQ(waitFinal(key).newState, TaskState::Paused);
    // The peer keeps unfinished data under the ".downloading" name. Its size must lie strictly
    // between nothing and the whole file, or the resume below would prove nothing.
    const uint64_t partial = fs::file_size(served / "big.bin.downloading");
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, big.size());

    forget(key);
    bytes = 0;
    // The same hook stays in place for the second run. Starting at 100 means the counter does not
    // pass 2 again, so the resumed task is not paused.
    blocks = 100;
    EXPECT_EQ(upload(u"big.bin", 0, key), key);
    EXPECT_EQ(waitFinal(key).newState, TaskState::Completed);
    // The resumed run sends exactly the bytes the peer lacks. A larger sum would mean that data
    // was sent twice.
    EXPECT_EQ(bytes.load(), big.size() - partial);
    EXPECT_EQ(readFile(served / "big.bin"), big);
}

TEST_F(TransferFixture, UploadOfManyFilesStoppedTwiceSendsNoFinishedFileAgain) {
    // Adding 1000 keeps the names equally long, f1000 to f1149, so name order is also number
    // order. Sizes run from 100 to 249 bytes, and 150 files are enough to need a list file.
    for (int i = 0; i < 150; ++i) {
        writeFile(local / "many" / ("f" + std::to_string(1000 + i)), pattern(100 + i, i));
    }
    std::atomic<uint64_t> key{0};
    std::atomic<int> asks{0};
    std::atomic<int> stopAt{40};
    setRequestHook([&](const zq_pb::RpcRequest &r, bool) {
        if (r.file_transfer_ftp_request().has_file_ask() && ++asks == stopAt) {
            manager->pauseTask(key);
        }
        return true;
    });
    key = upload(u"many");
    EXPECT_EQ(waitFinal(key).newState, TaskState::Paused);
    for (int round = 0; round < 2; ++round) {
        forget(key);
        // The count starts again in each round. The first resume is stopped at its own 40th ask,
        // and the second has a limit of 100000 that 150 files cannot reach, so it runs to the end.
        asks = 0;
        stopAt = round == 0 ? 40 : 100000;
        upload(u"many", 0, key);
        EXPECT_EQ(waitFinal(key).newState, round == 0 ? TaskState::Paused : TaskState::Completed);
    }
    std::map<std::string, int> counts;
    for (const std::string &name : server->askedFiles()) {
        ++counts[name];
    }
    int repeated = 0;
    for (const auto &[name, count] : counts) {
        // Two stops could touch the same file only if the run between them had made no progress,
        // which would show here as a third ask.
        EXPECT_LE(count, 2) << name;
        repeated += count > 1;
    }
    // Only the file in progress at each stop is asked for again.
    EXPECT_LE(repeated, 2);
    EXPECT_EQ(counts.size(), 150u);
    EXPECT_EQ(treeOf(served / "many"), treeOf(local / "many"));
}

TEST_F(TransferFixture, UploadCancelClearsResumeDataOnBothSidesAndPauseKeepsIt) {
    writeFile(local / "big.bin", pattern(204800 * 4, 6));
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // The peer's list of cleared ids grows over both rounds, so each round compares with the
        // length it found.
        const std::size_t clearedBefore = server->clearedIds().size();
        std::atomic<uint64_t> key{0};
        std::atomic<int> blocks{0};
        setRequestHook([&](const zq_pb::RpcRequest &r, bool) {
            if (r.file_transfer_ftp_request().has_file_block() && ++blocks == 2) {
                cancel ? manager->cancelTask(key) : manager->pauseTask(key);
            }
            return true;
        });
        key = upload(u"big.bin");
        EXPECT_EQ(waitFinal(key).newState, cancel ? TaskState::Canceled : TaskState::Paused);
        // The final state alone does not show that the clean-up is over, so the disk and the peer
        // are looked at once the manager is idle.
        manager->waitIdle();
        fs::path record;
        getClientMetaDataPath(towide(std::to_string(key.load())), record);
        EXPECT_EQ(fs::exists(record), !cancel);
        EXPECT_EQ(fs::exists(served / "big.bin.downloading"), !cancel);
        EXPECT_EQ(server->clearedIds().size() - clearedBefore, cancel ? 1u : 0u);
        if (!cancel) {
            // A cancel of the paused task's key clears what it left, here and on the peer.
            setRequestHook(nullptr);
            manager->runTick(); // the paused task leaves the registry
            // The task object is no longer registered, so the saved record under its key is what
            // the cancel has to work from. It also leaves both sides clear for the cancel round
            // that follows.
            manager->cancelTask(key);
            manager->waitIdle();
            EXPECT_FALSE(fs::exists(record));
            EXPECT_FALSE(fs::exists(served / "big.bin.downloading"));
            EXPECT_EQ(server->clearedIds().size() - clearedBefore, 1u);
        }
    }
}

TEST_F(TransferFixture, DownloadStoppedMidFileGoesOnAfterTheBytesItHas) {
    const std::string big = pattern(204800 * 3 + 5, 8);
    writeFile(served / "big.bin", big);
    std::atomic<uint64_t> key{0};
    std::atomic<int> blocks{0};
    // In a download the roles are swapped: the peer asks and sends blocks, and this side answers.
    // Its confirms therefore pass through the response hook, where the pause is triggered by the
    // first confirmed block.
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_block_confirm() && ++blocks == 1) {
            manager->pauseTask(key);
        }
    });
    key = download(u"big.bin");
    EXPECT_EQ(waitFinal(key).newState, TaskState::Paused);
    manager->waitIdle();
    const fs::path temp = target / "big.bin.downloading";
    ASSERT_TRUE(fs::exists(temp));
    // Cutting the file to 300 bytes makes it disagree with whole blocks and with what was counted
    // before the pause. The resume point must then come from the real size on disk, or the joined
    // file would have a gap.
    fs::resize_file(temp, 300);

    std::atomic<uint64_t> resumePoint{0};
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_file_confirm()) {
            resumePoint = r.file_transfer_ftp_response().file_confirm().resume_point();
        }
    });
    forget(key);
    EXPECT_EQ(download(u"big.bin", 0, key), key);
    EXPECT_EQ(waitFinal(key).newState, TaskState::Completed);
    EXPECT_EQ(resumePoint.load(), 300u);
    EXPECT_EQ(readFile(target / "big.bin"), big);
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(TransferFixture, DownloadCancelRemovesThePartialFileAndPauseKeepsIt) {
    writeFile(served / "big.bin", pattern(204800 * 3, 9));
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // The pause round leaves its temporary file behind. With it in place the cancel round
        // would save under a numbered name, since a ".downloading" file counts as a conflict, and
        // the old leftover would fail the last check.
        fs::remove(target / "big.bin.downloading");
        std::atomic<uint64_t> key{0};
        std::atomic<int> blocks{0};
        setResponseHook([&](const zq_pb::RpcResponse &r) {
            if (r.file_transfer_ftp_response().has_block_confirm() && ++blocks == 1) {
                cancel ? manager->cancelTask(key) : manager->pauseTask(key);
            }
        });
        key = download(u"big.bin");
        EXPECT_EQ(waitFinal(key).newState, cancel ? TaskState::Canceled : TaskState::Paused);
        manager->waitIdle();
        fs::path record;
        getClientMetaDataPath(towide(std::to_string(key.load())), record);
        EXPECT_EQ(fs::exists(record), !cancel);
        EXPECT_EQ(fs::exists(target / "big.bin.downloading"), !cancel);
    }
}

// --- conflicts ---------------------------------------------------------------------

struct FileConflict {
    const char *item;
    // Names already in the target. Each is filled with "old" and must still read so after the
    // download.
    std::vector<const char *> existing;
    const char *expected;
};

TEST_F(TransferFixture, DownloadKeepsBothWithTheFirstFreeNumber) {
    // A number is free only if neither the name nor its ".downloading" form exists, so a
    // half-received "report (1).txt" pushes the next one to 2. The number goes before the last
    // dot, as in "a.tar (1).gz", or at the end when there is no dot.
    const FileConflict cases[] = {
        {"report.txt", {"report.txt"}, "report (1).txt"},
        {"report.txt", {"report.txt", "report (1).txt.downloading"}, "report (2).txt"},
        {"report.txt", {"report.txt.downloading"}, "report (1).txt"},
        {"notes", {"notes"}, "notes (1)"},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar (1).gz"},
    };
    for (const FileConflict &c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(target);
        fs::create_directories(target);
        writeFile(served / c.item, "new");
        for (const char *name : c.existing) {
            writeFile(target / name, "old");
        }
        const std::string item = c.item;
        EXPECT_EQ(waitFinal(download(std::u16string(item.begin(), item.end()))).newState, TaskState::Completed);
        EXPECT_EQ(readFile(target / c.expected), "new");
        for (const char *name : c.existing) {
            EXPECT_EQ(readFile(target / name), "old") << name;
        }
    }
}

TEST_F(TransferFixture, DownloadFolderConflictsByFlag) {
    writeFile(served / "Photos" / "a.jpg", "new");
    writeFile(target / "Photos" / "a.jpg", "old");
    // Both "Photos" and "Photos (1)" are taken, so keeping both must move on to 2.
    writeFile(target / "Photos (1)" / "a.jpg", "old");

    EXPECT_EQ(waitFinal(download(u"Photos", 0)).newState, TaskState::Completed);
    EXPECT_EQ(readFile(target / "Photos (2)" / "a.jpg"), "new");

    // Skipping an existing folder leaves the task with nothing to do and ends it as failed.
    // Skipping a lone file, in the file test further down, ends as completed.
    const TaskStateChange skipped = waitFinal(download(u"Photos", 2));
    EXPECT_EQ(skipped.newState, TaskState::Failed);
    EXPECT_EQ(readFile(target / "Photos" / "a.jpg"), "old");

    // Overwriting replaces the folder instead of merging into it, so a local file the peer does
    // not have must vanish.
    writeFile(target / "Photos" / "stale.txt", "gone after overwrite");
    EXPECT_EQ(waitFinal(download(u"Photos", 1)).newState, TaskState::Completed);
    EXPECT_EQ(treeOf(target / "Photos"), treeOf(served / "Photos"));
}

TEST_F(TransferFixture, DownloadFileConflictsByFlag) {
    writeFile(served / "report.txt", "new");
    writeFile(target / "report.txt", "old");
    // This leftover belongs to no resumed task. Its bytes must not be taken as the start of the
    // new file, and it must be gone at the end.
    writeFile(target / "report.txt.downloading", "stale");
    // Overwrite: the old file stays until the new one replaces it.
    std::atomic<bool> oldSeenAtAsk{false};
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_file_confirm()) {
            // The old file is read at the moment this side answers the ask, before any block has
            // come in. A download that broke off there would still leave the user's file intact.
            oldSeenAtAsk = readFile(target / "report.txt") == "old";
        }
    });
    EXPECT_EQ(waitFinal(download(u"report.txt", 1)).newState, TaskState::Completed);
    EXPECT_TRUE(oldSeenAtAsk.load());
    EXPECT_EQ(readFile(target / "report.txt"), "new");
    EXPECT_FALSE(fs::exists(target / "report.txt.downloading"));

    // Skip: answered with error 7, the task goes on and completes.
    writeFile(served / "report.txt", "newer");
    int32_t skipError = 0;
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_file_confirm()) {
            skipError = r.file_transfer_ftp_response().file_confirm().err();
        }
    });
    EXPECT_EQ(waitFinal(download(u"report.txt", 2)).newState, TaskState::Completed);
    EXPECT_EQ(skipError, zq_pb::FT_CANCELED);
    EXPECT_EQ(readFile(target / "report.txt"), "new");
}

// --- long names --------------------------------------------------------------------

std::string repeated(const std::string &piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Lists one level, folders included, by raw bytes. Comparing the whole set also catches leftovers
// such as temporary files or numbered copies.
std::set<std::string> namesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

struct LongName {
    const char *what;
    std::string item; // the peer's name, in bytes
    std::vector<std::string> existing;
    std::string expected;
};

// A name the folder takes is saved under one that leaves room for the
// ".downloading" appended while it arrives (255 bytes at most): the stem gives
// way, cut between characters, and the extension stays.
TEST_F(TransferFixture, DownloadOfALongNameIsSavedUnderANameWhoseTemporaryNameFits) {
    const std::string cjk = "\xE4\xB8\xAD"; // one character, three bytes
    // The limit is 255 less the 12 bytes of ".downloading", so 243. With ".txt" that leaves 239
    // for the stem, and 235 once " (1)" is added. Of the three-byte characters 79 fit, giving 237
    // + 4 = 241, while 80 would give 244. A 61-byte extension with its dot leaves a stem of 182.
    const LongName cases[] = {
        {"243 bytes stay as they are", std::string(239, 'a') + ".txt", {}, std::string(239, 'a') + ".txt"},
        {"244 bytes", std::string(240, 'a') + ".txt", {}, std::string(239, 'a') + ".txt"},
        {"250 ASCII bytes", std::string(246, 'b') + ".txt", {}, std::string(239, 'b') + ".txt"},
        {"255 bytes", std::string(251, 'c') + ".txt", {}, std::string(239, 'c') + ".txt"},
        {"255 bytes whose twin exists",
         std::string(251, 'd') + ".txt",
         {std::string(251, 'd') + ".txt", std::string(239, 'd') + ".txt"},
         std::string(235, 'd') + " (1).txt"},
        {"243 bytes whose twin exists",
         std::string(239, 'e') + ".txt",
         {std::string(239, 'e') + ".txt"},
         std::string(235, 'e') + " (1).txt"},
        {"multi-byte characters", repeated(cjk, 82) + ".txt", {}, repeated(cjk, 79) + ".txt"},
        {"a long extension",
         std::string(190, 'g') + "." + std::string(60, 'x'),
         {},
         std::string(182, 'g') + "." + std::string(60, 'x')},
        {"a multi-byte extension",
         std::string(244, 'h') + "." + repeated(cjk, 2),
         {},
         std::string(236, 'h') + "." + repeated(cjk, 2)},
    };
    unsigned seed = 20;
    for (const LongName &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        fs::remove_all(served);
        fs::create_directories(target);
        // A new seed for each case gives different bytes, so data from an earlier case cannot
        // pass. The 17 extra bytes force a second block into the temporary file.
        const std::string bytes = pattern(204800 + 17, ++seed);
        writeFile(served / c.item, bytes);
        for (const std::string &name : c.existing) {
            writeFile(target / name, "old");
        }
        const TaskStateChange end = waitFinal(download(platform::localPathToUtf16(c.item)));
        EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 200 KB each.
        EXPECT_TRUE(readFile(target / c.expected) == bytes); // whole, under the name that fits
        std::set<std::string> names(c.existing.begin(), c.existing.end());
        names.insert(c.expected);
        EXPECT_EQ(namesIn(target), names);
        for (const std::string &name : c.existing) {
            EXPECT_EQ(readFile(target / name), "old");
        }
    }
}

// Bytes of a listed name that are not UTF-8 arrive as U+FFFD (three bytes
// each), and the shortened name never ends inside one of them.
TEST_F(TransferFixture, DownloadOfALongNameWithBytesThatAreNotUtf8IsCutBetweenCharacters) {
    setLevels(1, 1); // the list travels unpacked, with the peer's bytes as they are
    script.folderName = "in";
    // The peer's name has 232 bytes and would fit, but the eight odd bytes grow to 24 and make it
    // 248. Beside the 220 letters and ".bin" there is room for 19 bytes, so six characters of
    // three bytes stay and the name ends up 242 long.
    script.virtualFiles = {{std::string(220, 'f') + "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8.bin", "payload"}};
    applyScript();
    const TaskStateChange end = waitFinal(download(u"in"));
    EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
    const std::string saved = std::string(220, 'f') + repeated("\xEF\xBF\xBD", 6) + ".bin";
    EXPECT_EQ(namesIn(target / "in"), std::set<std::string>{saved});
    EXPECT_EQ(readFile(target / "in" / saved), "payload");
}

// A kept-both folder's number does not make its name longer than a folder takes.
TEST_F(TransferFixture, DownloadOfALongFolderWhoseTwinExistsKeepsBothUnderANameThatFits) {
    const std::string folder = repeated("\xE4\xB8\xAD", 85); // 255 bytes
    writeFile(served / folder / "a.jpg", "new");
    writeFile(target / folder / "a.jpg", "old");
    const TaskStateChange end = waitFinal(download(platform::localPathToUtf16(folder)));
    EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
    // A folder gets no temporary suffix, so it may use all 255 bytes. 83 characters and " (1)"
    // make 249 + 4 = 253; with 84 it would be 256.
    const std::string kept = repeated("\xE4\xB8\xAD", 83) + " (1)";
    EXPECT_EQ(namesIn(target), (std::set<std::string>{folder, kept}));
    EXPECT_EQ(readFile(target / kept / "a.jpg"), "new");
    EXPECT_EQ(readFile(target / folder / "a.jpg"), "old");
}

TEST_F(TransferFixture, DownloadOfALongNameStoppedMidFileGoesOnUnderItsShortenedName) {
    const std::string name = std::string(251, 'r') + ".bin";
    const std::string saved = std::string(239, 'r') + ".bin";
    const std::string big = pattern(204800 * 3 + 5, 30);
    writeFile(served / name, big);
    std::atomic<uint64_t> key{0};
    std::atomic<int> blocks{0};
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_block_confirm() && ++blocks == 1) {
            manager->pauseTask(key);
        }
    });
    key = download(platform::localPathToUtf16(name));
    EXPECT_EQ(waitFinal(key).newState, TaskState::Paused);
    manager->waitIdle();
    // The shortened name has 243 bytes, so the temporary name is exactly 255 long.
    const fs::path temp = target / (saved + ".downloading");
    ASSERT_TRUE(fs::exists(temp));
    fs::resize_file(temp, 300);

    std::atomic<uint64_t> resumePoint{0};
    std::atomic<bool> skipped{false};
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_file_confirm()) {
            resumePoint = r.file_transfer_ftp_response().file_confirm().resume_point();
            skipped = r.file_transfer_ftp_response().file_confirm().skip();
        }
    });
    forget(key);
    EXPECT_EQ(download(platform::localPathToUtf16(name), 0, key), key);
    EXPECT_EQ(waitFinal(key).newState, TaskState::Completed);
    // The resumed task must recognise the shortened temporary file as its own. Treating it as a
    // conflict would show as a skip, a resume point other than 300, or a second name in the
    // folder.
    EXPECT_FALSE(skipped.load());
    EXPECT_EQ(resumePoint.load(), 300u);
    EXPECT_TRUE(readFile(target / saved) == big);
    EXPECT_EQ(namesIn(target), std::set<std::string>{saved});
}

// --- names from the peer -------------------------------------------------------------

TEST_F(TransferFixture, NamesFromThePeerNeverLeaveTheTarget) {
    const fs::path outside = quillon::test::makeTempDir("outside");
    writeFile(outside / "keep.txt", "untouched");
    fs::create_directories(target / "tree");
    // Two links lead out of the target: a folder link for paths that pass through it, and a link
    // sitting where the temporary file of "f.txt" would be opened for writing.
    fs::create_directory_symlink(outside, target / "tree" / "link");
    fs::create_symlink(outside / "keep.txt", target / "tree" / "f.txt.downloading");
    struct Case {
        std::string folder;
        std::string rel;
        int32_t flag;
    };
    // The first six rows bend the file's relative path: climbing, absolute, with a drive, climbing
    // after a normal step, through the folder link, and onto the linked temporary name. The next
    // three bend the folder name the peer gives, and the last has no folder name at all.
    const Case cases[] = {
        // Flag 3 uses the existing folder as it is, links included.
        {"tree", "..\\..\\escape.txt", 3},
        {"tree", "/abs.txt", 3},
        {"tree", "C:\\drive.txt", 3},
        {"tree", "a\\..\\..\\x.txt", 3},
        {"tree", "link\\x.txt", 3},
        {"tree", "f.txt", 3},
        {"..", "x.txt", 0},
        {"a\\b", "x.txt", 0},
        {"C:", "x.txt", 0},
        {"", "..\\single.txt", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.rel);
        script.folderName = c.folder;
        script.virtualFiles = {{c.rel, "payload"}};
        applyScript();
        // The request is for "tree" each time; what varies is the name and the list the peer
        // answers with.
        const TaskStateChange end = waitFinal(download(u"tree", c.flag));
        EXPECT_EQ(end.newState, TaskState::Failed);
        EXPECT_EQ(end.errorCode, zq_pb::FT_PERMISSION_DENIED);
        // The outside folder must hold the same single file with the same text, which covers both
        // new files and writes through a link. The link itself must also survive, so the name is
        // refused and not replaced.
        EXPECT_EQ(treeOf(outside), (std::map<std::string, std::string>{{"keep.txt", "untouched"}}));
        EXPECT_TRUE(fs::is_symlink(target / "tree" / "f.txt.downloading"));
        EXPECT_FALSE(fs::exists(target.parent_path() / "escape.txt"));
        EXPECT_FALSE(fs::exists(target.parent_path() / "x.txt"));
    }
}

TEST_F(TransferFixture, RelativePathsThatFoldInsideTheTargetLandWhereTheyFold) {
    const struct {
        // Either separator is understood, and ".." is allowed as long as the result stays below
        // the folder. The test above refuses paths that climb higher.
        const char *rel;
        const char *landed; // below the folder
    } cases[] = {
        {"sub\\..\\x.txt", "x.txt"},
        {"sub/./y.txt", "sub/y.txt"},
        {"a\\b\\..\\c.txt", "a/c.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        script.folderName = "tree";
        script.virtualFiles = {{c.rel, "payload"}};
        applyScript();
        // Flag 1 replaces the folder in each round, so the tree holds the file of the current case
        // alone.
        EXPECT_EQ(waitFinal(download(u"tree", 1)).newState, TaskState::Completed);
        EXPECT_EQ(treeOf(target / "tree"), (std::map<std::string, std::string>{{c.landed, "payload"}}));
    }
}

TEST_F(TransferFixture, DownloadListThatDoesNotInflateFailsWithAProtocolError) {
    writeFile(served / "tree" / "a.txt", "a");
    // The list is the first thing needed, so a list that cannot be unpacked ends the task before
    // any file is created.
    script.brokenListData = true;
    applyScript();
    const TaskStateChange end = waitFinal(download(u"tree"));
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_EQ(end.errorCode, zq_pb::FT_PROTOCOL_ERROR);
    EXPECT_FALSE(fs::exists(target / "tree" / "a.txt"));
}

TEST_F(TransferFixture, DownloadOfAFileThePeerEndsInErrorFailsTheTask) {
    makeTree(served / "tree");
    // The last file in the peer's name order.
    script.errors["sub\\ünïcödé ✓.txt"] = zq_pb::FT_IO_ERROR;
    applyScript();
    const TaskStateChange end = waitFinal(download(u"tree"));
    // The state of the whole download follows its last file, so the failing file is placed last.
    // The next test puts the failure first and ends as completed.
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_EQ(end.errorCode, zq_pb::FT_IO_ERROR);
    EXPECT_FALSE(fs::exists(target / "tree" / "sub" / "ünïcödé ✓.txt"));
    EXPECT_FALSE(fs::exists(target / "tree" / "sub" / "ünïcödé ✓.txt.downloading"));
    EXPECT_EQ(readFile(target / "tree" / "plus1.bin"), readFile(served / "tree" / "plus1.bin"));
}

TEST_F(TransferFixture, DownloadWhoseLastFileCompletesAfterAnEarlierFailureCompletes) {
    script.folderName = "pair";
    script.virtualFiles = {{"a.txt", "first"}, {"b.txt", "second"}};
    script.errors["a.txt"] = zq_pb::FT_IO_ERROR;
    applyScript();
    // The capture has to exist before the download starts, because the stored error is visible in
    // the log but not in a completed event.
    quillon::test::LogCapture log;
    const TaskStateChange end = waitFinal(download(u"pair"));
    EXPECT_EQ(end.newState, TaskState::Completed);
    // The failed file counts as done, and its error stays the task's last error.
    EXPECT_TRUE(log.has("info", "file_index:2")) << log.text();
    EXPECT_TRUE(log.has("info", "new_state:6, last_err:" + std::to_string(zq_pb::FT_IO_ERROR))) << log.text();
    EXPECT_FALSE(fs::exists(target / "pair" / "a.txt"));
    EXPECT_FALSE(fs::exists(target / "pair" / "a.txt.downloading"));
    EXPECT_EQ(readFile(target / "pair" / "b.txt"), "second");
}

TEST_F(TransferFixture, AnAskWhileAFileIsOpenEndsThatFileAsFailed) {
    script.folderName = "pair";
    script.virtualFiles = {{"a.txt", "first"}, {"b.txt", "second"}};
    // The peer leaves out the end message for a.txt. Without it the file does not get its final
    // name, whatever bytes have arrived, and the next ask closes it with an I/O error and removes
    // the temporary file.
    script.noComplete = {"a.txt"}; // b.txt is asked for while a.txt is still open
    applyScript();
    quillon::test::LogCapture log;
    const TaskStateChange end = waitFinal(download(u"pair"));
    // The last file completed: so does the task, with the failed file's error kept.
    EXPECT_EQ(end.newState, TaskState::Completed);
    EXPECT_TRUE(log.has("info", "new_state:6, last_err:" + std::to_string(zq_pb::FT_IO_ERROR))) << log.text();
    EXPECT_FALSE(fs::exists(target / "pair" / "a.txt"));
    EXPECT_FALSE(fs::exists(target / "pair" / "a.txt.downloading"));
    EXPECT_EQ(readFile(target / "pair" / "b.txt"), "second");
}

TEST_F(TransferFixture, AFailedFinalRenameKeepsTheReceivedBytesForAResume) {
    writeFile(served / "a.txt", "payload");
    // A folder of that name with something in it: the rename onto it fails.
    writeFile(target / "a.txt" / "inside", "x");
    // Flag 3 keeps the name as it is. With flag 0 the file would be saved under a free number and
    // the rename would succeed.
    const uint64_t key = download(u"a.txt", 3);
    const TaskStateChange end = waitFinal(key);
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_EQ(end.errorCode, zq_pb::FT_IO_ERROR);
    EXPECT_EQ(readFile(target / "a.txt.downloading"), "payload");
    fs::path record;
    getClientMetaDataPath(towide(std::to_string(key)), record);
    ClientTaskMetadata metadata;
    ASSERT_TRUE(loadMetadata(record, metadata));
    // The bytes are complete and only the rename failed, so the temporary file stays. The saved
    // record must point to it, or a later resume could not find it.
    ASSERT_EQ(metadata.partial_files.size(), 1u);
    EXPECT_EQ(metadata.partial_files[0].temp_file_path, towide(target / "a.txt.downloading"));
}

TEST_F(TransferFixture, FailingBlockWriteAnswersIoErrorAndRemovesTheTemporaryFile) {
    writeFile(served / "big.bin", pattern(204800 * 3, 10));
    std::vector<int32_t> blockErrors;
    std::mutex errorsMutex;
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_block_confirm()) {
            std::lock_guard<std::mutex> lock(errorsMutex);
            blockErrors.push_back(r.file_transfer_ftp_response().block_confirm().err());
        }
    });
    // Root ignores file modes, so the write is made to fail by a size limit.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the size limit raises SIGXFSZ, which by default ends the process. Once it is
    // ignored, the write fails with an error the task can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // The first block ends at 204800 and fits; the second would end at 409600 and cannot be
    // written whole. Only the soft limit is lowered, so it can be raised again afterwards.
    limited.rlim_cur = 300000;
    setrlimit(RLIMIT_FSIZE, &limited);
    const TaskStateChange end = waitFinal(download(u"big.bin"));
    // The limit holds for the whole process, so it is lifted before anything else is written. The
    // signal is restored after it; the other way round, a write in between could still end the
    // test program.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(end.newState, TaskState::Failed);
    std::lock_guard<std::mutex> lock(errorsMutex);
    ASSERT_FALSE(blockErrors.empty());
    EXPECT_EQ(blockErrors.back(), zq_pb::FT_IO_ERROR);
    // A failed write leaves data that cannot be relied on, so the temporary file goes, unlike
    // after the failed rename above.
    EXPECT_FALSE(fs::exists(target / "big.bin.downloading"));
    EXPECT_FALSE(fs::exists(target / "big.bin"));
}

} // namespace
} // namespace ft_test
