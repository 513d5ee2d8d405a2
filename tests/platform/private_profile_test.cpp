/*
 * Checks reading and writing of INI files under the rules of the Windows private profile calls.
 * Each test writes a fresh file byte for byte, calls the library, and compares the returned text,
 * the last error code or the raw bytes left in the file. Sizes count UTF-16 units including
 * terminators, while returned lengths leave out the final one. Several tests write to one file in
 * sequence, so their later expectations build on the earlier calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/text.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;
using platform::getPrivateProfileString;

namespace {

// Binary mode keeps the line breaks exactly as given. The stream is a temporary, so the file is
// closed and complete before its path is returned.
fs::path writeIni(const std::string &content) {
    const fs::path file = quillon::test::makeTempDir("ini") / "test.ini";
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string readBack(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads one value and also checks the buffer's length: the n characters plus a terminator, or
// nothing at all for size 0. With "0123456789" and size 5, n is 4, the buffer holds 5 units and
// "0123" is returned.
std::u16string get(const fs::path &file, std::u16string_view section, std::u16string_view key,
                   std::u16string_view def = u"DEF", uint32_t size = 1024) {
    std::u16string buffer;
    const uint32_t n = getPrivateProfileString(section, key, def, buffer, size, file);
    EXPECT_EQ(buffer.size(), size ? n + 1 : 0);
    return buffer.substr(0, n);
}

// Each line exists for a rule in the table below. The comment contains an '=' so that it would
// pass for an entry if it were not recognised, and "[general]" repeats a section in another case
// with a bare line feed.
const char *kSample = "; comment=line\r\n"
                      "orphan=before any section\r\n"
                      "[General]\r\n"
                      "  Name  =  Alice Smith  \r\n"
                      "quoted=\"  spaced  \"\r\n"
                      "single='x'\r\n"
                      "lonequote=\"abc\r\n"
                      "mixed=\"abc'\r\n"
                      "empty=\r\n"
                      "eq=a=b\r\n"
                      "name=second\r\n"
                      "noequals\r\n"
                      "[general]\n"
                      "other=from second section\n"
                      "[ Spaced ]\r\n"
                      "k=v\r\n"
                      "[Unicode]\r\n"
                      "\xE5\x90\x8D=\xE5\x80\xBC\r\n";

} // namespace

TEST(PrivateProfile, ReadsValuesWithTheHostRules) {
    const fs::path file = writeIni(kSample);
    const struct {
        std::u16string section, key, expected;
    } cases[] = {
        {u"General", u"Name", u"Alice Smith"},  // blanks around names and values trimmed
        {u"GENERAL", u"NAME", u"Alice Smith"},  // ASCII case-insensitive
        {u"General", u"quoted", u"  spaced  "}, // one pair of quotes removed, inner blanks kept
        {u"General", u"single", u"x"},          //
        {u"General", u"lonequote", u"\"abc"},   // unmatched quote kept
        {u"General", u"mixed", u"\"abc'"},      //
        {u"General", u"empty", u""},            //
        {u"General", u"eq", u"a=b"},            // everything after the first '='
        {u"General", u"other", u"DEF"},         // only the first matching section counts
        {u"General", u"noequals", u"DEF"},      //
        {u"General", u"orphan", u"DEF"},        // entries before any section never match
        {u"General", u"; comment", u"DEF"},     //
        {u"Spaced", u"k", u"v"},                // section names trimmed
        {u"Unicode", u"\u540d", u"\u503c"},     // UTF-8 file content
        {u"Missing", u"k", u"DEF"},             //
        {u"General", u"missing", u"DEF"},       //
    };
    for (const auto &c : cases) {
        EXPECT_EQ(get(file, c.section, c.key), c.expected)
            << platform::utf16ToUtf8(c.section) << "/" << platform::utf16ToUtf8(c.key);
    }
    // "name" appears twice in the section: the first one wins.
    EXPECT_EQ(get(file, u"general", u"name"), u"Alice Smith");
}

TEST(PrivateProfile, DefaultsCutsAndErrorCodes) {
    const fs::path file = writeIni("[s]\r\nlong=0123456789\r\n");
    // One unit of the size goes to the terminator: 5 leaves four digits, and 11 is exactly enough
    // for all ten.
    EXPECT_EQ(get(file, u"s", u"long", u"", 5), u"0123");
    EXPECT_EQ(get(file, u"s", u"long", u"", 11), u"0123456789");
    EXPECT_EQ(get(file, u"s", u"long", u"", 0), u"");
    // Checked after three reads of an existing key, two of them cut: none of that counts as an
    // error.
    EXPECT_EQ(platform::getLastError(), 0u);
    EXPECT_EQ(get(file, u"s", u"none", u"dflt   "), u"dflt"); // trailing blanks of the default dropped
    // A missing key falls back to the default and sets 2, the same code as a missing file further
    // down.
    EXPECT_EQ(platform::getLastError(), 2u);
    // The default is cut to the buffer just like a value.
    EXPECT_EQ(get(file, u"s", u"none", u"abcdef", 4), u"abc");
    std::u16string buffer;
    EXPECT_EQ(getPrivateProfileString(u"s", u"none", std::nullopt, buffer, 10, file), 0u);
    EXPECT_EQ(get(file.parent_path() / "absent.ini", u"s", u"long"), u"DEF");
    EXPECT_EQ(platform::getLastError(), 2u);
}

TEST(PrivateProfile, EnumeratesSectionsAndKeysWithCuts) {
    const fs::path file = writeIni("[One]\r\na=1\r\nB=2\r\nb=3\r\n[two]\r\n[ONE]\r\nc=4\r\n[Three]\r\n");
    // "[ONE]" is the same section as "[One]", so it is listed once, in its first spelling.
    EXPECT_EQ(platform::privateProfileSectionNames(file), (std::vector<std::u16string>{u"One", u"two", u"Three"}));
    // "b" repeats "B" and is dropped, and "c" is absent because it stands in the second "[ONE]".
    EXPECT_EQ(platform::privateProfileKeyNames(u"one", file), (std::vector<std::u16string>{u"a", u"B"}));
    EXPECT_TRUE(platform::privateProfileKeyNames(u"two", file).empty());
    EXPECT_TRUE(platform::privateProfileKeyNames(u"none", file).empty());

    std::u16string buffer;
    // 4 + 4 + 6 = 14 units for the three names with their terminators; the one that closes the
    // list is in the buffer but not in the count.
    EXPECT_EQ(platform::getPrivateProfileSectionNames(buffer, 100, file), 14u);
    EXPECT_EQ(buffer, std::u16string(u"One\0two\0Three\0\0", 15));
    // Too small: the list is cut and ends with two terminators; the result is size - 2.
    EXPECT_EQ(platform::getPrivateProfileSectionNames(buffer, 7, file), 5u);
    EXPECT_EQ(buffer, std::u16string(u"One\0t\0\0", 7));
    // The cut name "t" looks like any other entry after splitting, so a caller can notice the cut
    // only by the returned length.
    EXPECT_EQ(platform::splitProfileList(buffer), (std::vector<std::u16string>{u"One", u"t"}));
    // Without a key the call lists the keys. "a" and "B" would need 5 units; with 4, two are kept
    // ("a" and its terminator) and two terminators follow.
    EXPECT_EQ(getPrivateProfileString(u"One", std::nullopt, std::nullopt, buffer, 4, file), 2u);
    EXPECT_EQ(buffer, std::u16string(u"a\0\0\0", 4).substr(0, 4));
}

TEST(PrivateProfile, ReadsIntegersAsTheHostDoes) {
    const fs::path file = writeIni("[n]\r\npos=42\r\nneg=-1\r\nplus=+7\r\nhex=0x1F\r\ntail=12ab\r\n"
                                   "word=abc\r\nempty=\r\nquoted=\"5\"\r\nwrap=4294967295\r\n");
    // Digits are read up to the first other character, so "12ab" gives 12 and "abc" gives 0. An
    // empty value is treated like a missing key and gives the default 99. Quotes are removed
    // before the number is read, and 4294967295 wraps to -1 in 32 bits.
    const struct {
        std::u16string key;
        int32_t expected;
    } cases[] = {{u"pos", 42}, {u"neg", -1},   {u"plus", 7},     {u"hex", 31},   {u"tail", 12},
                 {u"word", 0}, {u"empty", 99}, {u"missing", 99}, {u"quoted", 5}, {u"wrap", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(platform::getPrivateProfileInt(u"n", c.key, 99, file), c.expected) << platform::utf16ToUtf8(c.key);
    }
}

TEST(PrivateProfile, WritesKeepEveryOtherLine) {
    // Mixes the things a rewrite could damage: comments, a blank line, a bare line feed after
    // "[B]" and a last line without a break.
    const fs::path file = writeIni("; keep me\r\n[A]\r\nx = 1\r\ny=2\r\n\r\n; about B\r\n[B]\nz=3");
    ASSERT_TRUE(platform::writePrivateProfileString(u"a", u"X", u"10", file)); // replaced in place, first spelling kept
    ASSERT_TRUE(platform::writePrivateProfileString(u"A", u"new", u"n", file)); // after the last entry of A
    ASSERT_TRUE(platform::writePrivateProfileString(u"B", u"w", u"4", file));   // last line had no break
    ASSERT_TRUE(platform::writePrivateProfileString(u"C", u"k", u"v v", file)); // new section at the end
    // "new" goes before the blank line that ends section A. The blanks around '=' vanish only in
    // the replaced line, and "[B]" keeps its bare line feed.
    EXPECT_EQ(readBack(file), "; keep me\r\n[A]\r\nx=10\r\ny=2\r\nnew=n\r\n\r\n; about B\r\n[B]\nz=3\r\nw=4\r\n"
                              "[C]\r\nk=v v\r\n");
    EXPECT_EQ(get(file, u"c", u"K"), u"v v");

    ASSERT_TRUE(platform::writePrivateProfileString(u"a", u"y", std::nullopt, file));         // delete key
    ASSERT_TRUE(platform::writePrivateProfileString(u"B", std::nullopt, std::nullopt, file)); // delete section
    ASSERT_TRUE(platform::writePrivateProfileString(u"Z", u"q", std::nullopt, file));         // nothing to delete
    // The comment about B survives the removal of B, because it stands above the header and so
    // belongs to section A.
    EXPECT_EQ(readBack(file), "; keep me\r\n[A]\r\nx=10\r\nnew=n\r\n\r\n; about B\r\n[C]\r\nk=v v\r\n");
}

TEST(PrivateProfile, WriteCreatesTheFileButNotItsFolder) {
    const fs::path dir = quillon::test::makeTempDir("ini-create");
    ASSERT_TRUE(platform::writePrivateProfileString(u"S", u"k", u"\u503c", dir / "new.ini"));
    EXPECT_EQ(readBack(dir / "new.ini"), "[S]\r\nk=\xE5\x80\xBC\r\n");
    // Deleting from a file that does not exist succeeds, and must not create it.
    EXPECT_TRUE(platform::writePrivateProfileString(u"S", u"k", std::nullopt, dir / "absent.ini"));
    EXPECT_FALSE(fs::exists(dir / "absent.ini"));
    EXPECT_FALSE(platform::writePrivateProfileString(u"S", u"k", u"v", dir / "missing" / "x.ini"));
    EXPECT_EQ(platform::getLastError(), 3u);
}

TEST(PrivateProfile, RefusesTextThatWouldForgeOtherEntries) {
    const fs::path file = writeIni("[S]\r\nk=v\r\n");
    // Written as they are, these would be read back as something else: a line break starts a new
    // entry or section, '=' moves the split between key and value, ']' ends the header early, and
    // a leading '[' makes a header out of a key.
    const struct {
        std::u16string section, key, value;
    } refused[] = {{u"S", u"k", u"v\r\n[Admin]\r\nx=1"},
                   {u"S", u"a=b", u"v"},
                   {u"S]", u"k", u"v"},
                   {u"S\n", u"k", u"v"},
                   {u"S", u"[k", u"v"},
                   {u"S", u"", u"v"},
                   // names the reader would trim into something else
                   {u"S", u" [b]", u"v"},
                   {u"S", u"\t;c", u"v"},
                   {u"S", u"k ", u"v"},
                   {u" S", u"k", u"v"},
                   {u"S\t", u"k", u"v"}};
    for (const auto &r : refused) {
        EXPECT_FALSE(platform::writePrivateProfileString(r.section, r.key, r.value, file));
        EXPECT_EQ(platform::getLastError(), 87u);
    }
    // Compared once after the loop, so none of the refused writes may have touched the file.
    EXPECT_EQ(readBack(file), "[S]\r\nk=v\r\n");
}

TEST(PrivateProfile, KeepsAByteOrderMark) {
    // The first three bytes are the UTF-8 byte order mark. Unless the reader skips them, the first
    // line does not begin with '[' and section S is not found.
    const fs::path file = writeIni("\xEF\xBB\xBF[S]\r\nk=v\r\n");
    EXPECT_EQ(get(file, u"S", u"k"), u"v");
    ASSERT_TRUE(platform::writePrivateProfileString(u"S", u"k", u"w", file));
    EXPECT_EQ(readBack(file), "\xEF\xBB\xBF[S]\r\nk=w\r\n");
}
