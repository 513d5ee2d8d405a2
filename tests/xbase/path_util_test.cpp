/*
 * Checks pure string operations on Windows-style paths: taking out the directory, file name and
 * extension, replacing the file name, splitting into components and normalizing separators. No
 * file is touched, so the paths need not exist.
 */
#include <gtest/gtest.h>

#include "xbase/path_util.h"

using namespace xbase;

TEST(PathUtil, DirectoryFileNameAndExtension) {
    // An output is compared only when its flag is true, so its content after a failure is left
    // open. The directory ends at the last separator of either kind but the name starts after the
    // last backslash: "C:\a\b/c.txt" gives "C:\a\b/" and "b/c.txt", which overlap.
    const struct {
        std::u16string path;
        bool dirOk;
        std::u16string dir;
        bool nameOk;
        std::u16string name;
        bool extOk;
        std::u16string ext;
    } cases[] = {
        {u"C:\\dir\\file.txt", true, u"C:\\dir\\", true, u"file.txt", true, u".txt"},
        {u"file.txt", false, u"", true, u"file.txt", true, u".txt"},
        {u"x", false, u"", true, u"x", false, u""},
        {u"\\file.txt", false, u"", true, u"file.txt", true, u".txt"},
        {u"C:\\dir\\", true, u"C:\\dir\\", false, u"", false, u""},
        {u"C:\\a\\b/c.txt", true, u"C:\\a\\b/", true, u"b/c.txt", true, u".txt"},
        {u"C:\\dir.d\\file", true, u"C:\\dir.d\\", true, u"file", false, u""},
        {u"archive.tar.gz", false, u"", true, u"archive.tar.gz", true, u".gz"},
        {u"", false, u"", false, u"", false, u""},
    };
    for (const auto &c : cases) {
        std::u16string dir, name, ext;
        EXPECT_EQ(getPathDirectory(c.path, dir), c.dirOk);
        EXPECT_EQ(getPathFileName(c.path, name), c.nameOk);
        EXPECT_EQ(getPathExtension(c.path, ext), c.extOk);
        if (c.dirOk) {
            EXPECT_EQ(dir, c.dir);
        }
        if (c.nameOk) {
            EXPECT_EQ(name, c.name);
        }
        if (c.extOk) {
            EXPECT_EQ(ext, c.ext);
        }
    }
    std::u16string replaced;
    EXPECT_TRUE(replacePathFileName(u"C:\\d\\a.txt", u"b.ini", replaced));
    EXPECT_EQ(replaced, u"C:\\d\\b.ini");
    // Without a directory part there is nothing to put the new name behind, so the call fails.
    EXPECT_FALSE(replacePathFileName(u"a.txt", u"b.ini", replaced));
}

TEST(PathUtil, SplitAndNormalize) {
    PathComponents parts;
    EXPECT_TRUE(splitPathComponents(u"C:\\a//b\\", kPathSeparators, parts));
    // Each component keeps one closing separator, turned into a backslash, and the run "//" counts
    // as one. A last part without a separator, like "y" below, stays bare.
    EXPECT_EQ(parts, (PathComponents{u"C:\\", u"a\\", u"b\\"}));
    EXPECT_TRUE(splitPathComponents(u"/x/y", kPathSeparators, parts));
    EXPECT_EQ(parts, (PathComponents{u"\\", u"x\\", u"y"}));
    EXPECT_FALSE(splitPathComponents(nullptr, kPathSeparators, parts));
    // Runs are not always cut to one: three backslashes leave two, while two slashes leave one.
    EXPECT_EQ(normalizePathSeparators(u"a/b\\\\\\c//d"), u"a\\b\\\\c\\d");
    EXPECT_TRUE(isPathSeparator(u'/'));
    EXPECT_FALSE(isPathSeparator(u'\0'));
    EXPECT_FALSE(pathStartsWithSeparator(u""));
    EXPECT_TRUE(pathEndsWithSeparator(u"a/"));
}
