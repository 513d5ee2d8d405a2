/*
 * Runs the file helpers against real files: whole-file reads and writes, directory creation,
 * copying, deletion, listing and tree removal. Each test asks makeTempDir for a directory,
 * prepares it with the standard library, then checks the helpers by their return values or through
 * std::filesystem. Paths reach the helpers as UTF-16, by way of w() for plain names and
 * platform::localPathToUtf16 for names that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/local_names.h"
#include "platform/text.h"
#include "support/temp_sysroot.h"
#include "xbase/file_util.h"

using namespace xbase;

namespace {
std::u16string w(const std::filesystem::path &p) {
    return platform::utf8ToUtf16(p.string());
}
} // namespace

TEST(FileUtil, WholeFileReadsAndWrites) {
    const auto dir = quillon::test::makeTempDir("xfile");
    const std::u16string file = w(dir / "data.bin");
    // The length is given because the literal holds a NUL; built from a plain C string it would
    // end after "abc" and the bytes behind the NUL would go untested.
    EXPECT_EQ(writeFile(file, std::string("abc\0def", 7)), 7);
    EXPECT_EQ(queryFileSize(file), 7);
    std::string content;
    EXPECT_TRUE(readFileToString(file, content));
    EXPECT_EQ(content, std::string("abc\0def", 7));
    char buf[8];
    EXPECT_EQ(readFile(file, buf, 7), 7);
    // The buffer has room for 8 bytes but the file holds 7: a short read is reported as -1, not as
    // a partial count.
    EXPECT_EQ(readFile(file, buf, 8), -1);

    EXPECT_EQ(writeFile(w(dir / "empty"), std::string()), 0);
    // A non-empty start value proves that reading an empty file clears the string.
    content = "x";
    EXPECT_TRUE(readFileToString(w(dir / "empty"), content));
    EXPECT_EQ(content, "");
    EXPECT_FALSE(readFileToString(w(dir / "missing"), content));
    EXPECT_EQ(queryFileSize(w(dir / "missing")), -1);
    // The parent "no" does not exist and is not created, so the result is -1, distinct from the 0
    // of an empty write.
    EXPECT_EQ(writeFile(w(dir / "no" / "dir"), "x"), -1);
}

TEST(FileUtil, CreateDirectoryStopsAtAFileInTheWay) {
    const auto dir = quillon::test::makeTempDir("xdirs");
    EXPECT_TRUE(createDirectory(w(dir / "a/b/c")));
    EXPECT_TRUE(pathExists(w(dir / "a/b/c"), true));
    EXPECT_TRUE(createDirectory(w(dir / "a/b/c/")));
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(createDirectory(w(dir / "file/sub/deeper")));
    EXPECT_FALSE(pathExists(w(dir / "file/sub")));
    // The true argument demands a directory, so an existing regular file does not count.
    EXPECT_FALSE(pathExists(w(dir / "file"), true));
    // A path far beyond the host's fixed buffers is created, not cut.
    std::filesystem::path deep = dir;
    // Sixty times "/component" adds 600 characters to the base path.
    for (int i = 0; i < 60; ++i) {
        deep /= "component";
    }
    EXPECT_TRUE(createDirectory(w(deep)));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
}

TEST(FileUtil, CopyDeleteListAndRemoveTrees) {
    const auto dir = quillon::test::makeTempDir("xcopy");
    std::ofstream(dir / "src") << "one";
    std::ofstream(dir / "dst") << "old";
    EXPECT_TRUE(copyFile(w(dir / "src"), w(dir / "dst")));
    std::string content;
    EXPECT_TRUE(readFileToString(w(dir / "dst"), content));
    EXPECT_EQ(content, "one");
    EXPECT_FALSE(copyFile(w(dir / "src"), u"/" + std::u16string(259, u'x')));

    std::filesystem::create_directory(dir / "empty");
    auto names = listDirectory(w(dir / "empty"));
    // The order of a listing is not part of the check, hence the sort. An empty directory still
    // yields "." and "..", while an empty path yields nothing.
    names.sort();
    EXPECT_EQ(names, (std::list<std::u16string>{u".", u".."}));
    EXPECT_TRUE(listDirectory(u"").empty());

    EXPECT_TRUE(deleteFile(w(dir / "dst")));
    EXPECT_FALSE(deleteFile(w(dir / "dst")));
    EXPECT_FALSE(deleteFile(w(dir / "empty")));

    std::filesystem::create_directories(dir / "tree/x/y");
    std::ofstream(dir / "tree/x/y/f") << "1";
    deleteDirectoryTree(w(dir / "tree"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    std::filesystem::create_directories(dir / "tree2/x");
    EXPECT_TRUE(deleteDirectoryWithShell(w(dir / "tree2")));
    // A tree that is already gone counts as removed; a regular file, next, is refused.
    EXPECT_TRUE(deleteDirectoryWithShell(w(dir / "tree2")));
    EXPECT_FALSE(deleteDirectoryWithShell(w(dir / "src")));

    std::u16string cwd;
    EXPECT_TRUE(getCurrentDirectory(cwd));
    EXPECT_EQ(cwd.back(), u'/');
}

// A name that is not UTF-8 is listed in its local-name form and that form
// reaches the same file again: a tree holding such names is read and removed
// whole, where a name read as text would name a file that is not there.
TEST(FileUtil, NamesThatAreNotUtf8KeepTheirBytes) {
    const auto dir = quillon::test::makeTempDir("xbytes");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    const std::string odd = "a\xFF"
                            "b";
    std::filesystem::create_directories(dir / "tree" / odd / "c\xE4\xB8");
    std::ofstream(dir / "tree" / odd / "c\xE4\xB8" / "f") << "1";
    std::ofstream(dir / "tree" / odd / "g\xFE") << "22";

    const std::u16string folder = platform::localPathToUtf16((dir / "tree" / odd).native());
    auto names = listDirectory(folder);
    names.sort();
    // Each byte outside valid UTF-8 is listed as 0xDC00 plus its value, so E4 becomes DCE4 and FE
    // becomes DCFE, while "c" and "g" stay as they are.
    EXPECT_EQ(names, (std::list<std::u16string>{u".", u"..", u"c\xDCE4\xDCB8", u"g\xDCFE"}));
    EXPECT_TRUE(pathExists(folder, true));
    EXPECT_EQ(queryFileSize(folder + u"/g\xDCFE"), 2);
    std::string content;
    EXPECT_TRUE(readFileToString(folder + u"/c\xDCE4\xDCB8/f", content));
    EXPECT_EQ(content, "1");

    deleteDirectoryTree(platform::localPathToUtf16((dir / "tree").native()));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}
