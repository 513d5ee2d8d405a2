// The plain operations of IniSettings, through the platform's private-profile engine.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "biz_common/utils/ini_settings.h"
#include "support/ascii16.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

using quillon::test::u16;

// SetUp only names a file in a folder "dir" that it does not create, so a test that skips write()
// starts with no file. The log is captured from the fixture's construction on, which lets a test
// assert that nothing failed during its whole body.
class IniSettingsPlain : public ::testing::Test {
protected:
    void SetUp() override { file_ = quillon::test::makeTempDir("ini-plain") / "dir" / "settings.ini"; }

    void write(const std::string &bytes) { quillon::test::writeBytes(file_, bytes); }
    std::string content() const { return quillon::test::readBytes(file_); }

    fs::path file_;
    quillon::test::LogCapture log_;
};

TEST_F(IniSettingsPlain, ReadsFollowThePlatformRules) {
    write("[General]\n UserId = \"abc\" \nquoted='x y'\nspaced = a b \nK =1\n");
    // The default section is given as GENERAL while the file says [General], so each lookup below
    // also depends on section names matching without regard to case.
    IniSettings ini(u16(file_.string()), u"GENERAL");
    struct Case {
        const char16_t *key;
        const char16_t *expected;
    };
    const Case cases[] = {
        {u"userid", u"abc"}, // names compare case-insensitively, quotes go
        {u"QUOTED", u"x y"}, // single quotes too
        {u"spaced", u"a b"}, // blanks around the value trimmed
        {u"K", u"1"},        // blank before "=" belongs to no key here
        {u"missing", u""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ini.getValue(c.key), c.expected);
    }
}

TEST_F(IniSettingsPlain, LongValuesAreCutToTheReadBuffer) {
    write("[S]\nlong=" + std::string(2000, 'x') + "\n");
    IniSettings ini(u16(file_.string()));
    // The tail is dropped and the first 1023 of the 2000 characters are returned, so a longer
    // value does not survive a plain read whole.
    EXPECT_EQ(ini.getValueByGroup(u"S", u"long"), std::u16string(1023, u'x'));
}

TEST_F(IniSettingsPlain, EmptyAndZeroReadsAreLoggedAsErrors) {
    write("[S]\nzero=0\nempty=\nseven=7\n");
    IniSettings ini(u16(file_.string()), u"S");

    // The key exists, so the default 5 is not used, yet the result 0 is still logged as an error.
    // An error in the log therefore does not prove that a key is absent.
    EXPECT_EQ(ini.getValue(u"zero", 5), 0);
    EXPECT_TRUE(log_.has("error", "getValue failed with error:")) << log_.text();
    EXPECT_TRUE(log_.has("error", ", getting: zero, dwRet: 0")) << log_.text();

    // Clearing before each step ties the next match to that step's own read.
    log_.clear();
    EXPECT_EQ(ini.getValue(u"missing", 0), 0);
    EXPECT_TRUE(log_.has("error", ", getting: missing, dwRet: 0")) << log_.text();

    log_.clear();
    EXPECT_EQ(ini.getValue(u"empty"), u"");
    EXPECT_TRUE(log_.has("error", ", getting: empty")) << log_.text();

    log_.clear();
    EXPECT_EQ(ini.getValue(u"seven", 0), 7);
    // A missing key with a nonzero default logs nothing: the log follows the returned value, not
    // whether the key was found.
    EXPECT_EQ(ini.getValue(u"missing", 9), 9);
    EXPECT_EQ(ini.getValue(u"seven"), u"7");
    EXPECT_EQ(log_.count("getValue failed"), 0) << log_.text();
}

TEST_F(IniSettingsPlain, WritesCreateTheFolderAndKeepOtherLines) {
    IniSettings ini(u16(file_.string()), u"General");
    ini.setValue(u"a", u"1");
    ini.setValue(u"n", -5);
    ini.setValueByGroup(u"Other", u"b", u"2");
    EXPECT_EQ(ini.getValue(u"a"), u"1");
    EXPECT_EQ(ini.getValue(u"n", 0), -5);
    EXPECT_EQ(ini.getValueByGroup(u"other", u"B"), u"2");

    ini.setValue(u"A", u"changed"); // same key, other case
    // The write to "A" replaced the value of "a" in place: the key keeps its first spelling and
    // position, and no second key appears.
    EXPECT_EQ(ini.getKeys(), (std::vector<std::u16string>{u"a", u"n"}));
    EXPECT_EQ(ini.getValue(u"a"), u"changed");

    ini.deleteKey(u"a");
    EXPECT_EQ(ini.getKeys(), (std::vector<std::u16string>{u"n"}));
    EXPECT_TRUE(ini.hasGroup(u"other"));
    EXPECT_EQ(IniSettings::getSections(u16(file_.string())), (std::vector<std::u16string>{u"General", u"Other"}));
    // No read in this test returns zero or an empty text, so any "failed" message would come from
    // a real failure.
    EXPECT_EQ(log_.count("failed"), 0) << log_.text();
}

// A group counts only if it holds a key, so a bare header gives the same answer as a section that
// is not there.
TEST_F(IniSettingsPlain, SectionWithoutKeysIsNoGroup) {
    write("[Empty]\n[Full]\nk=v\n");
    IniSettings ini(u16(file_.string()));
    EXPECT_FALSE(ini.hasGroup(u"Empty"));
    EXPECT_TRUE(ini.hasGroup(u"full"));
    EXPECT_FALSE(ini.hasGroup(u"absent"));
}

TEST_F(IniSettingsPlain, SectionListIsCutToItsBuffer) {
    std::string bytes;
    std::vector<std::u16string> all;
    // Ten names of 16 characters and thirty of 17 make 670, or 710 with one terminator each, far
    // more than the 260 units checked below.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "section_number_" + std::to_string(i); // 16 or 17 characters
        bytes += "[" + name + "]\nk=v\n";
        all.push_back(u16(name));
    }
    write(bytes);
    const auto sections = IniSettings::getSections(u16(file_.string()));
    ASSERT_FALSE(sections.empty());
    ASSERT_LT(sections.size(), all.size());
    size_t units = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        // The extra one stands for the terminator that follows each name in the buffer.
        units += sections[i].size() + 1;
        // Whole names come first; only the last one may be cut.
        if (i + 1 < sections.size()) {
            EXPECT_EQ(sections[i], all[i]);
        } else {
            // rfind with position 0 can match only at the start, so this accepts the whole name or
            // a cut-off beginning of it.
            EXPECT_EQ(all[i].rfind(sections[i], 0), 0u);
        }
    }
    EXPECT_LE(units, 260u);
}

TEST_F(IniSettingsPlain, SectionsOfAMissingFileAreEmptyAndLogged) {
    EXPECT_TRUE(IniSettings::getSections(u16(file_.string())).empty());
    EXPECT_TRUE(log_.has("info", "file is not exist path:")) << log_.text();
}

// Plain reads ignore case and stop at the first match, [sec], giving "lower"; locked reads need
// the exact name and reach [SEC], giving "upper". Code that mixes both kinds on one file must
// spell section names identically.
TEST_F(IniSettingsPlain, SectionNamesDifferingInCaseAreOneForPlainTwoForLocked) {
    write("[sec]\nk=lower\n[SEC]\nk=upper\n");
    IniSettings ini(u16(file_.string()));
    EXPECT_EQ(ini.getValueByGroup(u"SEC", u"k"), u"lower");
    EXPECT_EQ(ini.getValueByGroupFile(u"SEC", u"k"), u"upper");
}

} // namespace
