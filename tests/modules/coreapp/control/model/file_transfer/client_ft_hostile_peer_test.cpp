// Downloads from a peer that lies: the stand-in peer's honest messages are
// rewritten on their way to the client. Sizes no file system holds, bytes past
// the size a file was declared with when it was asked, a task ended inside a
// file or before every file, and lists that cost far more than their message:
// each fails the task with a protocol error, and nothing the peer did not
// declare is written, counted or named whole. A file completed short fails
// alone, as a file that shrank on the peer while it was read does.
#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <zlib.h>

#include "support/log_capture.h"
#include "transfer_fixture.h"
#include "zq_list_codec.h"

namespace ft_test {
namespace {

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Rewrites the list of a send_response in whichever form it travels.
void editList(zq_pb::RpcResponse &response, const std::function<void(zq_pb::FileList &)> &edit) {
    zq_pb::FileTransferFtpResponse *ftp = response.mutable_file_transfer_ftp_response();
    if (!ftp->has_send_response()) {
        return;
    }
    zq_pb::FileTransferSendResponse *answer = ftp->mutable_send_response();
    const bool packed = !answer->list_data().empty();
    zq_pb::FileList list;
    if (packed) {
        list = decompressFileList(answer->list_data());
    } else {
        *list.mutable_files() = answer->files();
    }
    edit(list);
    if (packed) {
        answer->set_list_data(compressFileList(list));
    } else {
        *answer->mutable_files() = list.files();
    }
}

class HostilePeer : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // What the client tells the peer, and its answers to blocks.
        setRequestHook([this](const zq_pb::RpcRequest &r, bool) {
            if (r.file_transfer_ftp_request().has_complete()) {
                const zq_pb::FileTransferComplete &complete = r.file_transfer_ftp_request().complete();
                std::lock_guard<std::mutex> lock(seenMutex);
                if (complete.id().file_index() == -1) {
                    wholeTaskErrors.push_back(complete.error());
                }
            }
            return true;
        });
        setResponseHook([this](const zq_pb::RpcResponse &r) {
            if (r.file_transfer_ftp_response().has_block_confirm()) {
                std::lock_guard<std::mutex> lock(seenMutex);
                blockErrors.push_back(r.file_transfer_ftp_response().block_confirm().err());
            }
        });
    }

    // Every file's listed size becomes `sizes[i]` (as far as there are sizes),
    // and its ask says the same.
    void declareSizes(std::vector<uint64_t> sizes) {
        tamperPeerResponses([sizes](zq_pb::RpcResponse &r) {
            editList(r, [&](zq_pb::FileList &list) {
                for (int i = 0; i < list.files_size() && i < static_cast<int>(sizes.size()); ++i) {
                    list.mutable_files(i)->set_size(sizes[static_cast<std::size_t>(i)]);
                }
            });
            return true;
        });
        tamperPeerRequests([sizes](zq_pb::RpcRequest &r) {
            zq_pb::FileTransferFtpRequest *ftp = r.mutable_file_transfer_ftp_request();
            if (ftp->has_file_ask()) {
                const auto index = static_cast<std::size_t>(ftp->file_ask().id().file_index());
                if (index >= 1 && index <= sizes.size()) {
                    ftp->mutable_file_ask()->set_file_size(sizes[index - 1]);
                }
            }
            return true;
        });
    }

    // The task's end, once the step that ended it has told the peer.
    TaskStateChange finish(uint64_t key, std::chrono::seconds patience = std::chrono::seconds(60)) {
        const TaskStateChange end = waitFinal(key, patience);
        manager->waitIdle();
        return end;
    }
    // The error of the last whole-task complete and of the last block answer
    // the client sent; 0 when there was none.
    int32_t lastWholeTaskError() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return wholeTaskErrors.empty() ? 0 : wholeTaskErrors.back();
    }
    int32_t lastBlockError() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return blockErrors.empty() ? 0 : blockErrors.back();
    }
    std::set<fs::path> listFiles() {
        std::set<fs::path> lists;
        for (const auto &entry : fs::directory_iterator(metadataFolder())) {
            if (entry.path().extension() == ".list") {
                lists.insert(entry.path());
            }
        }
        return lists;
    }

private:
    std::mutex seenMutex;
    std::vector<int32_t> wholeTaskErrors;
    std::vector<int32_t> blockErrors;
};

// --- sizes no file system holds ---------------------------------------------------------

TEST_F(HostilePeer, ListedSizesBeyondAFileOffsetFailTheTaskBeforeAnythingIsWritten) {
    writeFile(served / "tree" / "a.txt", "first");
    writeFile(served / "tree" / "b.txt", "second");
    const struct {
        const char *name;
        std::vector<uint64_t> sizes;
    } cases[] = {
        {"2^63", {kTwoTo63}},
        {"2^64-1", {5, kMaxUint64}},
        {"2^63 and 2^64-1", {kTwoTo63, kMaxUint64}},
        {"a sum past 2^63-1", {kMaxInt64, 1}},
    };
    // The task fails with a protocol error, saying why, and nothing is written.
    const auto expectRefused = [this](const char *line) {
        quillon::test::LogCapture log;
        const TaskStateChange end = finish(download(u"tree", 1));
        EXPECT_EQ(end.newState, TaskState::Failed);
        EXPECT_EQ(end.errorCode, zq_pb::FT_PROTOCOL_ERROR);
        EXPECT_EQ(lastWholeTaskError(), zq_pb::FT_PROTOCOL_ERROR);
        EXPECT_TRUE(log.has("error", line)) << log.text();
        EXPECT_FALSE(fs::exists(target / "tree" / "a.txt"));
        EXPECT_FALSE(fs::exists(target / "tree" / "a.txt.downloading"));
    };
    for (const int32_t level : {2, 1}) {
        setLevels(level, 1);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            declareSizes(c.sizes);
            expectRefused("Invalid file size: ");
        }
    }
    // The same sizes given only when a file is asked for.
    for (const uint64_t size : {kTwoTo63, kMaxUint64}) {
        SCOPED_TRACE("asked with " + std::to_string(size));
        tamperPeerResponses(nullptr);
        tamperPeerRequests([size](zq_pb::RpcRequest &r) {
            if (r.file_transfer_ftp_request().has_file_ask()) {
                r.mutable_file_transfer_ftp_request()->mutable_file_ask()->set_file_size(size);
            }
            return true;
        });
        expectRefused("Invalid file size at the ask: ");
    }
}

// --- bytes past the declared size -------------------------------------------------------

TEST_F(HostilePeer, ABlockPastTheDeclaredSizeFailsTheTaskAndIsNeitherWrittenNorCounted) {
    constexpr std::size_t kBlock = 204800;
    writeFile(served / "big.bin", pattern(3 * kBlock + 100, 4));
    const struct {
        uint64_t declared;
        int32_t window; // blocks the peer sends before the first is confirmed
    } cases[] = {{10, 1}, {10, 4}, {kBlock, 1}, {kBlock + 1, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE("declared " + std::to_string(c.declared) + ", window " + std::to_string(c.window));
        script.blockWindow = c.window;
        applyScript();
        declareSizes({c.declared});
        const TaskStateChange end = finish(download(u"big.bin", 1));
        EXPECT_EQ(end.newState, TaskState::Failed);
        EXPECT_EQ(end.errorCode, zq_pb::FT_PROTOCOL_ERROR);
        EXPECT_EQ(end.totalSize, static_cast<int64_t>(c.declared));
        EXPECT_LE(end.transferredSize, static_cast<int64_t>(c.declared));
        EXPECT_EQ(lastBlockError(), zq_pb::FT_PROTOCOL_ERROR);
        EXPECT_EQ(lastWholeTaskError(), zq_pb::FT_PROTOCOL_ERROR);
        EXPECT_FALSE(fs::exists(target / "big.bin"));
        EXPECT_FALSE(fs::exists(target / "big.bin.downloading"));
    }
    // The same file declared as it is arrives whole.
    tamperPeerResponses(nullptr);
    tamperPeerRequests(nullptr);
    const TaskStateChange end = waitFinal(download(u"big.bin", 1));
    EXPECT_EQ(end.newState, TaskState::Completed);
    EXPECT_EQ(readFile(target / "big.bin"), readFile(served / "big.bin"));
}

// --- files completed short or never sent ------------------------------------------------

TEST_F(HostilePeer, APeerThatEndsWithFilesShortOrUnsentNamesNoShortFileWhole) {
    enum class Lie { EndWholeTaskAfterFiveBytes, CompleteFileAfterFiveBytes, EndBeforeTheSecondFile };
    const struct {
        const char *name;
        Lie lie;
        int32_t state;
        int32_t error; // of a failed task
        int64_t transferred;
        bool firstKeptShort; // the first file's 5 bytes stay under the temporary name
        bool firstArrives;
        bool secondArrives;
    } cases[] = {
        {"whole task ends after 5 bytes", Lie::EndWholeTaskAfterFiveBytes, TaskState::Failed, zq_pb::FT_PROTOCOL_ERROR,
         5, true, false, false},
        // As a file that shrank on the peer while it was read: it fails alone.
        {"first file completed after 5 bytes", Lie::CompleteFileAfterFiveBytes, TaskState::Completed, 0, 105, false,
         false, true},
        {"whole task ends before the second file", Lie::EndBeforeTheSecondFile, TaskState::Failed,
         zq_pb::FT_PROTOCOL_ERROR, 100, false, true, false},
    };
    const std::string first = pattern(100, 5);
    const std::string second = pattern(100, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "pair" + std::to_string(static_cast<int>(c.lie));
        script.folderName = folder;
        script.virtualFiles = {{"a.txt", first}, {"b.txt", second}};
        applyScript();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const Lie lie = c.lie;
        tamperPeerRequests([lie, ended](zq_pb::RpcRequest &r) {
            if (*ended) {
                return false; // the peer says nothing more
            }
            zq_pb::FileTransferFtpRequest *ftp = r.mutable_file_transfer_ftp_request();
            const int32_t taskId = static_cast<int32_t>(r.request_header().request_id());
            if (ftp->has_file_block() && ftp->file_block().id().file_index() == 1 &&
                lie != Lie::EndBeforeTheSecondFile) {
                ftp->mutable_file_block()->mutable_data()->resize(5);
            } else if (ftp->has_complete() && ftp->complete().id().file_index() == 1 &&
                       lie == Lie::EndWholeTaskAfterFiveBytes) {
                ftp->mutable_complete()->mutable_id()->set_file_index(-1);
                *ended = true;
            } else if (ftp->has_file_ask() && ftp->file_ask().id().file_index() == 2 &&
                       lie == Lie::EndBeforeTheSecondFile) {
                zq_pb::FileTransferComplete *complete = ftp->mutable_complete();
                complete->mutable_id()->set_task_id(taskId);
                complete->mutable_id()->set_file_index(-1);
                complete->set_error(zq_pb::FT_SUCCEEDED);
                *ended = true;
            }
            return true;
        });
        const uint64_t key = download(towide(folder), 1);
        const TaskStateChange end = finish(key);
        EXPECT_EQ(end.newState, c.state);
        EXPECT_EQ(end.errorCode, c.error);
        EXPECT_EQ(end.totalSize, 200);
        EXPECT_EQ(end.transferredSize, c.transferred);
        const fs::path folderPath = target / folder;
        EXPECT_EQ(fs::exists(folderPath / "a.txt.downloading"), c.firstKeptShort);
        if (c.firstKeptShort) {
            EXPECT_EQ(readFile(folderPath / "a.txt.downloading"), first.substr(0, 5));
        }
        EXPECT_EQ(fs::exists(folderPath / "a.txt"), c.firstArrives);
        if (c.firstArrives) {
            EXPECT_EQ(readFile(folderPath / "a.txt"), first);
        }
        EXPECT_EQ(fs::exists(folderPath / "b.txt"), c.secondArrives);
        if (c.secondArrives) {
            EXPECT_EQ(readFile(folderPath / "b.txt"), second);
        }
        if (lie == Lie::EndWholeTaskAfterFiveBytes) {
            // Nothing is lost: a resume asks for the rest of the short file.
            tamperPeerRequests(nullptr);
            forget(key);
            const TaskStateChange resumed = waitFinal(download(towide(folder), 1, key));
            EXPECT_EQ(resumed.newState, TaskState::Completed) << resumed.errorCode;
            EXPECT_EQ(treeOf(folderPath), (std::map<std::string, std::string>{{"a.txt", first}, {"b.txt", second}}));
        }
    }
}

// --- what one list may cost ---------------------------------------------------------------

// The wire bytes of a FileList of `count` entries, each named "x" and of 1 byte.
std::string rawList(std::size_t count) {
    const std::string entry("\x0a\x05\x0a\x01x\x10\x01", 7);
    std::string raw;
    raw.reserve(entry.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        raw += entry;
    }
    return raw;
}

std::string packed(const std::string &raw) {
    std::string out;
    EXPECT_EQ(zq_proto::compressBytes(raw, &out), zq_proto::ListCodecStatus::Ok);
    return out;
}

// A zlib stream of a FileList whose one entry's path runs `pathBytes` long,
// made a slice at a time: the kind of list a few megabytes on the wire that
// would inflate past what any list may take.
std::string packedLongPath(std::size_t pathBytes) {
    const auto varint = [](std::size_t n) {
        std::string bytes;
        for (; n >= 0x80; n >>= 7) {
            bytes += static_cast<char>(0x80 | (n & 0x7f));
        }
        return bytes + static_cast<char>(n);
    };
    // FileList.files (field 1) holding FileInfo.rel_path (field 1).
    const std::string pathHead = "\x0a" + varint(pathBytes);
    const std::string head = "\x0a" + varint(pathHead.size() + pathBytes) + pathHead;
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
    const std::string slice(1 << 20, 'p');
    std::string out;
    char buffer[64 * 1024];
    auto feed = [&](const char *data, std::size_t size, int flush) {
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = static_cast<uInt>(size);
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buffer);
            zs.avail_out = sizeof buffer;
            deflate(&zs, flush);
            out.append(buffer, sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    feed(head.data(), head.size(), Z_NO_FLUSH);
    for (std::size_t left = pathBytes; left > 0;) {
        const std::size_t n = std::min(left, slice.size());
        left -= n;
        feed(slice.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&zs);
    return out;
}

// Refused for the memory it would take, whatever the peer claims: the cause
// is this side's bound, not the peer's protocol, and the log names it. What
// the task would hold and write for a list counts (the inflated bytes, the
// parsed list, the resume record), not its bytes once, so a small packed list
// of hundreds of megabytes of paths is refused before it is held; and so is a
// list with a path longer than any file system here takes.
TEST_F(HostilePeer, AListBeyondWhatOneListMayCostOrWithAPathNoFileSystemTakesIsRefused) {
    writeFile(served / "tree" / "a.txt", "first");
    // Bytes that inflate past what one list may take.
    const std::string tooLong = packedLongPath(zq_proto::kMaxListCost + 1);
    ASSERT_LT(tooLong.size(), 8u << 20);
    // Seven million near-empty entries: 49 MB, but held in memory they would
    // cost more than a list may.
    const std::string tooMany = packed(rawList(7000000));
    const std::string refused = "The file list is refused, it needs more memory than one list may take: ";
    const auto withPaths = [](std::size_t count, std::size_t bytes) {
        zq_pb::FileList list;
        zq_pb::FileInfo *real = list.add_files();
        real->set_rel_path("a.txt");
        real->set_size(5);
        for (std::size_t i = 0; i < count; ++i) {
            zq_pb::FileInfo *info = list.add_files();
            info->set_rel_path(std::string(bytes, static_cast<char>('a' + i % 26)));
            info->set_size(1);
        }
        return list;
    };
    const std::string pathRefused = "The file list is refused, it holds a path longer than a file system here takes: ";
    const struct {
        const char *name;
        int32_t level;
        std::string cause;
        std::function<void(zq_pb::FileTransferSendResponse &)> lie;
    } cases[] = {
        {"packed, entries too costly", 2, refused + "7000000 entries of 49000000 bytes would take about",
         [&](zq_pb::FileTransferSendResponse &a) { a.set_list_data(tooMany); }},
        // The task holds and writes a list's bytes four times over (inflated,
        // parsed, and twice as long in the resume record).
        {"packed, inflated bytes too many", 2,
         refused + "its bytes inflate past " + std::to_string(zq_proto::kMaxListCost / 4),
         [&](zq_pb::FileTransferSendResponse &a) { a.set_list_data(tooLong); }},
        {"plain, paths too long", 1,
         refused + "2 entries of " + std::to_string(zq_proto::kMaxListCost + 5) + " bytes would take about",
         [](zq_pb::FileTransferSendResponse &a) {
             a.add_files()->set_rel_path(std::string(zq_proto::kMaxListCost, 'p'));
         }},
        {"packed, 612 MB of paths in a few hundred kilobytes", 2,
         refused + "its bytes inflate past " + std::to_string(zq_proto::kMaxListCost / 4),
         [](zq_pb::FileTransferSendResponse &a) { a.set_list_data(packedLongPath(612000000)); }},
        {"packed, three paths of 17 MB", 2, pathRefused + "17000000 bytes, more than 4095",
         [&](zq_pb::FileTransferSendResponse &a) {
             a.set_list_data(packed(withPaths(3, 17000000).SerializeAsString()));
         }},
        {"packed, a path one byte past what Linux takes", 2, pathRefused + "4096 bytes, more than 4095",
         [&](zq_pb::FileTransferSendResponse &a) { a.set_list_data(packed(withPaths(1, 4096).SerializeAsString())); }},
        {"plain, a path one byte past what Linux takes", 1, pathRefused + "4096 bytes, more than 4095",
         [&](zq_pb::FileTransferSendResponse &a) { *a.mutable_files() = withPaths(1, 4096).files(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        quillon::test::LogCapture log;
        setLevels(c.level, 1);
        tamperPeerResponses([&c](zq_pb::RpcResponse &r) {
            if (r.file_transfer_ftp_response().has_send_response()) {
                c.lie(*r.mutable_file_transfer_ftp_response()->mutable_send_response());
            }
            return true;
        });
        const std::set<fs::path> listsBefore = listFiles();
        const TaskStateChange end = finish(download(u"tree", 1), kHeavyListPatience);
        EXPECT_EQ(end.newState, TaskState::Failed);
        EXPECT_EQ(end.errorCode, zq_pb::FT_UNEXPECTED_ERROR);
        EXPECT_EQ(lastWholeTaskError(), zq_pb::FT_UNEXPECTED_ERROR);
        EXPECT_EQ(listFiles(), listsBefore); // nothing of the list was kept
        EXPECT_FALSE(fs::exists(target / "tree"));
        EXPECT_TRUE(log.has("error", c.cause)) << log.text().substr(0, 4096);
    }
}

TEST_F(HostilePeer, AListOfAsManyEntriesAsAResumeCanReadIsTaken) {
    writeFile(served / "tree" / "a.txt", "first");
    std::string raw = rawList(kMaxListEntries - 1);
    zq_pb::FileInfo real;
    real.set_rel_path("a.txt");
    real.set_size(5);
    std::string realEntry = "\x0a" + std::string(1, static_cast<char>(real.ByteSizeLong())) + real.SerializeAsString();
    const std::string list = packed(realEntry + raw);
    tamperPeerResponses([&list](zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_send_response()) {
            r.mutable_file_transfer_ftp_response()->mutable_send_response()->set_list_data(list);
        }
        return true;
    });
    quillon::test::LogCapture log;
    const std::set<fs::path> listsBefore = listFiles();
    const uint64_t key = download(u"tree", 1);
    // The peer sends its one real file; the task waits for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(target / "tree" / "a.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(readFile(target / "tree" / "a.txt"), "first");
    manager->cancelTask(key);
    EXPECT_EQ(waitFinal(key).newState, TaskState::Canceled);
    EXPECT_TRUE(log.has("info", "file count:" + std::to_string(kMaxListEntries))) << log.text().substr(0, 4096);
    EXPECT_EQ(listFiles().size(), listsBefore.size() + 1);
}

} // namespace
} // namespace ft_test
