// The locked operations of IniSettings: their byte grammar and their guarantee
// that concurrent writers in separate processes lose no entry.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include "biz_common/utils/ini_settings.h"
#include "support/ascii16.h"
#include "support/file_bytes.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

using quillon::test::u16;

// One row drives a full cycle: put the bytes of before in place, read, write value, compare the
// file with after, then read value back.
struct GrammarCase {
    const char *name;
    const char *before; // nullptr: no file
    const char *section;
    const char *key;
    const char *readBefore; // what the locked read answers before the write
    const char *value;
    const char *after; // the file's bytes after the locked write
};

// The writer ends a line at each CR and each LF, then joins the lines with LF and adds no final
// break. So "[S]\r\nK=old\r\n" splits into "[S]", "", "K=old" and "", which join to
// "[S]\n\nK=new\n"; a further write drops the last break. In the unclosed bracket row the writer
// stops at "[broken" and inserts K=new above it, while the reader runs past that line. The next
// read still gives "new" because the first match wins.
const GrammarCase kGrammarCases[] = {
    {"missing file", nullptr, "S", "K", "", "V", "[S]\nK=V"},
    {"LF", "[S]\nA=1\nK=old\n[T]\nK=t\n", "S", "K", "old", "new", "[S]\nA=1\nK=new\n[T]\nK=t"},
    {"CRLF leaves an empty line after each line", "[S]\r\nK=old\r\n", "S", "K", "old", "new", "[S]\n\nK=new\n"},
    {"rewriting the CRLF result is stable", "[S]\n\nK=new\n", "S", "K", "new", "new", "[S]\n\nK=new"},
    {"CR alone ends a line", "[S]\rK=old\r", "S", "K", "old", "new", "[S]\nK=new"},
    {"blank before the header makes no header", " [S]\nK=1", "S", "K", "", "2", " [S]\nK=1\n[S]\nK=2"},
    {"blanks inside the brackets belong to the name", "[ S ]\nK=1", " S ", "K", "1", "2", "[ S ]\nK=2"},
    {"section names are case-sensitive", "[s]\nK=1", "S", "K", "", "2", "[s]\nK=1\n[S]\nK=2"},
    {"key with a blank before the equals sign", "[S]\nK =1", "S", "K", "", "2", "[S]\nK =1\nK=2"},
    {"value keeps everything after the first equals sign", "[S]\nK=x=y", "S", "K", "x=y", "a=b", "[S]\nK=a=b"},
    {"semicolon starts a key, not a comment", "[S]\n;K=1", ";K", "K", "", "2", "[S]\n;K=1\n[;K]\nK=2"},
    {"semicolon key is found under its own name", "[S]\n;K=1", "S", ";K", "1", "2", "[S]\n;K=2"},
    {"lines before the first header never match", "K=0\n[S]\nK=1", "S", "K", "1", "2", "K=0\n[S]\nK=2"},
    {"key alone before any header is not the section's", "K=0\n[T]\nA=1", "S", "K", "", "2", "K=0\n[T]\nA=1\n[S]\nK=2"},
    {"new key goes after the blank lines that end its section", "[S]\nA=1\n\n[T]\nB=2", "S", "K", "", "v",
     "[S]\nA=1\n\nK=v\n[T]\nB=2"},
    {"two sections of one name: read the first, write both", "[S]\nK=1\n[S]\nK=2", "S", "K", "1", "3",
     "[S]\nK=3\n[S]\nK=3"},
    {"an unclosed bracket line ends the section for the writer only", "[S]\nA=1\n[broken\nK=old", "S", "K", "old",
     "new", "[S]\nA=1\nK=new\n[broken\nK=old"},
    {"values are not trimmed or unquoted", "[S]\nK= \"q\" ", "S", "K", " \"q\" ", "\"x\"", "[S]\nK=\"x\""},
    {"empty value", "[S]\nK=", "S", "K", "", "", "[S]\nK="},
    {"line without equals sign is kept", "[S]\njunk\nK=1", "S", "K", "1", "2", "[S]\njunk\nK=2"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// GrammarCase. Without it, failure messages would describe a row by its raw contents instead of
// its name.
void PrintTo(const GrammarCase &c, std::ostream *os) {
    *os << c.name;
}

class IniSettingsGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(IniSettingsGrammar, ReadsAndRewritesExactBytes) {
    const GrammarCase &c = GetParam();
    const fs::path file = quillon::test::makeTempDir("ini-grammar") / "shared.ini";
    // A row with a null before leaves the file absent, so the read must cope with that and the
    // write must create it.
    if (c.before) {
        quillon::test::writeBytes(file, c.before);
    }
    IniSettings ini(u16(file.string()));

    EXPECT_EQ(ini.getValueByGroupFile(u16(c.section), u16(c.key)), u16(c.readBefore));
    EXPECT_TRUE(ini.setValueByGroupFile(u16(c.section), u16(c.key), u16(c.value)));
    EXPECT_EQ(quillon::test::readBytes(file), c.after);
    EXPECT_EQ(ini.getValueByGroupFile(u16(c.section), u16(c.key)), u16(c.value));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// "CR alone ends a line" becomes CR_alone_ends_a_line. Two row names that differ only in
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Table, IniSettingsGrammar, ::testing::ValuesIn(kGrammarCases),
                         [](const ::testing::TestParamInfo<GrammarCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can hold, hence the cast.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(IniSettingsLocked, Utf8TextsRoundTrip) {
    const fs::path file = quillon::test::makeTempDir("ini-utf8") / "shared.ini";
    IniSettings ini(u16(file.string()));
    const std::u16string section = u"\u7528\u6237-42";
    const std::u16string value = u"\u4E2D\u6587 \U0001F600";
    ASSERT_TRUE(ini.setValueByGroupFile(section, u"value", value));
    EXPECT_EQ(ini.getValueByGroupFile(section, u"value"), value);
    // Comparing bytes proves that the file holds UTF-8, which a round trip alone would not. The
    // last character is a surrogate pair in UTF-16 and must become one four-byte sequence, F0 9F
    // 98 80, not two three-byte ones.
    EXPECT_EQ(quillon::test::readBytes(file),
              "[\xE7\x94\xA8\xE6\x88\xB7-42]\nvalue=\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80");
}

TEST(IniSettingsLocked, MissingFileReadsEmptyAndCreatesFolderOnWrite) {
    const fs::path file = quillon::test::makeTempDir("ini-missing") / "a" / "b" / "shared.ini";
    IniSettings ini(u16(file.string()));
    EXPECT_EQ(ini.getValueByGroupFile(u"S", u"K"), u"");
    // Reading must leave the disk untouched; only the write may create the two missing folders and
    // the file.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(ini.setValueByGroupFile(u"S", u"K", u"V"));
    EXPECT_EQ(quillon::test::readBytes(file), "[S]\nK=V");
}

TEST(IniSettingsLocked, PathWhoseNameLeavesItsFolderIsRefused) {
    const fs::path dir = quillon::test::makeTempDir("ini-guard");
    fs::create_directories(dir / "sub");
    // The last part of this path is "..", so it names the parent folder rather than a file inside
    // sub. The write must be refused and leave the folder as it was, and the read answers empty.
    IniSettings ini(u16((dir / "sub" / "..").string()));
    EXPECT_FALSE(ini.setValueByGroupFile(u"S", u"K", u"V"));
    EXPECT_EQ(ini.getValueByGroupFile(u"S", u"K"), u"");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_FALSE(fs::exists(dir / "S"));
}

TEST(IniSettingsLocked, UnreadableContentIsNeverRewritten) {
    // A folder in place of the file cannot be read; writing from an empty
    // content would replace it with a file holding only the new entry.
    const fs::path dir = quillon::test::makeTempDir("ini-unreadable");
    const fs::path file = dir / "shared.ini";
    fs::create_directories(file);
    IniSettings ini(u16(file.string()));
    EXPECT_FALSE(ini.setValueByGroupFile(u"S", u"K", u"V"));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(IniSettingsLocked, LineBreaksThatWouldAddEntriesAreRefused) {
    const fs::path file = quillon::test::makeTempDir("ini-breaks") / "shared.ini";
    IniSettings ini(u16(file.string()));
    ASSERT_TRUE(ini.setValueByGroupFile(u"S", u"K", u"V"));
    // Each text would split into extra lines when the file is next read: the first would add a
    // section Admin with x=1. A lone CR is refused as well, because the grammar ends a line there
    // too. Section, key and value are all covered.
    const struct {
        std::u16string section, key, value;
    } refused[] = {
        {u"S", u"K", u"v\n[Admin]\nx=1"}, {u"S", u"K", u"v\rx=1"}, {u"S", u"K\nx", u"1"}, {u"S\r\n[T]", u"K", u"1"}};
    for (const auto &r : refused) {
        EXPECT_FALSE(ini.setValueByGroupFile(r.section, r.key, r.value));
    }
    EXPECT_EQ(quillon::test::readBytes(file), "[S]\nK=V");
    EXPECT_EQ(ini.getValueByGroupFile(u"Admin", u"x"), u"");
}

// Runs inside the child processes of the test below.
TEST(IniSettingsLockedChild, WriteKeys) {
    const char *file = std::getenv("QUILLON_INI_CHILD_FILE");
    const char *tag = std::getenv("QUILLON_INI_CHILD_TAG");
    // In an ordinary run these variables are unset and the test skips itself; the parent test sets
    // both for its children.
    if (!file || !tag) {
        GTEST_SKIP() << "only run as the child of ConcurrentProcessesLoseNoUpdate";
    }
    IniSettings ini(u16(file));
    // Every write rereads and rewrites the shared file, so 200 rounds give the two processes many
    // chances to collide. The tag keeps their keys apart, first_0 against second_0, so an absent
    // key means a lost update. A failed assertion makes the process exit with a nonzero code,
    // which the parent checks.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(ini.setValueByGroupFile(u"shared", u16(std::string(tag) + "_" + std::to_string(i)),
                                            u16(std::to_string(i))));
    }
}

TEST(IniSettingsLocked, ConcurrentProcessesLoseNoUpdate) {
    const fs::path file = quillon::test::makeTempDir("ini-concurrent") / "shared.ini";
    // The children run this same test binary. The link is resolved here, in the parent, and relies
    // on Linux's /proc.
    const QString self = QString::fromStdString(fs::read_symlink("/proc/self/exe").string());
    QProcess children[2];
    const char *tags[2] = {"first", "second"};
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other and test no concurrency.
    for (int n = 0; n < 2; ++n) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUILLON_INI_CHILD_FILE", QString::fromStdString(file.string()));
        env.insert("QUILLON_INI_CHILD_TAG", tags[n]);
        // The child's one test must run whichever shard of the run this is.
        env.remove("GTEST_TOTAL_SHARDS");
        env.remove("GTEST_SHARD_INDEX");
        children[n].setProcessEnvironment(env);
        // Error output goes straight through to the parent's, while standard output stays buffered
        // so that a failure below can print it.
        children[n].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        children[n].start(self, {"--gtest_filter=IniSettingsLockedChild.WriteKeys"});
    }
    for (auto &child : children) {
        ASSERT_TRUE(child.waitForStarted(30000));
    }
    for (auto &child : children) {
        // A generous bound only so that a hung child fails the test instead of the run.
        ASSERT_TRUE(child.waitForFinished(300000));
        // The exit code means something only after a normal exit, so a crash is checked
        // separately.
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    }

    IniSettings ini(u16(file.string()));
    // Losses are counted and checked once, so a broken lock gives one number instead of up to 400
    // failure messages.
    int missing = 0;
    for (const char *tag : tags) {
        for (int i = 0; i < 200; ++i) {
            if (ini.getValueByGroupFile(u"shared", u16(std::string(tag) + "_" + std::to_string(i))) !=
                u16(std::to_string(i))) {
                ++missing;
            }
        }
    }
    EXPECT_EQ(missing, 0);
    // Counting lines also catches duplicate entries or stray blank lines, which reading by key
    // would not reveal.
    const std::string content = quillon::test::readBytes(file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 400); // header + 400 entries, no final break
}

} // namespace
