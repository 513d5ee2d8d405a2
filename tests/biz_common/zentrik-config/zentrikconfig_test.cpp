/*
 * Checks how ZentrikConfig enforces daily event and page-view limits and what it leaves on disk.
 * Tests pass limits as JSON, call checkReportedData, and read the INI files back through the
 * platform profile functions rather than through the class. Time comes from an injected clock that
 * returns the fixture's now, so a test changes the day by assigning that member. The order of
 * calls matters, because a counted check changes the counter the next one is measured against.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/zentrik-config/zentrikconfig.h"
#include "platform/private_profile.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "xbase/string_conv.h"

using BizCommon::ZentrikConfig;
using Clock = std::chrono::system_clock;

namespace {

// 2024-01-31 12:00:00 UTC.
const Clock::time_point kNoonUtc = Clock::from_time_t(1706702400);

std::filesystem::path folder() {
    return std::filesystem::path(xbase::toNarrowString(ZentrikConfig::zentrikFolder(), 0));
}

// Reads limits as well as counters. The default -99 marks a missing key, so it cannot be confused
// with a stored 0 or with the limit -1.
int32_t counter(const std::string &file, const std::u16string &section, const std::u16string &key) {
    return platform::getPrivateProfileInt(section, key, -99, folder() / file);
}

// Callers compare the result as a vector, so the order of the keys counts as well as their names.
std::vector<std::u16string> keys(const std::string &file, const std::u16string &section) {
    return platform::privateProfileKeyNames(section, folder() / file);
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ZentrikConfigTest : public ::testing::Test {
protected:
    Clock::time_point now = kNoonUtc;
    // The lambda captures the fixture, not a time, so a config built earlier sees a later change
    // of now at its next clock call.
    ZentrikConfig::Clock clock = [this] { return now; };
};

TEST_F(ZentrikConfigTest, FolderLiesInTheProductDataFolderOfTheSysroot) {
    const std::filesystem::path path = folder();
    // The folder string ends in a separator, so the last path component is empty and the real
    // folder name is found one parent up.
    EXPECT_EQ(path.filename(), "");
    EXPECT_EQ(path.parent_path().filename(), "zentrik");
    const std::string sysroot = quillon::test::currentSysroot().string();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(path.string().rfind(sysroot, 0), 0u) << path;
    EXPECT_NE(path.string().find("Kelvora/QuillonLite/config/zentrik/"), std::string::npos) << path;
}

TEST_F(ZentrikConfigTest, CounterFileNameUsesTheUtcPlusEightDate) {
    // The day turns at 16:00 UTC: 1706716799 plus 28800 seconds is 23:59:59 on the 31st, and one
    // second more is midnight on 1 February. Kind 0 gives the client name; 1 and 7 both give the
    // server name.
    const struct {
        int64_t utc;
        int32_t kind;
        std::u16string name;
    } cases[] = {
        {1706702400, 0, u"client_reported_20240131.ini"}, // 12:00 UTC
        {1706716799, 0, u"client_reported_20240131.ini"}, // 15:59:59 UTC
        {1706716800, 0, u"client_reported_20240201.ini"}, // 16:00:00 UTC
        {1706716800, 1, u"server_reported_20240201.ini"},
        {1706630400, 7, u"server_reported_20240131.ini"}, // 2024-01-30 16:00 UTC
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZentrikConfig::reportedFileNameAt(c.kind, Clock::from_time_t(c.utc)), c.name) << c.utc;
    }
}

TEST_F(ZentrikConfigTest, EventLimitSequenceAndCounterFile) {
    ZentrikConfig config(0, clock);
    config.readConfig(R"({"ev":3,"zero":0,"minus":-1})");
    std::vector<bool> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(config.checkReportedData("ev", "", true));
    }
    // The counter goes 1, 2, 3; the fourth check finds it at the limit and is refused without
    // adding to it, so the file still says 3.
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(counter("client_reported_20240131.ini", u"General", u"ev"), 3);

    // For an event, 0 and -1 both refuse the first check; -1 means unlimited only for page titles.
    EXPECT_FALSE(config.checkReportedData("zero", "", true));
    EXPECT_FALSE(config.checkReportedData("minus", "", true));

    // An event without a limit is always allowed and never counted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(config.checkReportedData("free", "", true));
    }
    EXPECT_EQ(counter("client_reported_20240131.ini", u"General", u"free"), -99);
}

TEST_F(ZentrikConfigTest, ChecksWithoutIncrementNeverWrite) {
    ZentrikConfig config(0, clock);
    config.readConfig(R"({"ev":1})");
    config.readAppViewLimitConfig(R"({"Home":-1})");
    // With a limit of 1, the second pass would be refused if the first had been counted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(config.checkReportedData("ev", "Home", false));
    }
    EXPECT_FALSE(std::filesystem::exists(folder() / "client_reported_20240131.ini"));
}

TEST_F(ZentrikConfigTest, PageViewsFollowTheirTitleLimits) {
    ZentrikConfig config(0, clock);
    config.readConfig(R"({"$AppViewScreen":10})");
    config.readAppViewLimitConfig(R"({"Home":1,"Any":-1})");
    const std::string file = "client_reported_20240131.ini";

    EXPECT_TRUE(config.checkReportedData("$AppViewScreen", "Home", true));
    // Over the title limit: refused, and the event is not counted for it.
    EXPECT_FALSE(config.checkReportedData("$AppViewScreen", "Home", true));
    // The first view raised the title and the event counter together, and the refused second one
    // raised neither.
    EXPECT_EQ(counter(file, u"General", u"$AppViewScreen"), 1);
    EXPECT_EQ(counter(file, u"AppViewLimit", u"Home"), 1);

    // A title without a limit is refused; -1 is unlimited but still counted.
    EXPECT_FALSE(config.checkReportedData("$AppViewScreen", "Unknown", true));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(config.checkReportedData("$AppViewScreen", "Any", true));
    }
    EXPECT_EQ(counter(file, u"AppViewLimit", u"Any"), 3);
    // One view of Home and three of Any make 4, below the event's own limit of 10; the refused
    // views add nothing.
    EXPECT_EQ(counter(file, u"General", u"$AppViewScreen"), 4);
}

TEST_F(ZentrikConfigTest, NextDayStartsFromZeroAt1600Utc) {
    ZentrikConfig config(0, clock);
    config.readConfig(R"({"ev":2})");
    now = Clock::from_time_t(1706716799); // 15:59:59 UTC, still the 31st in UTC+8
    EXPECT_TRUE(config.checkReportedData("ev", "", true));
    EXPECT_TRUE(config.checkReportedData("ev", "", true));
    EXPECT_FALSE(config.checkReportedData("ev", "", true));
    now = Clock::from_time_t(1706716800); // 16:00:00 UTC
    EXPECT_TRUE(config.checkReportedData("ev", "", true));
    // The new day counts in a file of its own, so yesterday's total stays at 2 beside the new 1.
    EXPECT_EQ(counter("client_reported_20240131.ini", u"General", u"ev"), 2);
    EXPECT_EQ(counter("client_reported_20240201.ini", u"General", u"ev"), 1);
}

TEST_F(ZentrikConfigTest, LimitsPersistAndEmptyObjectClearsTheSection) {
    {
        // This config lives only inside the block, so the reloaded one below can know the limits
        // only from the file.
        ZentrikConfig config(0, clock);
        // Before any configuration: events unlimited, page views refused.
        EXPECT_TRUE(config.checkReportedData("ev", "", true));
        EXPECT_FALSE(config.checkReportedData("$AppViewScreen", "Home", true));
        config.readConfig(R"({"ev":1,"old":5})");
        // Each call replaces the whole section, so "old" disappears. The string "1" and the number
        // 2.0 are accepted as the integers 1 and 2.
        config.readConfig(R"({"ev":"1","new":2.0})");
        config.readAppViewLimitConfig(R"({"Home":-1})");
    }
    EXPECT_EQ(keys("zentrik_config.ini", u"General"), (std::vector<std::u16string>{u"ev", u"new"}));
    EXPECT_EQ(counter("zentrik_config.ini", u"General", u"new"), 2);
    EXPECT_EQ(counter("zentrik_config.ini", u"AppViewLimit", u"Home"), -1);

    ZentrikConfig reloaded(0, clock);
    // The check made before any limit existed was not counted, so the stored limit of 1 still
    // allows one event.
    EXPECT_TRUE(reloaded.checkReportedData("ev", "", true));
    EXPECT_FALSE(reloaded.checkReportedData("ev", "", true));
    EXPECT_TRUE(reloaded.checkReportedData("$AppViewScreen", "Home", true));

    // Text that is not an object of integers changes nothing.
    quillon::test::LogCapture log;
    // In turn: no text, an array, a string that is no number, a nested object, an object cut
    // short, and a number beyond 32 bits. Each must log one error, hence the count of 6 below.
    for (const char *bad : {"", "[1]", "{\"ev\":\"many\"}", "{\"ev\":{}}", "{\"ev\":3", "{\"ev\":99999999999}"}) {
        reloaded.readConfig(bad);
    }
    EXPECT_EQ(log.count("error|[Global] [zentrikconfig.cpp:"), 6) << log.text();
    EXPECT_EQ(log.count("[readConfig] Poco exception except what is "), 6) << log.text();
    reloaded.readAppViewLimitConfig("[1]");
    EXPECT_EQ(log.count("[readAppViewLimitConfig] Poco exception except what is "), 1) << log.text();
    // Still refused, so both the limit of 1 and today's count of 1 outlived the bad input.
    EXPECT_FALSE(reloaded.checkReportedData("ev", "", true));
    EXPECT_EQ(keys("zentrik_config.ini", u"General"), (std::vector<std::u16string>{u"ev", u"new"}));

    // Unlike empty text, an empty object is valid input. It removes the limits, so "ev" passes
    // again although its count is used up, while the page-view section stays.
    reloaded.readConfig("{}");
    EXPECT_TRUE(keys("zentrik_config.ini", u"General").empty());
    EXPECT_TRUE(reloaded.checkReportedData("ev", "", true));
    EXPECT_EQ(keys("zentrik_config.ini", u"AppViewLimit"), std::vector<std::u16string>{u"Home"});
}

TEST_F(ZentrikConfigTest, NamesThatCannotBeKeysAreSkipped) {
    ZentrikConfig config(0, clock);
    // An equals sign, a leading bracket or semicolon and line breaks all have a meaning in an INI
    // file. Bad names are dropped one by one, so "ok" is still stored.
    config.readConfig(R"({"a=b":1,"[x":1,";c":1,"line\nbreak":1,"cr\r":1,"ok":1})");
    EXPECT_EQ(keys("zentrik_config.ini", u"General"), std::vector<std::u16string>{u"ok"});
    const std::string text = readFile(folder() / "zentrik_config.ini");
    EXPECT_EQ(text.find("a=b"), std::string::npos) << text;
    EXPECT_TRUE(config.checkReportedData("a=b", "", true));
}

TEST_F(ZentrikConfigTest, NamesTheFileWouldTrimAreSkippedAndSurviveARestart) {
    quillon::test::LogCapture log;
    {
        ZentrikConfig config(0, clock);
        // Outer spaces and tabs would be lost on reading. Trimmed, the bracketed name would even
        // look like a section header, which is why the section names are checked below.
        config.readConfig(R"({"$AppViewScreen":10," [AppViewLimit]":5,"tab\t":1,"\tx":1})");
        config.readAppViewLimitConfig(R"({"home ":-1,"Home":2})");
        // Skipped names are unknown now, as they would be after a restart.
        EXPECT_FALSE(config.checkReportedData("$AppViewScreen", "home ", true));
        EXPECT_TRUE(config.checkReportedData("$AppViewScreen", "Home", true));
        // The daily refresh comes again.
        config.readConfig(R"({"$AppViewScreen":10," [AppViewLimit]":5})");
    }
    // Three names from the first readConfig, "home " from the title limits and one from the
    // refresh make 5; a repeated name is logged again.
    EXPECT_EQ(log.count("skipped a limit whose name cannot be a key:"), 5) << log.text();
    EXPECT_EQ(platform::privateProfileSectionNames(folder() / "zentrik_config.ini"),
              (std::vector<std::u16string>{u"General", u"AppViewLimit"}));
    EXPECT_EQ(keys("zentrik_config.ini", u"General"), std::vector<std::u16string>{u"$AppViewScreen"});
    EXPECT_EQ(keys("zentrik_config.ini", u"AppViewLimit"), std::vector<std::u16string>{u"Home"});

    ZentrikConfig reloaded(0, clock);
    // Home allows 2 and the earlier config used one. The counter is read from the file, so one
    // view is left after the restart.
    EXPECT_TRUE(reloaded.checkReportedData("$AppViewScreen", "Home", true));
    EXPECT_FALSE(reloaded.checkReportedData("$AppViewScreen", "Home", true));
    EXPECT_FALSE(reloaded.checkReportedData("$AppViewScreen", "home ", true));
}

TEST_F(ZentrikConfigTest, ServerKindNeverWritesTheConfigFile) {
    // Kind 1 keeps its limits in memory only. They are enforced all the same, and its counters go
    // to the server file.
    ZentrikConfig config(1, clock);
    config.readConfig(R"({"ev":1})");
    EXPECT_FALSE(std::filesystem::exists(folder() / "zentrik_config.ini"));
    EXPECT_TRUE(config.checkReportedData("ev", "", true));
    EXPECT_FALSE(config.checkReportedData("ev", "", true));
    EXPECT_EQ(counter("server_reported_20240131.ini", u"General", u"ev"), 1);
}

TEST_F(ZentrikConfigTest, InstanceIsCreatedOnceWithTheFirstKind) {
    ZentrikConfig &first = ZentrikConfig::instance(0);
    // The addresses are compared: a later call with another kind must return the same object.
    EXPECT_EQ(&first, &ZentrikConfig::instance(1));
}

} // namespace
