/*
 * Checks the file, folder, screen and process helpers of GlobalConfig against real files, links
 * and child processes. Each test builds its own small tree below a fresh temporary folder, calls a
 * helper with UTF-16 paths, then looks at the return value, the state of the disk and the captured
 * log lines. Much of the effort goes into links: listing must not follow folder links, and copying
 * must neither walk round a cycle nor write through a link in the target.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <QWindow>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/coreapp/utils/global_config.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "xbase/string_conv.h"

namespace {

namespace fs = std::filesystem;

// The helpers take UTF-16 paths while std::filesystem holds bytes here, so every path passes
// through this conversion, which reads the bytes as UTF-8.
std::u16string w(const fs::path &path) {
    return xbase::utf8ToUtf16(path.string());
}

class GlobalConfigTest : public ::testing::Test {
protected:
    fs::path dir_ = quillon::test::makeTempDir("global-config");
    quillon::test::LogCapture log_;
};

TEST_F(GlobalConfigTest, LogDirIsInThePersonsStateFolderNeverBesideTheProgram) {
    const fs::path exeDir = platform::executableFolder();
    EXPECT_EQ(GlobalConfig::getExeDir(), w(exeDir));
    const fs::path state = platform::xdgStateHome() / "quillon";
    // A log folder may already lie beside or above the program. Recording that first lets the end
    // of the test check that nothing changed, rather than demand that none exists.
    const bool hadBeside = fs::exists(exeDir / "log");
    const bool hadAbove = fs::exists(exeDir.parent_path() / "log");
    struct Case {
        std::u16string sub;
        bool useParent;
        fs::path expected;
    };
    // The useParent flag makes no difference to the result: "client" gives the same folder with
    // true and with false. An empty sub name gives the log folder itself.
    for (const Case &c : {Case{u"", false, state / "log"}, Case{u"client", true, state / "log" / "client"},
                          Case{u"client", false, state / "log" / "client"}}) {
        EXPECT_EQ(GlobalConfig::getLogDir(c.sub, c.useParent), w(c.expected));
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    // What the person did is theirs alone: every folder on the way is private.
    for (const fs::path &folder : {state, state / "log", state / "log" / "client"}) {
        struct stat st {};
        // lstat does not follow links, so a link standing in for one of these folders would show
        // its own mode and fail the check below.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly
        // owner read, write and enter.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(fs::exists(exeDir / "log"), hadBeside);
    EXPECT_EQ(fs::exists(exeDir.parent_path() / "log"), hadAbove);
}

TEST_F(GlobalConfigTest, MakeSureDirExist) {
    // An empty path is refused, a nested path is created with its parents, and a folder that
    // already exists counts as success. An ordinary file under that name is a failure and is
    // logged.
    EXPECT_FALSE(GlobalConfig::makeSureDirExist(u""));
    EXPECT_TRUE(GlobalConfig::makeSureDirExist(w(dir_ / "a" / "b")));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
    EXPECT_TRUE(GlobalConfig::makeSureDirExist(w(dir_ / "a")));
    quillon::test::writeBytes(dir_ / "file", "x");
    EXPECT_FALSE(GlobalConfig::makeSureDirExist(w(dir_ / "file")));
    EXPECT_TRUE(log_.has("error", "SHCreateDirectoryEx failed code:")) << log_.text();
}

// Of the tree below src, the walk must skip the cache folder, the link to an outside folder and
// the link back to src itself. Following that last one would never end.
TEST_F(GlobalConfigTest, EnumTotalFileSkipsCacheFoldersAndFolderLinks) {
    quillon::test::writeBytes(dir_ / "src" / "a.txt", "a");
    quillon::test::writeBytes(dir_ / "src" / "sub" / "b.dll", "b");
    quillon::test::writeBytes(dir_ / "src" / "WebViewCache" / "c.txt", "c");
    quillon::test::writeBytes(dir_ / "outside" / "d.txt", "d");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "src" / "linked");
    fs::create_directory_symlink(dir_ / "src", dir_ / "src" / "sub" / "loop");
    fs::create_symlink(dir_ / "outside" / "d.txt", dir_ / "src" / "file-link.txt");

    // The list starts with an entry to show that results are appended and earlier contents stay.
    std::vector<std::u16string> files{u"kept"};
    GlobalConfig::enumTotalFile(w(dir_ / "src"), files);
    // Directory order is not fixed, so the list is sorted before comparing. The paths begin with a
    // slash, which sorts before the k of "kept".
    std::sort(files.begin(), files.end());
    // The link to a file is listed under its own path in src, not under the path it points to.
    EXPECT_EQ(files, (std::vector<std::u16string>{w(dir_ / "src" / "a.txt"), w(dir_ / "src" / "file-link.txt"),
                                                  w(dir_ / "src" / "sub" / "b.dll"), u"kept"}));
    // The folder is named WebViewCache on disk but logged in lower case, so the name is matched
    // without regard to case.
    EXPECT_EQ(log_.count("ignore file path:webviewcache"), 1) << log_.text();

    GlobalConfig::enumTotalFile(w(dir_ / "missing"), files);
    // A missing folder adds nothing and leaves the four entries from before untouched.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_TRUE(log_.has("warning", "dir not exist dir:")) << log_.text();
}

TEST_F(GlobalConfigTest, CheckFileSize) {
    quillon::test::writeBytes(dir_ / "f.bin", "12345");
    EXPECT_TRUE(GlobalConfig::checkFileSize(w(dir_ / "f.bin"), 5, true));
    EXPECT_FALSE(GlobalConfig::checkFileSize(w(dir_ / "f.bin"), 4, true));
    // In the message file_size is the size the caller passed, 4, and target_size is the one
    // measured on disk, 5.
    EXPECT_TRUE(log_.has("warning", "size not equal file_size:4 target_size:5 path:")) << log_.text();
    log_.clear();
    // The last argument switches the warning: with false the missing file is still a failure, but
    // nothing is logged.
    EXPECT_FALSE(GlobalConfig::checkFileSize(w(dir_ / "none.bin"), 0, false));
    EXPECT_EQ(log_.text(), "");
    // An expected size of 0 does not make a missing file acceptable.
    EXPECT_FALSE(GlobalConfig::checkFileSize(w(dir_ / "none.bin"), 0, true));
    EXPECT_TRUE(log_.has("warning", "file not exist path:")) << log_.text();
}

TEST_F(GlobalConfigTest, CheckDirValidComparesProgramFilesOnly) {
    quillon::test::writeBytes(dir_ / "src" / "readme.txt", "long text");
    quillon::test::writeBytes(dir_ / "dst" / "readme.txt", "x");
    // The two readme.txt files differ, 9 bytes against 1, yet the check passes because text files
    // are not compared.
    EXPECT_TRUE(GlobalConfig::checkDirValid(w(dir_ / "src"), w(dir_ / "dst")));

    quillon::test::writeBytes(dir_ / "src" / "bin" / "App.EXE", "12345");
    quillon::test::writeBytes(dir_ / "dst" / "bin" / "App.EXE", "12345");
    EXPECT_TRUE(GlobalConfig::checkDirValid(w(dir_ / "src"), w(dir_ / "dst")));
    EXPECT_TRUE(log_.has("info", "check dir pass")) << log_.text();

    quillon::test::writeBytes(dir_ / "src" / "core.dll", "123");
    quillon::test::writeBytes(dir_ / "dst" / "core.dll", "1234");
    // The source file's size is the expected one: core.dll has 3 bytes in src and 4 in dst, so one
    // differing library fails the whole folder even though App.EXE still matches.
    EXPECT_FALSE(GlobalConfig::checkDirValid(w(dir_ / "src"), w(dir_ / "dst")));
    EXPECT_TRUE(log_.has("warning", "size not equal file_size:3 target_size:4")) << log_.text();
    EXPECT_TRUE(log_.has("warning", "checkFileSize failed target_path:")) << log_.text();

    // No folder called empty was created, so a source that does not exist is treated like one
    // without files and passes.
    EXPECT_TRUE(GlobalConfig::checkDirValid(w(dir_ / "empty"), w(dir_ / "dst")));
    EXPECT_TRUE(log_.has("info", "source dir is empty")) << log_.text();
}

TEST_F(GlobalConfigTest, CopyFolderKeepsWhatTheTargetHolds) {
    quillon::test::writeBytes(dir_ / "src" / "a.txt", "new a");
    quillon::test::writeBytes(dir_ / "src" / "b.txt", "new b");
    quillon::test::writeBytes(dir_ / "src" / "sub" / "c.dll", "new c");
    fs::create_directory_symlink(dir_ / "src", dir_ / "src" / "sub" / "loop");
    quillon::test::writeBytes(dir_ / "dst" / "a.txt", "old a");

    EXPECT_TRUE(GlobalConfig::copyFolder(w(dir_ / "src"), w(dir_ / "dst")));
    EXPECT_EQ(quillon::test::readBytes(dir_ / "dst" / "a.txt"), "old a");
    EXPECT_EQ(quillon::test::readBytes(dir_ / "dst" / "b.txt"), "new b");
    EXPECT_EQ(quillon::test::readBytes(dir_ / "dst" / "sub" / "c.dll"), "new c");
    // The link was copied as a link, not walked round its cycle.
    EXPECT_TRUE(fs::is_symlink(dir_ / "dst" / "sub" / "loop"));
}

TEST_F(GlobalConfigTest, CopyFolderReportsWhatCouldNotBeCopied) {
    EXPECT_FALSE(GlobalConfig::copyFolder(w(dir_ / "missing"), w(dir_ / "dst")));
    EXPECT_TRUE(log_.has("warning", "folder not exist source:")) << log_.text();

    // A file stands where the target needs a folder.
    quillon::test::writeBytes(dir_ / "src" / "sub" / "c.txt", "c");
    // With an ordinary file named sub in the target, the folder sub cannot be made, so c.txt has
    // nowhere to go and the whole copy reports failure.
    quillon::test::writeBytes(dir_ / "dst" / "sub", "a file");
    EXPECT_FALSE(GlobalConfig::copyFolder(w(dir_ / "src"), w(dir_ / "dst")));
    EXPECT_TRUE(log_.has("warning", "copy folder failed")) << log_.text();
}

// The outside folder stands for a place the copy was not asked to touch. A link to it sits first
// at a subfolder of the target, then at the target itself, and both must be refused.
TEST_F(GlobalConfigTest, CopyFolderNeverWritesThroughALinkInTheTarget) {
    quillon::test::writeBytes(dir_ / "src" / "sub" / "c.dll", "new c");
    quillon::test::writeBytes(dir_ / "src" / "top.txt", "top");
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "dst");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "dst" / "sub");
    EXPECT_FALSE(GlobalConfig::copyFolder(w(dir_ / "src"), w(dir_ / "dst")));
    // The return value alone would not prove the point: the file must also be absent from the
    // folder behind the link.
    EXPECT_FALSE(fs::exists(dir_ / "outside" / "c.dll"));
    EXPECT_TRUE(log_.has("warning", "destination is a link, refused path:")) << log_.text();

    // The target itself given as a link.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "dst2");
    EXPECT_FALSE(GlobalConfig::copyFolder(w(dir_ / "src"), w(dir_ / "dst2")));
    // top.txt lies directly in src, so it is the file that would appear here if the link at the
    // top were followed.
    EXPECT_FALSE(fs::exists(dir_ / "outside" / "top.txt"));
}

TEST_F(GlobalConfigTest, NativeResolutionOfTheWindowsScreen) {
    // Without a window there is no screen to ask, so the result is an empty size and a logged
    // error, not a crash.
    EXPECT_EQ(GlobalConfig::getNativeResolution(nullptr), QSize(0, 0));
    EXPECT_TRUE(log_.has("error", "Get native resolution failed error:")) << log_.text();
    // A QWindow needs a QGuiApplication to exist already, so the test program must create one
    // before this runs.
    QWindow window;
    const QSize size = GlobalConfig::getNativeResolution(&window);
    EXPECT_GT(size.width(), 0);
    EXPECT_GT(size.height(), 0);
}

TEST_F(GlobalConfigTest, LaunchProcessPassesArgumentsAsAVector) {
    // One argument with blanks and quotes arrives as one argument, unchanged.
    const fs::path out = dir_ / "out.txt";
    const std::u16string tricky = u"a b \"c\" ; $(d)";
    std::string error;
    // With sh -c, the first argument after the script becomes $0. The extra "sh" fills that place,
    // so the tricky text is $1 and the output path is $2.
    ASSERT_TRUE(
        GlobalConfig::launchProcess(u"/bin/sh", {u"-c", u"printf '%s' \"$1\" > \"$2\"", u"sh", tricky, w(out)}, error));
    EXPECT_EQ(error, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The launch does not wait for the child to finish. Waiting for the full text matters because
    // the shell creates the output file before printf writes to it, so the file's mere existence
    // would be too early a sign.
    while (quillon::test::readBytes(out) != xbase::utf16ToUtf8(tricky) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(quillon::test::readBytes(out), xbase::utf16ToUtf8(tricky));
    EXPECT_TRUE(log_.has("info", "CreateProcess success")) << log_.text();
}

TEST_F(GlobalConfigTest, LaunchProcessOfAMissingProgramFails) {
    std::string error;
    // A program that cannot be started is reported by the launch call itself, through its result
    // and the error text, and not left for the caller to discover later.
    EXPECT_FALSE(GlobalConfig::launchProcess(w(dir_ / "no-such-program"), {}, error));
    // Searching from position 0 and expecting 0 means the text must start with this prefix; what
    // follows it is left open.
    EXPECT_EQ(error.rfind("exec program error: ", 0), 0u) << error;
    EXPECT_TRUE(log_.has("error", "exec program error:")) << log_.text();
}

} // namespace
