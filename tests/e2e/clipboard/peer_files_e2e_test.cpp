// The peer's files pasted on this desktop: the stand-in service plays a peer
// whose clipboard holds a tree of files, the program offers it to other
// programs as paths inside a FUSE mount of its own, and xclip and cp are the
// programs that paste and copy. Nothing of a file moves until it is read, a
// peer's name never names anything outside the mount, and a copy the peer or
// the service breaks off fails with an I/O error instead of hanging or
// yielding a cut file.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "support/file_bytes.h"
#include "support/fuse_required.h"
#include "support/temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::Paste;
using quillon::test::StandInProcess;
namespace fs = std::filesystem;

// What a command line program printed, how it ended and how long it took.
struct ProgramRun {
    int exitCode = -1; // -1: did not end in time
    std::string errors;
    std::chrono::milliseconds took{0};
};

ProgramRun runProgram(const QString &program, const QStringList &arguments, std::chrono::milliseconds timeout) {
    QProcess process;
    const auto start = std::chrono::steady_clock::now();
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.errors = process.readAllStandardError().toStdString();
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return run;
}

// Bytes that differ at every offset, so a range served from the wrong place shows.
void writeNoise(const fs::path &path, size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t value = random();
        std::memcpy(&bytes[i], &value, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder's tree: relative path -> "folder" or the file's bytes.
std::map<std::string, std::string> treeOf(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).u8string();
        tree[relative] = entry.is_directory() ? std::string("folder") : quillon::test::readBytes(entry.path());
    }
    return tree;
}

// The mount points of this mount namespace below a folder.
std::vector<std::string> mountsBelow(const fs::path &folder) {
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point.rfind(folder.string(), 0) == 0) {
            found.push_back(point);
        }
    }
    return found;
}

QJsonObject folderEntry(const std::string &name) {
    return QJsonObject{{"name", QString::fromStdString(name)}, {"folder", true}};
}

QJsonObject fileEntry(const std::string &name, const std::string &bytes) {
    return QJsonObject{{"name", QString::fromStdString(name)},
                       {"base64", QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64())}};
}

QJsonObject fileAt(const std::string &name, const fs::path &path) {
    return QJsonObject{{"name", QString::fromStdString(name)}, {"path", QString::fromStdString(path.string())}};
}

class PeerFilesE2eTest : public quillon::test::ClipboardE2eFixture {
protected:
    void SetUp() override {
        ClipboardE2eFixture::SetUp();
        QUILLON_NEED_FUSE(fuseMissing());
    }

    // The program against a peer whose clipboard holds these files.
    // startService: the stand-in runs as the test's child (so the test can kill
    // it) rather than started by the program.
    bool startWithPeerFiles(StandInProcess &standIn, LiteProcess &app, const QJsonObject &files,
                            const QJsonObject &peer = {}, bool startService = false) {
        QJsonObject script = peer;
        script.insert("files", files);
        standIn.setScript(QJsonObject{{"clipboard_peer", script}});
        return standIn.install() && (!startService || standIn.start()) && startProgram(app) &&
               waitForTarget("text/uri-list");
    }

    // The local paths a file list target of the clipboard names; empty when
    // the paste failed. The file managers' form starts with its "copy" line.
    std::vector<fs::path> pastedPaths(const QString &target = "text/uri-list") {
        const Paste paste = xclip({"-o", "-t", target});
        std::vector<fs::path> paths;
        if (paste.exitCode != 0) {
            return paths;
        }
        std::istringstream lines(paste.text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty() && line[0] != '#' && line != "copy") {
                paths.push_back(fs::u8path(QUrl(QString::fromStdString(line)).toLocalFile().toStdString()));
            }
        }
        return paths;
    }

    static std::vector<QJsonObject> ranges(const StandInProcess &standIn) { return clipRecords(standIn, "range"); }

    // The program ends normally and leaves no mount and no folder of its own.
    static void expectCleanExit(LiteProcess &app, const fs::path &instanceFolder) {
        app.sendTerminate();
        EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
        EXPECT_EQ(std::vector<std::string>{}, mountsBelow(instanceFolder));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(instanceFolder, ec)) << instanceFolder;
    }
};

TEST_F(PeerFilesE2eTest, ThePeersTreeIsPastedAsPathsInTheMountAndCopiesOutByteForByte) {
    // The peer's tree, as files of the test's own to compare with.
    const fs::path source = quillon::test::makeTempDir("peer-tree");
    const std::string chinese = "\xE9\xA1\xB9\xE7\x9B\xAE \xE8\xB5\x84\xE6\x96\x99"; // "项目 资料"
    const std::string report = "\xE6\x8A\xA5\xE5\x91\x8A final v2.txt";              // "报告 final v2.txt"
    const fs::path top = source / fs::u8path(chinese);
    fs::create_directories(top / "docs" / "sub");
    fs::create_directories(top / "empty folder");
    std::ofstream(top / "docs" / fs::u8path(report)) << "the report \xE4\xBD\xA0\xE5\xA5\xBD\n";
    std::ofstream(top / "docs" / "sub" / "deep note.md") << "# deep\n";
    std::ofstream(top / "docs" / "empty.txt");
    const fs::path big = source / "big 64 MiB.bin";
    writeNoise(big, 64u << 20);

    const std::string base = chinese + "\\";
    const QJsonArray entries{
        folderEntry(chinese),
        folderEntry(base + "docs"),
        fileEntry(base + "docs\\" + report, quillon::test::readBytes(top / "docs" / fs::u8path(report))),
        folderEntry(base + "docs\\sub"),
        fileEntry(base + "docs\\sub\\deep note.md", "# deep\n"),
        fileEntry(base + "docs\\empty.txt", ""),
        folderEntry(base + "empty folder"),
        fileAt("big 64 MiB.bin", big),
    };
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_TRUE(startWithPeerFiles(standIn, app, QJsonObject{{"entries", entries}})) << app.logText();
    EXPECT_TRUE(ranges(standIn).empty()) << "nothing moves before a program reads";

    const std::vector<fs::path> pasted = pastedPaths();
    ASSERT_EQ(2u, pasted.size()) << app.logText();
    const fs::path mount = pasted[0].parent_path();
    EXPECT_EQ(mount, pasted[1].parent_path());
    EXPECT_EQ((std::set<fs::path>{mount / "big 64 MiB.bin", mount / fs::u8path(chinese)}),
              (std::set<fs::path>(pasted.begin(), pasted.end())));
    EXPECT_EQ(1u, mountsBelow(mount).size());
    EXPECT_TRUE(ranges(standIn).empty()) << "naming the files moves none of their bytes";
    // The file managers' form names the same paths.
    EXPECT_EQ(0u, xclip({"-o", "-t", "x-special/gnome-copied-files"}).text.rfind("copy\n", 0));
    EXPECT_EQ(pasted, pastedPaths("x-special/gnome-copied-files"));

    // The first 4 KiB of the large file: a range or two, not the file.
    {
        const int fd = ::open((mount / "big 64 MiB.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string head(4096, '\0');
        EXPECT_EQ(4096, ::read(fd, head.data(), head.size()));
        ::close(fd);
        EXPECT_EQ(quillon::test::readBytes(big).substr(0, 4096), head);
        const auto asked = ranges(standIn);
        EXPECT_LE(asked.size(), 2u);
        double moved = 0;
        for (const QJsonObject &range : asked) {
            moved += range.value("length").toDouble();
        }
        EXPECT_LE(moved, 256 * 1024.0) << "the bytes asked for 4 KiB of a 64 MiB file";
        RecordProperty("ranges_for_4_KiB", static_cast<int>(asked.size()));
        RecordProperty("bytes_asked_for_4_KiB", static_cast<int>(moved));
    }

    const fs::path target = quillon::test::makeTempDir("pasted");
    for (const fs::path &path : pasted) {
        const ProgramRun copy = runProgram(
            "cp", {"-r", QString::fromStdString(path.string()), QString::fromStdString(target.string())}, 300s);
        EXPECT_EQ(0, copy.exitCode) << copy.errors << app.logText();
        RecordProperty(path == mount / "big 64 MiB.bin" ? "cp_64_MiB_ms" : "cp_tree_ms",
                       static_cast<int>(copy.took.count()));
    }
    EXPECT_TRUE(treeOf(source) == treeOf(target)) << "the copied tree differs from the peer's";
    expectCleanExit(app, mount.parent_path());
}

// Names a peer may send that would reach outside the mount or cannot be a
// local name: each entry is left out with its reason, its siblings stay.
struct HostileName {
    std::string name;
    std::string reason;
};

const HostileName kHostileNames[] = {
    {"..\\x", "a \".\" or \"..\" component"},
    {"docs\\..\\..\\x", "a \".\" or \"..\" component"},
    {"docs\\.\\x", "a \".\" or \"..\" component"},
    {"../x", "a \"/\" separator"},
    {"C:\\x", "a \":\" (a drive or a stream name)"},
    {"\\\\server\\x", "an empty component"},
    {"\\x", "an empty component"},
    {"CON", "a reserved device name"},
    {"lpt1.txt", "a reserved device name"},
    {"a:b", "a \":\" (a drive or a stream name)"},
    {std::string("x\0..\\..\\x", 9), "a NUL character inside the name"},
    {"new\nline", "a control character"},
    // 100 characters, 300 bytes: longer than a local name may be.
    {[] {
         std::string name;
         for (int i = 0; i < 100; ++i) {
             name += "\xE5\xAD\x97";
         }
         return name;
     }(),
     "a component longer than 255 bytes"},
};

TEST_F(PeerFilesE2eTest, HostileNamesAreEachRefusedWithTheirReasonAndNothingLeavesTheMount) {
    QJsonArray entries{folderEntry("docs")};
    for (const HostileName &hostile : kHostileNames) {
        entries.append(fileEntry(hostile.name, "hostile"));
    }
    entries.append(fileEntry("docs\\good.txt", "good"));
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_TRUE(startWithPeerFiles(standIn, app, QJsonObject{{"entries", entries}})) << app.logText();

    const std::vector<fs::path> pasted = pastedPaths();
    ASSERT_EQ(1u, pasted.size()) << app.logText();
    EXPECT_EQ("docs", pasted[0].filename());
    const fs::path mount = pasted[0].parent_path();
    for (size_t i = 0; i < std::size(kHostileNames); ++i) {
        // The descriptor's index in the list: after the folder "docs".
        EXPECT_EQ(1, app.count("peer files: entry " + std::to_string(i + 1) + " refused: " + kHostileNames[i].reason))
            << "row " << i << app.logText();
    }
    const fs::path target = quillon::test::makeTempDir("pasted");
    const ProgramRun copy = runProgram(
        "cp", {"-r", QString::fromStdString(pasted[0].string()), QString::fromStdString(target.string())}, 60s);
    EXPECT_EQ(0, copy.exitCode) << copy.errors;
    EXPECT_EQ((std::map<std::string, std::string>{{"docs", "folder"}, {"docs/good.txt", "good"}}), treeOf(target));
    EXPECT_EQ((std::map<std::string, std::string>{{"docs", "folder"}, {"docs/good.txt", "good"}}), treeOf(mount));
    // Nothing named after a hostile entry beside the mount, above it, or beside the copy.
    for (const fs::path &folder : {mount.parent_path(), mount.parent_path().parent_path(), target.parent_path()}) {
        EXPECT_FALSE(fs::exists(folder / "x")) << folder;
    }
    EXPECT_FALSE(fs::exists(mount / ".." / "x"));
    // Nor can anything be made inside it.
    EXPECT_FALSE(std::ofstream(mount / "docs" / "x").is_open());
    // Only the good file was ever read (by the copy and by the comparison).
    const auto asked = ranges(standIn);
    EXPECT_EQ(2u, asked.size());
    for (const QJsonObject &range : asked) {
        EXPECT_EQ(1 + static_cast<int>(std::size(kHostileNames)), range.value("index").toInt());
    }
    expectCleanExit(app, mount.parent_path());
}

TEST_F(PeerFilesE2eTest, ANameLongerThanADescriptorHoldsRefusesTheListWithItsReason) {
    const QJsonArray entries{fileEntry("good.txt", "good"), fileEntry(std::string(300, 'n'), "long")};
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_TRUE(startWithPeerFiles(standIn, app, QJsonObject{{"entries", entries}})) << app.logText();
    EXPECT_EQ(std::vector<fs::path>{}, pastedPaths());
    EXPECT_LE(1, app.count("name of 260 units or more")) << app.logText();
    EXPECT_LE(1, app.count("peer files: the offer cannot be mounted")) << app.logText();
    EXPECT_TRUE(ranges(standIn).empty());
    const fs::path instance = quillon::test::currentSysroot() / "run" / "peer-files";
    EXPECT_EQ(std::vector<std::string>{}, mountsBelow(instance));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(PeerFilesE2eTest, WithoutFusermountTheLogSaysWhyThePeersFilesAreNotOfferedAndTextStillGoes) {
    StandInProcess standIn;
    standIn.setScript(QJsonObject{
        {"clipboard_peer", QJsonObject{{"files", QJsonObject{{"entries", QJsonArray{fileEntry("a.txt", "a")}}}}}}});
    ASSERT_TRUE(standIn.install());
    // The program alone finds no fusermount3 on its search path.
    LiteProcess app;
    ASSERT_TRUE(startProgram(app, {{"PATH", quillon::test::makeTempDir("empty-path").string()}})) << app.logText();
    ASSERT_TRUE(app.waitForLog("peer files: the peer's files are not offered: fusermount3 is not installed"))
        << app.logText();
    EXPECT_LE(1, app.count("will not be offered to this desktop: fusermount3 is not installed"));
    EXPECT_EQ(std::string::npos, xclip({"-o", "-t", "TARGETS"}).text.find("text/uri-list"));
    EXPECT_NE(0, xclip({"-o", "-t", "text/uri-list"}).exitCode);
    // Text copied on this desktop still reaches the service.
    ASSERT_EQ(0, xclip({"-i"}, "still text").exitCode);
    EXPECT_TRUE(QTest::qWaitFor([&] { return textsSent(standIn) == std::vector<std::string>{"still text"}; }, 20000))
        << app.logText();
    EXPECT_TRUE(ranges(standIn).empty());
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(PeerFilesE2eTest, AMountACrashLeftIsCleanedAtTheNextStart) {
    StandInProcess standIn;
    LiteProcess crashed;
    ASSERT_TRUE(startWithPeerFiles(standIn, crashed, QJsonObject{{"entries", QJsonArray{fileEntry("a.txt", "a")}}}))
        << crashed.logText();
    const std::vector<fs::path> pasted = pastedPaths();
    ASSERT_EQ(1u, pasted.size()) << crashed.logText();
    const fs::path instance = pasted[0].parent_path().parent_path();
    ::kill(static_cast<pid_t>(crashed.pid()), SIGKILL);
    ASSERT_NE(-1000, crashed.waitForExit(30s));
    // Nobody serves the mount any more; it stays until someone detaches it.
    ASSERT_EQ(1u, mountsBelow(instance).size());

    LiteProcess next;
    ASSERT_TRUE(startProgram(next)) << next.logText();
    EXPECT_TRUE(next.waitForLog("(1 stale mounts cleaned)")) << next.logText();
    EXPECT_EQ(std::vector<std::string>{}, mountsBelow(instance));
    EXPECT_FALSE(fs::exists(instance));
    next.sendTerminate();
    EXPECT_EQ(0, next.waitForExit(30s)) << next.logText();
}

// A copy the peer or the service breaks off.
struct Interruption {
    const char *what;
    const char *then;     // what the peer does after the first ranges
    bool killService;     // the service dies once the peer went silent
    bool shortTimeout;    // the engine waits kPeerTimeoutMs instead of 30 s
    bool mountGoesAtOnce; // the offer is gone with the copy's failure
};

class PeerFilesInterruptedTest : public PeerFilesE2eTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(PeerFilesInterruptedTest, TheCopyFailsWithAnIoErrorWithinTheTimeOutAndNoMountIsLeft) {
    const Interruption &interruption = GetParam();
    if (interruption.shortTimeout) {
        shortenPeerTimeout();
    }
    const fs::path big = quillon::test::makeTempDir("peer") / "big.bin";
    writeNoise(big, 16u << 20);
    const QJsonObject files{
        {"entries", QJsonArray{fileAt("big.bin", big)}}, {"after_ranges", 3}, {"then", interruption.then}};
    const QJsonObject peer{{"reoffer", QJsonArray{offered(13, "", std::string("n\0e\0w\0\0\0", 8))}}};
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_TRUE(startWithPeerFiles(standIn, app, files, peer, interruption.killService)) << app.logText();
    const std::vector<fs::path> pasted = pastedPaths();
    ASSERT_EQ(1u, pasted.size()) << app.logText();
    const fs::path mount = pasted[0].parent_path();
    const fs::path target = quillon::test::makeTempDir("pasted");

    QProcess copy;
    const auto start = std::chrono::steady_clock::now();
    copy.start("cp", {QString::fromStdString(pasted[0].string()), QString::fromStdString(target.string())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ranges(standIn).size() > 3; }, 20000)) << app.logText();
    if (interruption.killService) {
        standIn.kill();
    }
    const auto limit = interruption.shortTimeout ? std::chrono::milliseconds(kPeerTimeoutMs) + 8s : 10s;
    // The copy may have failed already while the ranges were counted; a
    // finished process makes waitForFinished answer false.
    ASSERT_TRUE(copy.state() == QProcess::NotRunning || copy.waitForFinished(static_cast<int>(limit.count()) + 5000))
        << app.logText();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(0, copy.exitCode());
    EXPECT_NE(std::string::npos, copy.readAllStandardError().toStdString().find("Input/output error"));
    EXPECT_LT(took, limit);
    RecordProperty("cp_failed_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (interruption.shortTimeout) {
        EXPECT_GE(took, std::chrono::milliseconds(kPeerTimeoutMs));
    }
    if (interruption.mountGoesAtOnce) {
        // The folder can only go after the unmount, so a look between the two
        // finds it still there: wait for both.
        EXPECT_TRUE(QTest::qWaitFor([&] { return mountsBelow(mount).empty() && !fs::exists(mount); }, 10000))
            << "mounted: " << mountsBelow(mount).size() << ", folder: " << fs::exists(mount) << "\n"
            << app.logText();
        // Other programs are no longer offered files that cannot be pasted:
        // the offer leaves the selection before the mount goes, so one look
        // once the mount is gone must find it withdrawn.
        EXPECT_EQ(std::string::npos, xclip({"-o", "-t", "TARGETS"}).text.find("text/uri-list")) << app.logText();
    }
    expectCleanExit(app, mount.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Interruptions, PeerFilesInterruptedTest,
                         ::testing::Values(Interruption{"the peer replaces its offer", "reoffer", false, false, true},
                                           Interruption{"the service dies", "silence", true, false, true},
                                           Interruption{"the peer stops answering", "silence", false, true, false}),
                         [](const ::testing::TestParamInfo<Interruption> &info) {
                             return std::string(info.param.then) + (info.param.killService ? "_service_dies" : "") +
                                    (info.param.shortTimeout ? "_at_the_time_out" : "");
                         });

} // namespace
