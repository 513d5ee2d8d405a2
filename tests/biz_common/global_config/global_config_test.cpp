/*
 * Exercises the global settings through free functions and compares their answers with the bytes
 * on disk. SetUp rebinds the accessor before each test, and write and content go around it, so a
 * test can change the file behind the accessor's back. loadGlobalEnt follows such a change, while
 * isGlobalEnt keeps its first answer for the whole process.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "biz_common/global_config/global_config.h"
#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/text_utils.h"
#include "support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

// Each test has its own sysroot; the accessor is bound to it afresh.
class GlobalConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither this path lookup nor openGlobalConfig may create the directory, since the first
        // test requires it to be absent until the load.
        file_ = fs::path(tostring(BizCommon::getCommonAppDataDir())) / "global_config.ini";
        openGlobalConfig();
    }
    void write(const std::string &bytes) { quillon::test::writeBytes(file_, bytes); }
    std::string content() const { return quillon::test::readBytes(file_); }

    fs::path file_;
};

TEST_F(GlobalConfigFile, MissingFileIsCreatedWithTheFlagCleared) {
    ASSERT_FALSE(fs::exists(file_.parent_path()));
    EXPECT_FALSE(loadGlobalEnt());
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_NE(content().find("[General]"), std::string::npos) << content();
    EXPECT_NE(content().find("global_ent_kvra=0"), std::string::npos) << content();
    EXPECT_TRUE(hasGlobalEntValue());
}

TEST_F(GlobalConfigFile, OnlyTheTextOneSetsTheFlag) {
    struct Case {
        const char *stored;
        bool global;
    };
    // The stored text must be exactly 1: 01 has the same numeric value and the quoted entry
    // differs only by a leading space, yet both read as false.
    const Case cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}, {"\" 1\"", false}};
    for (const Case &c : cases) {
        const std::string bytes = std::string("[General]\nglobal_ent_kvra=") + c.stored + "\n";
        write(bytes);
        EXPECT_EQ(loadGlobalEnt(), c.global) << c.stored;
        EXPECT_EQ(content(), bytes) << "a present value is left unchanged";
    }
}

TEST_F(GlobalConfigFile, LanguageNameFollowsFlagAndChoice) {
    setGlobalEnt(false);
    setGlobalLanguage(true);
    EXPECT_TRUE(isGlobalLanguageEnglish());
    setGlobalLanguage(false);
    EXPECT_FALSE(isGlobalLanguageEnglish());
    EXPECT_NE(content().find("global_language=0"), std::string::npos) << content();
}

TEST_F(GlobalConfigFile, FlagIsFixedForTheProcess) {
    write("[General]\nglobal_ent_kvra=0\n");
    // An earlier test in the same process may already have fixed the flag, so its value is
    // captured here and not assumed.
    const bool first = isGlobalEnt();
    write("[General]\nglobal_ent_kvra=1\n");
    EXPECT_EQ(isGlobalEnt(), first);
    EXPECT_TRUE(loadGlobalEnt()); // the file itself did change
    // Whatever the cached flag, the language name follows the rules on top of it.
    setGlobalLanguage(true);
    EXPECT_EQ(getGlobalLanguageName(), "en_US");
    setGlobalLanguage(false);
    // With the flag set the name stays en_US whatever the choice; with it clear, the choice
    // decides and gives zh_CN.
    EXPECT_EQ(getGlobalLanguageName(), first ? "en_US" : "zh_CN");
}

} // namespace
