/*
 * Loads small key=value files into the process-wide string table and looks keys up in it. The
 * table is shared static state, so each test loads its own content before its first lookup. A
 * lookup that finds nothing returns the key itself, which is how the tests recognize lines the
 * loader ignored.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_sysroot.h"
#include "xbase/string_table.h"

namespace {

// Binary mode keeps the line ends as given, so the loader sees the real "\r\n".
std::filesystem::path writeFile(const std::string &content) {
    auto path = quillon::test::makeTempDir("strings") / "strings.txt";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(StringTable, LoadsLinesByTheirRulesAndLooksUp) {
    EXPECT_TRUE(StringTable::load(writeFile("\xEF\xBB\xBF"
                                            "Bom=x\n"
                                            "Title = Hello\r\n"
                                            "Title=World\n"
                                            "key=a=b\n"
                                            "pair==value\n"
                                            ";comment=x\n"
                                            "a;b=c\n"
                                            "noequals\n"
                                            "multi=line\\r\\nnext\n"
                                            "  padded =   value with blanks   \n"
                                            "wide=\xE4\xB8\xAD\n")));
    // Where key and text are equal the line was not stored. Of two "Title" lines the later wins,
    // "pair==value" still splits into two parts, and the written-out \r\n in "multi" becomes real
    // control characters.
    const struct {
        const char16_t *key, *text;
    } cases[] = {
        {u"Title", u"World"},
        {u"key", u"key"}, // value holds another "=": ignored
        {u"pair", u"value"},
        {u";comment", u";comment"},
        {u"a;b", u"a;b"},
        {u"multi", u"line\r\nnext"},
        {u"padded", u"value with blanks"},
        {u"wide", u"\u4E2D"},
        {u"Bom", u"Bom"}, // the byte-order mark stays part of the first key
        {u"STRID_CANCEL", u"STRID_CANCEL"},
        {u"", u""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(StringTable::getString(c.key), c.text);
    }
    EXPECT_EQ(StringTable::getString(u"\uFEFFBom"), u"x");
}

TEST(StringTable, UnreadableFileEmptiesTheTable) {
    ASSERT_TRUE(StringTable::load(writeFile("k=v\n")));
    EXPECT_EQ(StringTable::getString(u"k"), u"v");
    // A failed load drops the earlier entries as well, so a caller cannot count on the old table
    // after a false result.
    EXPECT_FALSE(StringTable::load(quillon::test::currentSysroot() / "missing.txt"));
    EXPECT_TRUE(StringTable::instance().empty());
    EXPECT_EQ(StringTable::getString(u"k"), u"k");
}

} // namespace
