/*
 * Exercises the feature tables that say which versions of a platform support a named feature. JSON
 * text becomes a FeatureAbility for one platform, and FeatureFlagConfig keeps such entries by
 * platform number and answers queries given a platform, a version and feature names. The table
 * comes from a default file, loaded on the first query or on request, or from update text that
 * replaces it whole. The state number tells which: 0 before a load, 2 after the default file, 3
 * after an update. The fixture feeds the object a clock it controls, so load times and ages are
 * exact.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <QJsonDocument>
#include <gtest/gtest.h>

#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
using PublicModule::FeatureAbility;
using PublicModule::FeatureFlagConfig;

// Text that does not parse, or whose root is not an object, gives an empty object here and no
// error. A typo in a test's JSON therefore shows up as an ability that is not valid, which is why
// the first test asserts isValid() before it queries.
FeatureAbility abilityFrom(const char *json) {
    return FeatureAbility(QJsonDocument::fromJson(json).object());
}

TEST(FeatureAbility, OpenRangeAdmitsEveryLaterVersion) {
    // Without "final_version" the range has no upper end. 1.10.0 has to pass although it sorts
    // before 1.2.0 as text, so the parts must be compared as numbers.
    const auto ability = abilityFrom(R"({"platform": 3, "abilitys": [{"feature": "f", "original_version": "1.2.0"}]})");
    ASSERT_TRUE(ability.isValid());
    for (const char *version : {"1.2.0", "1.10.0", "9.0.0.1", "255.255.255.255"}) {
        EXPECT_TRUE(ability.isFeatureSupported(version, "f")) << version;
    }
    EXPECT_FALSE(ability.isFeatureSupported("1.1.9", "f"));
    EXPECT_FALSE(ability.isFeatureSupported("1.2.0", "F")); // names are case-sensitive
}

TEST(FeatureAbility, ClosedRangeIsInclusiveAndThreePartsHaveBuildZero) {
    const auto ability = abilityFrom(
        R"({"platform": 3, "abilitys": [{"feature": "f", "original_version": "2.0.0", "final_version": "2.5.3"}]})");
    EXPECT_TRUE(ability.isFeatureSupported("2.0.0", "f"));
    EXPECT_TRUE(ability.isFeatureSupported("2.5.3", "f"));
    EXPECT_TRUE(ability.isFeatureSupported("2.5.3.0", "f"));
    EXPECT_FALSE(ability.isFeatureSupported("2.5.3.1", "f"));
    EXPECT_FALSE(ability.isFeatureSupported("1.9.9", "f"));
    // Published means listed, whatever the version.
    EXPECT_TRUE(ability.isFeaturePublished("f"));
    EXPECT_FALSE(ability.isFeaturePublished("g"));
}

TEST(FeatureAbility, ReadingRules) {
    struct Case {
        const char *json;
        bool valid;
    };
    // The rows differ from the valid last one in a single point. The platform must be a positive
    // whole JSON number, so 0, -1, "3", 3.5 and a missing key fail. An entry needs a non-empty
    // name and a text "original_version", and a platform left with no usable entry is invalid as a
    // whole.
    const Case cases[] = {
        {R"({"platform": 0, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", false},
        {R"({"platform": -1, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", false},
        {R"({"platform": "3", "abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", false},
        {R"({"platform": 3.5, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", false},
        {R"({"abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", false},
        {R"({"platform": 3, "abilitys": [{"feature": "", "original_version": "1.0.0"}]})", false},
        {R"({"platform": 3, "abilitys": [{"feature": "f"}]})", false},
        {R"({"platform": 3, "abilitys": [{"feature": "f", "original_version": 1}]})", false},
        {R"({"platform": 3, "abilitys": []})", false},
        {R"({"platform": 3, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]})", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(abilityFrom(c.json).isValid(), c.valid) << c.json;
    }
    // A later entry of the same feature replaces the earlier one.
    const auto twice = abilityFrom(R"({"platform": 3, "abilitys": [
        {"feature": "f", "original_version": "1.0.0"}, {"feature": "f", "original_version": "3.0.0"}]})");
    // 2.0.0 lies between the two starting versions, so it would be supported if the first entry
    // had been kept or the two ranges merged.
    EXPECT_FALSE(twice.isFeatureSupported("2.0.0", "f"));
    EXPECT_TRUE(twice.isFeatureSupported("3.0.0", "f"));
}

TEST(FeatureAbility, AllAndAnyOfAList) {
    const auto ability = abilityFrom(R"({"platform": 3, "abilitys": [
        {"feature": "a", "original_version": "1.0.0"}, {"feature": "b", "original_version": "2.0.0"}]})");
    EXPECT_TRUE(ability.isFeatureSupportedAnd("2.0.0", {"a", "b"}));
    // At 1.5.0 "a" (from 1.0.0) is supported and "b" (from 2.0.0) is not, so the And form fails on
    // "b" while the Or form below succeeds on "a".
    EXPECT_FALSE(ability.isFeatureSupportedAnd("1.5.0", {"a", "b"}));
    // An empty list has nothing that can fail, so And answers true. Or finds nothing that matches
    // and answers false, even at 2.0.0.
    EXPECT_TRUE(ability.isFeatureSupportedAnd("1.5.0", {}));
    EXPECT_TRUE(ability.isFeatureSupportedOr("1.5.0", {"b", "a"}));
    EXPECT_FALSE(ability.isFeatureSupportedOr("0.5.0", {"a", "b"}));
    EXPECT_FALSE(ability.isFeatureSupportedOr("2.0.0", {}));
}

// The default table of the fixture. An empty "final_version" means an open range, just like a
// missing one. The platform 0 object is unusable but is skipped without failing the load, so the
// other platforms still answer.
const char kClientJson[] = R"([
    {"platform": 3, "abilitys": [
        {"feature": "remote_clipboard_v5", "original_version": "1.6.0", "final_version": ""},
        {"feature": "device_gamepad", "original_version": "1.4.0", "final_version": "1.9.9"}]},
    {"platform": 4, "abilitys": [{"feature": "device_microphone", "original_version": "1.7.0"}]},
    {"platform": 0, "abilitys": [{"feature": "ignored", "original_version": "1.0.0"}]}
])";

// An application folder holding txt/client.json and txt/server.json.
class FeatureFlagConfigTest : public ::testing::Test {
protected:
    // initConfig() leaves the state at 0 and reads no table yet. Tests can therefore still delete
    // or rewrite client.json before their first query or load.
    void SetUp() override {
        appDir_ = quillon::test::makeTempDir("app");
        fs::create_directories(appDir_ / "txt");
        writeTxt("client.json", kClientJson);
        // The lambda reads now_ at each call, so a test moves time simply by assigning to now_.
        config_.setClock([this] { return now_; });
        config_.initConfig(QString::fromStdString(appDir_.string()));
    }
    void writeTxt(const char *name, const std::string &content) {
        // Opening truncates, so a second call replaces the file. The temporary stream closes at
        // the end of the statement, which puts the content on disk before a load reads it.
        std::ofstream(appDir_ / "txt" / name, std::ios::binary) << content;
    }

    fs::path appDir_;
    // In seconds, as the six-hour test below relies on.
    qint64 now_ = 1'700'000'000;
    // Built directly and not through getInstance(), so each test starts with its own table and
    // state. Kind 0 reads client.json.
    FeatureFlagConfig config_{0};
    quillon::test::LogCapture log_;
};

TEST_F(FeatureFlagConfigTest, FirstQueryLoadsTheDefaultFile) {
    EXPECT_EQ(config_.initState(), 0);
    EXPECT_TRUE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
    EXPECT_TRUE(log_.has("info", "feature flag config is not initialized, load default init")) << log_.text();
    EXPECT_EQ(config_.initState(), 2);
    EXPECT_EQ(config_.lastLoadTime(), now_);

    EXPECT_FALSE(config_.isFeatureSupported(3, "1.5.9", "remote_clipboard_v5"));
    // The gamepad range ends at 1.9.9, so 2.0.0 is past it.
    EXPECT_FALSE(config_.isFeatureSupported(3, "2.0.0", "device_gamepad"));
    EXPECT_TRUE(config_.isFeaturePublished(3, "device_gamepad")); // listed, even out of range
    EXPECT_TRUE(config_.isFeatureSupported(4, "1.7.0", "device_microphone"));
    // The same feature name is listed under platform 3 only; the tables of two platforms do not
    // mix.
    EXPECT_FALSE(config_.isFeatureSupported(4, "1.7.0", "remote_clipboard_v5"));
    // 1.8.0 lies in both ranges, from 1.6.0 upwards and from 1.4.0 to 1.9.9. At 2.0.0 only the
    // clipboard is left, which is enough for Or.
    EXPECT_TRUE(config_.isFeatureSupportedAnd(3, "1.8.0", {"remote_clipboard_v5", "device_gamepad"}));
    EXPECT_TRUE(config_.isFeatureSupportedOr(3, "2.0.0", {"device_gamepad", "remote_clipboard_v5"}));

    log_.clear();
    // Platform 2 is a valid number but has no table. In the warning the first 2 is the platform
    // asked for and the second is the load state.
    EXPECT_FALSE(config_.isFeatureSupported(2, "9.0.0", "remote_clipboard_v5"));
    EXPECT_TRUE(log_.has("warning", "cannot find targetPlatform:2 m_state:2")) << log_.text();
}

// The platform number is checked before the lazy load. The default file is present and would load,
// yet the state stays 0.
TEST_F(FeatureFlagConfigTest, InvalidTargetPlatformAnswersFalseWithoutLoading) {
    EXPECT_FALSE(config_.isFeatureSupported(0, "1.6.0", "remote_clipboard_v5"));
    EXPECT_FALSE(config_.isFeaturePublished(-3, "remote_clipboard_v5"));
    EXPECT_EQ(config_.initState(), 0);
    EXPECT_TRUE(log_.has("info", "targetPlatform is invalid: 0")) << log_.text();
}

TEST_F(FeatureFlagConfigTest, MissingDefaultFileIsTriedAgainOnEveryQuery) {
    fs::remove(appDir_ / "txt" / "client.json");
    EXPECT_FALSE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
    EXPECT_FALSE(config_.isFeaturePublished(3, "remote_clipboard_v5"));
    // A failed load leaves the state at 0, so the next query tries again: two queries, two
    // messages. Once the file is back, the third query loads it without any further call.
    EXPECT_EQ(log_.count("Init feature config failed, file not found, path: "), 2) << log_.text();
    EXPECT_EQ(config_.initState(), 0);

    writeTxt("client.json", kClientJson);
    EXPECT_TRUE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
}

TEST_F(FeatureFlagConfigTest, EmptyDefaultFileFailsTheLoad) {
    writeTxt("client.json", "");
    EXPECT_FALSE(config_.loadDefaultConfig());
    EXPECT_TRUE(log_.has("info", "Init feature config failed, content is empty, path: ")) << log_.text();
}

TEST_F(FeatureFlagConfigTest, ServerUpdateReplacesTheTableAndMovesTheStateToThree) {
    ASSERT_TRUE(config_.loadDefaultConfig());
    EXPECT_TRUE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
    // Moving the clock between the two loads lets the test tell the update's load time from that
    // of the default file.
    now_ += 100;
    EXPECT_TRUE(config_.updateFlagConfig(
        R"([{"platform": 3, "abilitys": [{"feature": "remote_clipboard_v5", "original_version": "2.0.0"}]}])"));
    EXPECT_EQ(config_.initState(), 3);
    EXPECT_TRUE(config_.isUpdated());
    EXPECT_EQ(config_.lastLoadTime(), now_);
    EXPECT_FALSE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
    EXPECT_TRUE(config_.isFeatureSupported(3, "2.0.0", "remote_clipboard_v5"));
    EXPECT_FALSE(config_.isFeaturePublished(4, "device_microphone")); // the whole table was replaced
    EXPECT_TRUE(log_.has("info", "Update config result: 1")) << log_.text();

    // Loading the default file again goes back to state 2 and the default table.
    EXPECT_TRUE(config_.loadDefaultConfig());
    EXPECT_EQ(config_.initState(), 2);
    EXPECT_TRUE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"));
}

TEST_F(FeatureFlagConfigTest, MalformedUpdatesAreRejectedAndTheTableStays) {
    ASSERT_TRUE(config_.loadDefaultConfig());
    // An update is taken whole or not at all. The row ending in 7 holds a good platform object,
    // yet the stray number rejects the entire text. An unusable platform object is milder: it is
    // skipped beside good ones, as in kClientJson, and causes a rejection only when nothing usable
    // remains.
    const char *rejected[] = {
        "",                                   // empty text
        "[{\"platform\": 3,",                 // not JSON
        R"({"platform": 3, "abilitys": []})", // an object, not an array
        "[]",                                 // no platform at all
        R"([1, "two"])",                      // elements that are not platform objects
        R"([{"platform": 3, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]}, 7])",
        R"([{"platform": 0, "abilitys": [{"feature": "f", "original_version": "1.0.0"}]}])", // nothing usable
    };
    for (const char *json : rejected) {
        EXPECT_FALSE(config_.updateFlagConfig(json)) << json;
        // State and table both have to survive each rejected text, so the queries below must still
        // find the default entries of platforms 3 and 4.
        EXPECT_EQ(config_.initState(), 2) << json;
        EXPECT_TRUE(config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5")) << json;
        EXPECT_TRUE(config_.isFeatureSupported(4, "1.7.0", "device_microphone")) << json;
    }
    EXPECT_TRUE(log_.has("info", "jsonString is empty")) << log_.text();
    EXPECT_TRUE(log_.has("info", "json parse error: ")) << log_.text();
}

TEST_F(FeatureFlagConfigTest, ReloadIsNeededWhenNeverLoadedOrSixHoursOld) {
    EXPECT_TRUE(config_.needReloadConfig());
    ASSERT_TRUE(config_.loadDefaultConfig());
    EXPECT_FALSE(config_.needReloadConfig());
    // One second short of the limit: 21599 is still fresh, and the next step to exactly 21600
    // makes the table stale.
    now_ += 6 * 3600 - 1;
    EXPECT_FALSE(config_.needReloadConfig());
    now_ += 1;
    EXPECT_TRUE(config_.needReloadConfig());
    EXPECT_TRUE(log_.has("info", "diff: 21600")) << log_.text();
    // From 21600 seconds after the load this goes to 21600 before it. The size of the difference
    // counts, not its sign.
    now_ -= 12 * 3600; // a clock set back counts the same way
    EXPECT_TRUE(config_.needReloadConfig());

    // A table from an update does not age: 48 hours later no reload is asked for.
    ASSERT_TRUE(config_.updateFlagConfig(kClientJson));
    now_ += 48 * 3600;
    EXPECT_FALSE(config_.needReloadConfig());
}

TEST_F(FeatureFlagConfigTest, QueriesFromAnotherThreadAreLoggedAndServed) {
    ASSERT_TRUE(config_.loadDefaultConfig());
    bool answer = false;
    // join() comes before answer is read, so the plain bool needs no lock.
    std::thread([&] { answer = config_.isFeatureSupported(3, "1.6.0", "remote_clipboard_v5"); }).join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(log_.has("info", "current thread is not main thread, current thread id: ")) << log_.text();
}

// The instances live as long as the process, and kinds 1 and 2 get the same one, which reports
// kind 1. Kind 0 has an object of its own.
TEST(FeatureFlagConfigInstances, NonZeroKindsShareOneObject) {
    FeatureFlagConfig *one = FeatureFlagConfig::getInstance(1);
    EXPECT_EQ(FeatureFlagConfig::getInstance(2), one);
    EXPECT_EQ(one->kind(), 1);
    EXPECT_NE(FeatureFlagConfig::getInstance(0), one);
    EXPECT_EQ(FeatureFlagConfig::getInstance(0)->kind(), 0);
}

// Loads the real default files, one per kind. Only isFeaturePublished() is asked, so the version
// ranges in those files may change without breaking the test, while dropping one of these names
// from platform 3 would.
TEST(FeatureFlagConfigShipped, DefaultFilesNextToTheBinaryLoad) {
    const QString appPath = QString::fromStdString(quillon::test::testBinDir().string());
    FeatureFlagConfig client(0);
    client.initConfig(appPath);
    ASSERT_TRUE(client.loadDefaultConfig());
    EXPECT_TRUE(client.isFeaturePublished(3, "remote_clipboard_v5"));
    EXPECT_TRUE(client.isFeaturePublished(3, "device_gamepad"));
    EXPECT_TRUE(client.isFeaturePublished(3, "device_microphone"));
    FeatureFlagConfig server(1);
    server.initConfig(appPath);
    ASSERT_TRUE(server.loadDefaultConfig());
    EXPECT_TRUE(server.isFeaturePublished(3, "second_screen"));
}

} // namespace
