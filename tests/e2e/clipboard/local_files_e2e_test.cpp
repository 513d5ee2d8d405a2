// Files of this desktop reaching the peer, and the peer's drag saved here. A
// tree copied by another program (xclip writing "text/uri-list" or the file
// managers' "x-special/gnome-copied-files") is offered to the stand-in service,
// whose peer pastes it: the descriptor list and every byte arrive as they are
// on disk. A list naming no local file is refused with its reason and offers
// the peer nothing. The peer's drag with automatic saving writes into the
// download folder the test's host configuration names.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
using quillon::test::freshSysrootFolder;
using quillon::test::writeFile;

constexpr uint32_t kDirectory = 0x10;

std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char &c : data) {
        c = static_cast<char>(gen());
    }
    return data;
}

// Two top-level items: a tree with nested folders, an empty folder, an empty
// file, Chinese names with spaces and a file of some MiB that ends inside a
// range; and a single file beside it.
std::vector<fs::path> makeTree(const fs::path &root) {
    const fs::path tree = root / fs::u8path("\xE6\xA0\x91 tree");
    writeFile(tree / fs::u8path("sub dir/\xE6\xB7\xB1 nested/deep.txt"), "deep down\n");
    fs::create_directories(tree / "empty folder");
    writeFile(tree / "empty.bin", "");
    writeFile(tree / fs::u8path("\xE4\xB8\xAD\xE6\x96\x87 \xE5\x90\x8D\xE5\xAD\x97.txt"), "\xE4\xBD\xA0\xE5\xA5\xBD\r\n");
    writeFile(tree / "big.bin", randomBytes((5u << 20) + 1234, 7));
    const fs::path single = root / fs::u8path("top file.txt");
    writeFile(single, "a single file");
    return {tree, single};
}

// Every entry below the folders, by its path relative to where they lie:
// folders map to nullopt, files to their bytes.
using Listing = std::map<std::string, std::optional<std::string>>;
Listing listing(const std::vector<fs::path> &items) {
    Listing all;
    for (const fs::path &item : items) {
        const fs::path base = item.parent_path();
        auto add = [&](const fs::path &path) {
            const std::string name = path.lexically_relative(base).u8string();
            if (fs::is_directory(path)) {
                all[name] = std::nullopt;
            } else {
                std::ifstream in(path, std::ios::binary);
                all[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        };
        add(item);
        if (fs::is_directory(item)) {
            for (const auto &entry : fs::recursive_directory_iterator(item)) {
                add(entry.path());
            }
        }
    }
    return all;
}

std::vector<fs::path> childrenOf(const fs::path &folder) {
    std::vector<fs::path> children;
    for (const auto &entry : fs::directory_iterator(folder)) {
        children.push_back(entry.path());
    }
    return children;
}

std::string uri(const fs::path &path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.u8string())).toEncoded().toStdString();
}

std::string uriList(const std::vector<fs::path> &paths) {
    std::string text;
    for (const fs::path &path : paths) {
        text += uri(path) + "\r\n";
    }
    return text;
}

std::string gnomeCopiedFiles(const std::vector<fs::path> &paths) {
    std::string text = "copy";
    for (const fs::path &path : paths) {
        text += "\n" + uri(path);
    }
    return text;
}

class LocalFilesE2eTest : public quillon::test::ClipboardE2eFixture {
protected:
    static bool offeredFiles(const StandInProcess &standIn) {
        for (const QJsonObject &list : clipRecords(standIn, "format_list")) {
            for (const QJsonValue &format : list.value("formats").toArray()) {
                if (format.toObject().value("name").toString() == "FileGroupDescriptorW") {
                    return true;
                }
            }
        }
        return false;
    }

    // The descriptor list the peer received: the names with "/" between
    // folders, as the listing has them.
    static Listing namesReceived(const QJsonObject &fileList) {
        Listing names;
        for (const QJsonValue &value : fileList.value("files").toArray()) {
            QString name = value.toObject().value("name").toString();
            name.replace('\\', '/');
            const bool folder = (static_cast<uint32_t>(value.toObject().value("attributes").toDouble()) & kDirectory);
            names[name.toStdString()] = folder ? std::nullopt : std::optional<std::string>("");
        }
        return names;
    }

    static Listing shapeOf(const Listing &listing) {
        Listing shape;
        for (const auto &[name, bytes] : listing) {
            shape[name] = bytes ? std::optional<std::string>("") : std::nullopt;
        }
        return shape;
    }

    // The stand-in plays a peer that pastes whatever files the program offers
    // into `received`; the program is then started against it.
    void startAgainstAFetchingPeer(StandInProcess &standIn, LiteProcess &app, const fs::path &received) {
        standIn.setScript(
            QJsonObject{{"clipboard_peer", QJsonObject{{"fetch_files", QString::fromStdString(received.u8string())}}}});
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(startProgram(app)) << app.logText();
    }

    // The stand-in plays a peer that drags `drag` here with automatic saving,
    // the host naming `downloads` as its download folder; the program is
    // started against it, and the peer's completion record is returned once
    // it has come.
    void dragIntoDownloads(StandInProcess &standIn, LiteProcess &app, const fs::path &downloads,
                           const QJsonObject &drag, QJsonObject &complete) {
        std::ofstream(platform::hostConfigPath()) << "[host]\ndownloads=" << downloads.u8string() << "\n";
        standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{{"drag", drag}}}});
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(startProgram(app)) << app.logText();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clipRecords(standIn, "auto_save_complete").empty(); }, 60000))
            << app.logText();
        complete = clipRecords(standIn, "auto_save_complete")[0];
    }
};

struct FileListForm {
    const char *target;
    std::string (*encode)(const std::vector<fs::path> &);
};

class LocalTreeE2eTest : public LocalFilesE2eTest, public ::testing::WithParamInterface<FileListForm> {};

TEST_P(LocalTreeE2eTest, ACopiedTreeReachesThePeerAsTheDescriptorListAndTheContentsByteForByte) {
    const fs::path source = freshSysrootFolder("copied");
    const std::vector<fs::path> items = makeTree(source);
    const fs::path received = freshSysrootFolder("received");
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_NO_FATAL_FAILURE(startAgainstAFetchingPeer(standIn, app, received));

    ASSERT_EQ(0, xclip({"-i", "-t", GetParam().target}, GetParam().encode(items)).exitCode);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !clipRecords(standIn, "files_fetched").empty() || !clipRecords(standIn, "files_failed").empty(); },
        60000))
        << app.logText();
    ASSERT_TRUE(clipRecords(standIn, "files_failed").empty())
        << clipRecords(standIn, "files_failed")[0].value("reason").toString().toStdString() << app.logText();

    const Listing expected = listing(items);
    ASSERT_EQ(1u, clipRecords(standIn, "received_list").size());
    const QJsonObject fileList = clipRecords(standIn, "received_list")[0];
    EXPECT_EQ(shapeOf(expected), namesReceived(fileList));
    // Sizes and times as the disk has them; every folder comes before what it holds.
    std::set<std::string> seen;
    for (const QJsonValue &value : fileList.value("files").toArray()) {
        const QJsonObject file = value.toObject();
        const std::string name = file.value("name").toString().replace('\\', '/').toStdString();
        const fs::path local = source / fs::u8path(name);
        const auto written = std::chrono::duration_cast<std::chrono::seconds>(
            fs::last_write_time(local).time_since_epoch() - (fs::file_time_type::clock::now().time_since_epoch() -
                                                             std::chrono::system_clock::now().time_since_epoch()));
        EXPECT_NEAR(static_cast<double>(written.count()), file.value("time").toDouble(), 1.0) << name;
        const uint64_t size = fs::is_directory(local) ? 0 : fs::file_size(local);
        EXPECT_EQ(size, static_cast<uint64_t>(file.value("size").toDouble())) << name;
        const std::string parent = fs::u8path(name).parent_path().u8string();
        EXPECT_TRUE(parent.empty() || seen.count(parent)) << name << " before its folder";
        seen.insert(name);
    }
    EXPECT_EQ(expected, listing(childrenOf(received)));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

INSTANTIATE_TEST_SUITE_P(Forms, LocalTreeE2eTest,
                         ::testing::Values(FileListForm{"text/uri-list", uriList},
                                           FileListForm{"x-special/gnome-copied-files", gnomeCopiedFiles}),
                         [](const auto &info) {
                             return std::string(info.param.target[0] == 't' ? "UriList" : "Gnome");
                         });

TEST_F(LocalFilesE2eTest, AListOfNoLocalFileIsRefusedWithItsReasonsAndOffersThePeerNothing) {
    const fs::path source = freshSysrootFolder("mixed");
    writeFile(source / "local.txt", "local bytes");
    const fs::path received = freshSysrootFolder("received-mixed");
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_NO_FATAL_FAILURE(startAgainstAFetchingPeer(standIn, app, received));

    ASSERT_EQ(
        0,
        xclip({"-i", "-t", "text/uri-list"}, "http://example.com/a.txt\r\nfile://elsewhere/etc/hostname\r\n").exitCode);
    EXPECT_TRUE(app.waitForLog("file list: refused http://example.com/a.txt: not a local file URI", 20000))
        << app.logText();
    EXPECT_TRUE(app.waitForLog("file list: refused file://elsewhere/etc/hostname: a file on another host", 20000));
    // A later copy of text reaches the peer; the refused list never did.
    ASSERT_EQ(0, xclip({"-i"}, "after").exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !textsSent(standIn).empty(); }, 20000)) << app.logText();
    EXPECT_FALSE(offeredFiles(standIn)) << app.logText();
    EXPECT_TRUE(clipRecords(standIn, "received_list").empty());

    // Beside a local file, the rest of a list is refused and the file goes alone.
    ASSERT_EQ(
        0, xclip({"-i", "-t", "text/uri-list"}, "http://example.com/b.txt\r\n" + uri(source / "local.txt")).exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clipRecords(standIn, "files_fetched").empty(); }, 30000))
        << app.logText();
    EXPECT_EQ(listing({source / "local.txt"}), listing(childrenOf(received)));
    EXPECT_LE(1, app.count("file list: refused http://example.com/b.txt: not a local file URI"));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(LocalFilesE2eTest, ThePeersDragIsSavedIntoTheDownloadFolderTheHostNames) {
    const fs::path source = freshSysrootFolder("dragged");
    const std::vector<fs::path> items = makeTree(source);
    const fs::path downloads = freshSysrootFolder("named downloads");
    StandInProcess standIn;
    LiteProcess app;
    QJsonObject complete;
    // The peer names its own download folder, which is no folder of this computer.
    dragIntoDownloads(
        standIn, app, downloads,
        QJsonObject{{"files", QString::fromStdString(source.u8string())}, {"dest_path", "C:\\Users\\peer\\Downloads"}},
        complete);
    if (HasFatalFailure()) {
        return;
    }
    size_t files = 0;
    for (const auto &[name, bytes] : listing(items)) {
        files += bytes ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(files), complete.value("total").toInt());
    EXPECT_EQ(static_cast<int>(files), complete.value("success").toInt());
    EXPECT_EQ(listing(items), listing(childrenOf(downloads)));
    EXPECT_LE(1, app.count("dest_path outside Downloads refused"));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

// Local files that hold the names of the peer's folders, at the top and deeper
// down, stay as they are: each such folder arrives under the next free name
// with every file below it, and the peer hears that all were saved.
TEST_F(LocalFilesE2eTest, ThePeersFoldersWhoseNamesLocalFilesHoldArriveRenamedWithEveryFile) {
    const fs::path source = freshSysrootFolder("dragged named");
    writeFile(source / "sub dir" / "nested.txt", "nested\n");
    writeFile(source / "sub dir" / "inner" / "deep.txt", "deep\n");
    writeFile(source / "deep" / "inner" / "x.txt", "x");
    writeFile(source / "a.txt", "a");
    const fs::path downloads = freshSysrootFolder("taken downloads");
    writeFile(downloads / "sub dir", "the user's own file");
    writeFile(downloads / "deep" / "inner", "another of the user's files");
    StandInProcess standIn;
    LiteProcess app;
    QJsonObject complete;
    dragIntoDownloads(standIn, app, downloads, QJsonObject{{"files", QString::fromStdString(source.u8string())}},
                      complete);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(4, complete.value("total").toInt());
    EXPECT_EQ(4, complete.value("success").toInt()) << app.logText();
    const Listing expected = {
        {"a.txt", "a"},
        {"deep", std::nullopt},
        {"deep/inner", "another of the user's files"},
        {"deep/inner (1)", std::nullopt},
        {"deep/inner (1)/x.txt", "x"},
        {"sub dir", "the user's own file"},
        {"sub dir (1)", std::nullopt},
        {"sub dir (1)/inner", std::nullopt},
        {"sub dir (1)/inner/deep.txt", "deep\n"},
        {"sub dir (1)/nested.txt", "nested\n"},
    };
    EXPECT_EQ(expected, listing(childrenOf(downloads)));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
