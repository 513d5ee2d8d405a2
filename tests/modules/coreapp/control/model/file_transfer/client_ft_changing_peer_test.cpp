// Downloads from an honest peer whose files change while the task runs (a log
// that grows or is rotated, a logger that keeps appending), and of a folder
// longer than a resume reads back. A file arrives as the peer declares it when
// it asks for it; one that shrinks while it is read fails alone; a resume
// after a file changed brings the file as it is now.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/log_capture.h"
#include "transfer_fixture.h"

namespace ft_test {
namespace {

constexpr std::size_t kBlock = 204800;

void appendFile(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

class ChangingPeer : public TransferFixture {
protected:
    // A fresh folder "logs" on the peer with these files, and none yet here.
    void serveLogs(const std::map<std::string, std::string> &files) {
        fs::remove_all(served / "logs");
        fs::remove_all(target / "logs");
        for (const auto &[name, bytes] : files) {
            writeFile(served / "logs" / name, bytes);
        }
    }

    // Runs `change` once, on the client's answer to the first block of file
    // `index` (1-based, in the peer's name order), before the peer reads on.
    void changeOnFirstBlockOf(int32_t index, std::function<void()> change) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        setResponseHook([index, change = std::move(change), done](const zq_pb::RpcResponse &r) {
            const zq_pb::FileTransferFtpResponse &ftp = r.file_transfer_ftp_response();
            if (ftp.has_block_confirm() && ftp.block_confirm().id().file_index() == index && !done->exchange(true)) {
                change();
            }
        });
    }
};

TEST_F(ChangingPeer, AFileThatChangedArrivesAsThePeerDeclaresItWhenItAsks) {
    const std::string big = pattern(3 * kBlock + 7, 1);
    const std::string log = pattern(kBlock + 100, 2);
    const std::string after = pattern(1000, 3);
    const std::string grown = pattern(14893, 4);
    const std::string rotated = pattern(5000, 5);
    enum Outcome { LogAsChanged, LogAsAsked, LogFailsAlone };
    const struct {
        const char *name;
        int32_t changeDuring; // the file whose first block is answered: 1 big.bin, 2 trace.log
        std::function<void(const fs::path &)> change;
        Outcome outcome;
    } cases[] = {
        {"grown by 14,893 B while big.bin downloads", 1, [&](const fs::path &p) { appendFile(p, grown); },
         LogAsChanged},
        {"rotated to 5,000 B while big.bin downloads", 1, [&](const fs::path &p) { writeFile(p, rotated); },
         LogAsChanged},
        {"grown while it is itself sent", 2, [&](const fs::path &p) { appendFile(p, grown); }, LogAsAsked},
        {"cut while it is itself sent", 2, [&](const fs::path &p) { fs::resize_file(p, 1000); }, LogFailsAlone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serveLogs({{"big.bin", big}, {"trace.log", log}, {"z.txt", after}});
        const fs::path served_log = served / "logs" / "trace.log";
        changeOnFirstBlockOf(c.changeDuring, [&c, served_log] { c.change(served_log); });
        quillon::test::LogCapture capture;
        const TaskStateChange end = waitFinal(download(u"logs", 1));
        manager->waitIdle();
        const fs::path got = target / "logs";
        EXPECT_EQ(readFile(got / "big.bin"), big);
        EXPECT_EQ(readFile(got / "z.txt"), after);
        EXPECT_FALSE(fs::exists(got / "trace.log.downloading"));
        // The last file completes, so the task does; a file that failed alone
        // leaves its error as the task's last one.
        EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
        switch (c.outcome) {
        case LogAsChanged:
        case LogAsAsked: {
            const std::string expected = c.outcome == LogAsAsked ? log : readFile(served_log);
            EXPECT_EQ(readFile(got / "trace.log"), expected);
            // What the user was shown follows the file as it came.
            EXPECT_EQ(end.totalSize, static_cast<int64_t>(big.size() + expected.size() + after.size()));
            EXPECT_EQ(end.transferredSize, end.totalSize);
            break;
        }
        case LogFailsAlone:
            EXPECT_FALSE(fs::exists(got / "trace.log"));
            EXPECT_TRUE(capture.has("error", "The file ended short of the size declared when it was asked"))
                << capture.text();
            EXPECT_TRUE(capture.has("info", "new_state:6, last_err:" + std::to_string(zq_pb::FT_IO_ERROR)))
                << capture.text();
            break;
        }
    }
}

TEST_F(ChangingPeer, AFolderWithALoggerAppendingArrivesWithEveryFile) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "file" + std::to_string(i) + ".dat";
        files[name] = pattern(static_cast<std::size_t>(1000 + 7919 * i), static_cast<unsigned>(10 + i));
        writeFile(served / "app" / name, files[name]);
    }
    const fs::path logPath = served / "app" / "app.log";
    writeFile(logPath, "start\n");
    // The logger writes a line every millisecond until the download ends; the
    // thread is the test's own and joined before anything is checked.
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        for (int line = 0; !stop; ++line) {
            appendFile(logPath, "line " + std::to_string(line) + " of the running program\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const TaskStateChange end = waitFinal(download(u"app", 1));
    stop = true;
    logger.join();
    EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
    std::map<std::string, std::string> got = treeOf(target / "app");
    ASSERT_EQ(got.count("app.log"), 1u);
    // The log as the peer read it: what it held then, a start of what it holds now.
    const std::string log = got["app.log"];
    const std::string now = readFile(logPath);
    EXPECT_GE(log.size(), std::string("start\n").size());
    EXPECT_EQ(now.compare(0, log.size(), log), 0);
    got.erase("app.log");
    EXPECT_EQ(got, files);
}

TEST_F(ChangingPeer, AResumeAfterAFileChangedBringsTheFileAsItIsNow) {
    const std::string big = pattern(2 * kBlock, 6);
    const std::string log = pattern(2 * kBlock + 300, 7);
    const struct {
        const char *name;
        std::function<void(const fs::path &)> change;
        // The resume's listing counts the file this much short of what its ask
        // declares: it changed again between the two.
        uint64_t listedShortBy;
    } cases[] = {
        {"appended", [](const fs::path &p) { appendFile(p, pattern(14893, 8)); }, 0},
        {"rotated to 5,000 B", [](const fs::path &p) { writeFile(p, pattern(5000, 9)); }, 0},
        {"appended, and again between the resume's listing and its ask",
         [](const fs::path &p) { appendFile(p, pattern(14893, 8)); }, 777},
        {"rotated, and grown between the resume's listing and its ask",
         [](const fs::path &p) { writeFile(p, pattern(5000, 9)); }, 4000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tamperPeerResponses(nullptr);
        serveLogs({{"big.bin", big}, {"trace.log", log}});
        std::atomic<uint64_t> key{0};
        // Paused inside trace.log, with part of it kept for the resume.
        changeOnFirstBlockOf(2, [this, &key] { manager->pauseTask(key); });
        key = download(u"logs", 1);
        ASSERT_EQ(waitFinal(key).newState, TaskState::Paused);
        manager->waitIdle();
        ASSERT_EQ(fs::file_size(target / "logs" / "trace.log.downloading"), kBlock);
        c.change(served / "logs" / "trace.log");

        setResponseHook(nullptr);
        if (c.listedShortBy != 0) {
            tamperPeerResponses([&c](zq_pb::RpcResponse &r) {
                zq_pb::FileTransferFtpResponse &ftp = *r.mutable_file_transfer_ftp_response();
                if (ftp.has_send_response()) {
                    zq_pb::FileList list = decompressFileList(ftp.send_response().list_data());
                    for (zq_pb::FileInfo &info : *list.mutable_files()) {
                        info.set_size(info.size() - c.listedShortBy);
                    }
                    ftp.mutable_send_response()->set_list_data(compressFileList(list));
                }
                return true;
            });
        }
        forget(key);
        EXPECT_EQ(download(u"logs", 1, key), key);
        const TaskStateChange end = waitFinal(key);
        EXPECT_EQ(end.newState, TaskState::Completed) << end.errorCode;
        EXPECT_EQ(treeOf(target / "logs"), treeOf(served / "logs"));
        // The total follows the file as it was fetched, not as the resume
        // record counted it: big.bin came before the pause, and this run
        // fetched the changed file anew, whole.
        const auto logNow = static_cast<int64_t>(fs::file_size(served / "logs" / "trace.log"));
        EXPECT_EQ(end.totalSize, static_cast<int64_t>(big.size()) + logNow);
        EXPECT_EQ(end.transferredSize, logNow);
    }
}

// A folder of more files than a resume reads back is an honest folder: it is
// taken and its files come. Paused, it cannot be resumed, and the resume says
// why instead of starting the folder anew.
TEST_F(ChangingPeer, AFolderLongerThanAResumeReadsBackDownloadsAndItsResumeSaysWhy) {
    constexpr int kFiles = 250000;
    script.folderName = "many";
    script.virtualFiles.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%03d\\f%06d.txt", i / 1000, i);
        script.virtualFiles.emplace_back(name, std::to_string(i));
    }
    applyScript();
    quillon::test::LogCapture log;
    std::atomic<uint64_t> key{0};
    std::atomic<int> done{0};
    // Paused once three files have arrived.
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_result() && ++done == 3) {
            manager->pauseTask(key);
        }
    });
    key = download(u"many", 1);
    ASSERT_EQ(waitFinal(key).newState, TaskState::Paused);
    manager->waitIdle();
    EXPECT_EQ(readFile(target / "many" / "d000" / "f000000.txt"), "0");
    EXPECT_EQ(readFile(target / "many" / "d000" / "f000002.txt"), "2");
    EXPECT_TRUE(log.has("warning", "The task lists 250000 files, more than a resume reads back")) << log.text();

    setResponseHook(nullptr);
    forget(key);
    EXPECT_EQ(download(u"many", 1, key), key);
    const TaskStateChange end = waitFinal(key);
    EXPECT_EQ(end.newState, TaskState::Failed);
    EXPECT_EQ(end.errorCode, zq_pb::FT_FILE_NOT_RESUMABLE);
    EXPECT_TRUE(log.has("error", "Number of lists exceeds the maximum allowed count: 250000")) << log.text();
    EXPECT_FALSE(fs::exists(target / "many (1)"));
}

// The paths of a project's dependency folder: a few levels of packages and
// their sources, 63 bytes on average, as real ones have.
std::string dependencyPath(int i) {
    static const char *const kinds[] = {"lib", "dist\\esm", "src\\internal", "build\\cjs\\helpers"};
    char name[160];
    std::snprintf(name, sizeof name, "node_modules\\@scope-%02d\\package-%04d\\%s\\module-%06d.%s", i % 97, i / 250,
                  kinds[i % 4], i, i % 3 == 0 ? "d.ts" : "js");
    return name;
}

// A dependency folder of a million files is an honest folder: its list is
// taken whole and its files come.
TEST_F(ChangingPeer, ADependencyFolderOfAMillionFilesWithRealPathLengthsDownloads) {
    constexpr int kFiles = 1000000;
    script.folderName = "deps";
    script.virtualFiles.reserve(kFiles);
    std::size_t pathBytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        script.virtualFiles.emplace_back(dependencyPath(i), std::to_string(i));
        pathBytes += script.virtualFiles.back().first.size();
    }
    ASSERT_GE(pathBytes / kFiles, 60u);
    ASSERT_LE(pathBytes / kFiles, 66u);
    applyScript();
    quillon::test::LogCapture log;
    std::atomic<uint64_t> key{0};
    std::atomic<int> done{0};
    // Paused once three files have arrived: the list is what is at stake.
    setResponseHook([&](const zq_pb::RpcResponse &r) {
        if (r.file_transfer_ftp_response().has_result() && ++done == 3) {
            manager->pauseTask(key);
        }
    });
    key = download(u"deps", 1);
    const TaskStateChange end = waitFinal(key, kHeavyListPatience);
    manager->waitIdle();
    ASSERT_EQ(end.newState, TaskState::Paused) << end.errorCode << "\n" << log.text().substr(0, 4096);
    for (int i = 0; i < 3; ++i) {
        std::string rel = dependencyPath(i);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_EQ(readFile(target / "deps" / rel), std::to_string(i)) << rel;
    }
    EXPECT_TRUE(log.has("info", "file count:1000000")) << log.text().substr(0, 4096);
    EXPECT_FALSE(log.has("error", "Failed to decode the file list")) << log.text().substr(0, 4096);
}

} // namespace
} // namespace ft_test
