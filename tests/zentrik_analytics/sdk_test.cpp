/*
 * Drives the static analytics Sdk from the outside and compares the JSON text it queues or
 * delivers. SdkTest cases share one setup: SetUp pins the clock and the track id and creates an
 * instance, so whole records can be compared as strings. Events enter through the Track, Profile
 * and Item calls and wait in the queue; a test then reads them back with take or takeOne, or has
 * Flush send them to a local collector. The Sdk's state outlives a test, so TearDown must end the
 * instance and remove the pinned sources.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/analytics_collector.h"
#include "support/temp_sysroot.h"
#include "zentrik_analytics/sdk.h"

using namespace zentrik_analytics;
using quillon::test::AnalyticsCollector;

namespace {

// GoogleTest builds a new fixture object for each test, so the clock value, staging path and
// collector start afresh, while the Sdk behind them is static and has to be reset by hand.
class SdkTest : public ::testing::Test {
protected:
    // The clock and the id source go in before Init, so no record can carry a real time or a
    // generated id. The instance starts as "d1" with the login flag false.
    void SetUp() override {
        Sdk::SetClock([this] { return now_ms; });
        Sdk::SetTrackIdSource([] { return 42; });
        ASSERT_TRUE(Sdk::Init(staging, collector.url(), "d1", false, 200));
    }
    // Shutdown runs first, while the collector still exists. The clock lambda holds this, so
    // leaving it installed would let a later call read a destroyed fixture.
    void TearDown() override {
        Sdk::Shutdown();
        Sdk::SetClock(nullptr);
        Sdk::SetTrackIdSource(nullptr);
    }

    // The records queued since the last call, as texts.
    std::vector<std::string> take() {
        std::vector<std::string> records = Sdk::QueuedRecords();
        Sdk::ClearRecords();
        return records;
    }
    // Empties the queue like take. If the count is not one it returns a text such as "<2
    // records>", which matches no expected JSON and shows the count in the failure message.
    std::string takeOne() {
        const auto records = take();
        return records.size() == 1 ? records[0] : "<" + std::to_string(records.size()) + " records>";
    }

    // The clock lambda reads this at each call, so records without a time of their own carry 777.
    int64_t now_ms = 777;
    // Shutdown stages unsent records here and an Init with the same path picks them up, so tests
    // sharing a path would see each other's events.
    std::string staging = (quillon::test::makeTempDir("analytics") / "staging_file").string();
    AnalyticsCollector collector;
};

// The time passed in, 5123, wins over the clock's 777. Flush has delivered by the time it returns,
// so the batch can be compared without waiting; it is a JSON array even for one record.
TEST_F(SdkTest, TrackAtAndFlushDeliverTheExactRecord) {
    PropertiesNode properties;
    properties.SetString("page", "home");
    Sdk::TrackAt(5123, "app_start", properties);
    std::string error;
    ASSERT_TRUE(Sdk::Flush(error)) << error;
    EXPECT_EQ(collector.batches(),
              std::vector<std::string>{
                  "[{\"_track_id\":42,\"distinct_id\":\"d1\",\"event\":\"app_start\",\"lib\":{\"$lib\":\"cpp\","
                  "\"$lib_method\":\"code\",\"$lib_version\":\"1.0.3\"},\"properties\":{\"$lib\":\"cpp\","
                  "\"$lib_version\":\"1.0.3\",\"page\":\"home\"},\"time\":5123,\"type\":\"track\"}]"});
}

// Raw members land after the library's own inside "properties", and that object closes the record
// here, whereas Track places it before "time".
TEST_F(SdkTest, TrackRawAtMergesTheRawMembers) {
    Sdk::TrackRawAt(9, "raw_event", "{\"x\":1}");
    EXPECT_EQ(takeOne(), "{\"_track_id\":42,\"distinct_id\":\"d1\",\"event\":\"raw_event\",\"lib\":{\"$lib\":\"cpp\","
                         "\"$lib_method\":\"code\",\"$lib_version\":\"1.0.3\"},\"time\":9,\"type\":\"track\","
                         "\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\",\"x\":1}}");
    // Text that is not JSON and an event name with a dash each drop the record. The capture only
    // keeps the messages out of the test output.
    testing::internal::CaptureStderr();
    Sdk::TrackRawAt(9, "raw_event", "not json");
    Sdk::TrackRawAt(9, "bad-name", "{}");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(take().empty());
}

// The limit of 100 is inclusive: 101 letters are refused, while "$" plus 99 more characters pass.
// A digit is accepted anywhere but in first place, so "_999..." passes and "1abc" does not.
TEST_F(SdkTest, PropertyKeysAndEventNamesAreChecked) {
    const struct {
        std::string key;
        bool accepted;
        const char *message;
    } cases[] = {
        {std::string(101, 'a'), false, "The Property Key is empty or too long, max length is 100"},
        {"", false, "The Property Key is empty or too long, max length is 100"},
        {"1abc", false, "The Property Key need to be a valid variable name."},
        {"a-b", false, "The Property Key need to be a valid variable name."},
        {"a b", false, "The Property Key need to be a valid variable name."},
        {"$" + std::string(99, 'x'), true, ""},
        {"_" + std::string(99, '9'), true, ""},
        {"Az_$09", true, ""},
    };
    // One bad key drops the whole event. Calling take in each round also empties the queue, so a
    // record cannot be counted for the next row.
    for (const auto &c : cases) {
        PropertiesNode properties;
        properties.SetString(c.key, "v");
        testing::internal::CaptureStderr();
        Sdk::Track("ev", properties);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(take().size(), c.accepted ? 1u : 0u) << c.key;
        EXPECT_EQ(diagnostics, c.message) << c.key;
    }
    // Both messages are written without a line break, so they arrive joined, in call order.
    testing::internal::CaptureStderr();
    Sdk::Track("9lives");
    Sdk::Track("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The Event Name need to be a valid variable name.The Event Name is empty or too long, max length is 100");
    EXPECT_TRUE(take().empty());
}

// Five seconds and 123 milliseconds become 5 * 1000 + 123 = 5123. Both special keys leave
// "properties" and turn into members of the record itself.
TEST_F(SdkTest, TimeAndProjectPropertiesBecomeRecordMembers) {
    PropertiesNode properties;
    properties.SetDateTime("$time", 5, 123);
    properties.SetString("$project", "p1");
    Sdk::Track("ev", properties);
    const std::string record = takeOne();
    EXPECT_NE(record.find("\"time\":5123,"), std::string::npos) << record;
    EXPECT_NE(record.find("\"project\":\"p1\","), std::string::npos) << record;
    EXPECT_EQ(record.find("$time"), std::string::npos) << record;
    EXPECT_EQ(record.find("$project"), std::string::npos) << record;

    // A time given to TrackAt beats the "$time" property: 99 is sent, not 5123.
    Sdk::TrackAt(99, "ev", properties);
    EXPECT_NE(takeOne().find("\"time\":99,"), std::string::npos);

    // An empty project is left out altogether; the search has no quotes, so it would also find a
    // leftover "$project". Without "$time" the clock's 777 applies.
    PropertiesNode emptyProject;
    emptyProject.SetString("$project", "");
    Sdk::Track("ev", emptyProject);
    const std::string withoutProject = takeOne();
    EXPECT_EQ(withoutProject.find("project"), std::string::npos) << withoutProject;
    EXPECT_NE(withoutProject.find("\"time\":777,"), std::string::npos) << withoutProject;

    // A special key of the wrong type refuses the whole event instead of being dropped from it.
    const struct {
        PropertiesNode properties;
        const char *message;
    } refused[] = {
        {[] {
             PropertiesNode p;
             p.SetString("$time", "noon");
             return p;
         }(),
         "The property '$time' should be DateTime type."},
        {[] {
             PropertiesNode p;
             p.SetNumber("$project", 3);
             return p;
         }(),
         "The property '$project' should be String type."},
    };
    for (const auto &c : refused) {
        testing::internal::CaptureStderr();
        Sdk::Track("ev", c.properties);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_TRUE(take().empty());
    }
}

TEST_F(SdkTest, ProfileAndItemRecords) {
    PropertiesNode super;
    super.SetString("bad key", "still sent");
    ASSERT_TRUE(Sdk::RegisterSuperProperties(super));
    Sdk::Identify("u1", true);

    // The exact text shows that a profile record has no event name and takes neither the super
    // property nor the library members into "properties".
    Sdk::ProfileSet("age", 3);
    EXPECT_EQ(takeOne(), "{\"_track_id\":42,\"distinct_id\":\"u1\",\"lib\":{\"$lib\":\"cpp\",\"$lib_method\":\"code\","
                         "\"$lib_version\":\"1.0.3\"},\"properties\":{\"$is_login_id\":true,\"age\":3},\"time\":777,"
                         "\"type\":\"profile_set\"}");
    // Append wraps the value in a list, and unset sends the key with an empty string.
    Sdk::ProfileAppend("tags", "a");
    EXPECT_NE(takeOne().find("\"properties\":{\"$is_login_id\":true,\"tags\":[\"a\"]}"), std::string::npos);
    Sdk::ProfileUnset("gone");
    EXPECT_NE(takeOne().find("\"gone\":\"\""), std::string::npos);
    Sdk::ProfileSetOnce("name", "n");
    EXPECT_NE(takeOne().find("\"type\":\"profile_set_once\""), std::string::npos);

    // Super properties are never validated and reach every event.
    Sdk::Track("ev");
    EXPECT_NE(takeOne().find("\"bad key\":\"still sent\""), std::string::npos);

    // Item records describe a thing, not a user, so they carry no distinct id and no track id.
    Sdk::ItemDelete("book", "b1");
    EXPECT_EQ(takeOne(),
              "{\"item_id\":\"b1\",\"item_type\":\"book\",\"lib\":{\"$lib\":\"cpp\",\"$lib_method\":\"code\","
              "\"$lib_version\":\"1.0.3\"},\"time\":777,\"type\":\"item_delete\"}");
    PropertiesNode itemProperties;
    itemProperties.SetNumber("price", 2.5);
    Sdk::ItemSet("book", "b1", itemProperties);
    EXPECT_NE(takeOne().find("\"properties\":{\"price\":2.5}"), std::string::npos);
    testing::internal::CaptureStderr();
    Sdk::ItemSet("book", std::string(256, 'i'), itemProperties);
    Sdk::ItemDelete("", "b1");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(take().empty());
}

// The callback passes no id, so tests read the new one from the Sdk.
class CountingObserver : public DistinctIdObserver {
public:
    void OnDistinctIdChanged() override { ++calls; }
    int calls = 0;
};

TEST_F(SdkTest, LoginEmitsSignUpAndSwitchesIdentity) {
    CountingObserver observer;
    Sdk::AddDistinctIdObserver(&observer);

    Sdk::Login("d1"); // the current id: nothing, even though the flag is false
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(Sdk::IsLoginId());

    // An id of 256 characters is refused on stdout, not stderr, and the current id stays.
    testing::internal::CaptureStdout();
    Sdk::Login(std::string(256, 'L'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "loginId:" + std::string(256, 'L') + "is beyond the maximum length 255\n");
    EXPECT_EQ(Sdk::GetDistinctId(), "d1");

    // The sign-up record already carries the new id and keeps the old one as "original_id".
    Sdk::Login("user");
    EXPECT_EQ(takeOne(), "{\"_track_id\":42,\"distinct_id\":\"user\",\"event\":\"$SignUp\",\"lib\":{\"$lib\":\"cpp\","
                         "\"$lib_method\":\"code\",\"$lib_version\":\"1.0.3\"},\"original_id\":\"d1\",\"properties\":{"
                         "\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\"},\"time\":777,\"type\":\"track_signup\"}");
    EXPECT_EQ(Sdk::GetDistinctId(), "user");
    EXPECT_TRUE(Sdk::IsLoginId());
    EXPECT_EQ(observer.calls, 1);

    // 255 characters is the longest id accepted. The take call discards this login's record, so
    // the final check concerns Identify alone.
    Sdk::Login(std::string(255, 'M'));
    EXPECT_EQ(Sdk::GetDistinctId(), std::string(255, 'M'));
    EXPECT_EQ(observer.calls, 2);
    take();

    // Repeating the same id and flag notifies nobody; a new id does, but Identify queues no
    // record.
    Sdk::Identify(std::string(255, 'M'), true);
    EXPECT_EQ(observer.calls, 2);
    Sdk::Identify("anon", false);
    EXPECT_EQ(observer.calls, 3);
    EXPECT_FALSE(Sdk::IsLoginId());
    EXPECT_TRUE(take().empty());
}

// A second Init reports success yet ignores its arguments. An empty distinct id is refused even
// while an instance exists.
TEST_F(SdkTest, SecondInitKeepsTheFirstInstance) {
    EXPECT_TRUE(Sdk::Init("other", "http://127.0.0.1:1/x", "d2", true, 5));
    EXPECT_EQ(Sdk::GetDistinctId(), "d1");
    EXPECT_EQ(Sdk::GetStagingFilePath(), staging);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Sdk::Init("other", "u", "", true, 5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "The Distinct ID is empty.\n");

    Sdk::ClearSuperProperties();
    PropertiesNode super;
    super.SetString("app", "lite");
    Sdk::RegisterSuperProperties(super);
    Sdk::ClearSuperProperties();
    Sdk::Track("ev");
    EXPECT_NE(takeOne().find("\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\"}"), std::string::npos);
}

TEST_F(SdkTest, ShutdownStagesTheQueueAndNothingWorksWithoutAnInstance) {
    Sdk::Track("first");
    Sdk::Shutdown();
    std::ifstream in(staging);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"event\":\"first\""), std::string::npos);

    // Without an instance, calls fail or return empty values, and Track leaves nothing queued.
    std::string error;
    EXPECT_FALSE(Sdk::Flush(error));
    EXPECT_EQ(error, "Sdk is not initialized.");
    EXPECT_FALSE(Sdk::RegisterSuperProperties(PropertiesNode()));
    EXPECT_EQ(Sdk::GetDistinctId(), "");
    Sdk::Track("ignored");
    EXPECT_TRUE(Sdk::QueuedRecords().empty());

    // The next run sends the staged record first.
    ASSERT_TRUE(Sdk::Init(staging, collector.url(), "d1", false, 200));
    Sdk::Track("second");
    ASSERT_TRUE(Sdk::Flush(error)) << error;
    ASSERT_EQ(collector.batches().size(), 1u);
    const std::string batch = collector.batches()[0];
    EXPECT_LT(batch.find("\"first\""), batch.find("\"second\""));
}

// Stays outside the fixture, whose SetUp would replace the default id source. The id has 5 to 9
// characters, the last four taken from the clock: 1700000004321 gives 4321.
TEST(SdkTrackIdTest, DefaultTrackIdEndsWithTheClockDigits) {
    Sdk::SetClock([] { return int64_t{1700000004321}; });
    ASSERT_TRUE(Sdk::Init("", "", "d", false, 10));
    Sdk::Track("ev");
    // Read before Shutdown, after which the queue is empty.
    const std::string record = Sdk::QueuedRecords().at(0);
    Sdk::Shutdown();
    Sdk::SetClock(nullptr);
    // 12 is the length of the searched text, quotes and colon included, so start points at the
    // first digit.
    const size_t start = record.find("\"_track_id\":") + 12;
    const std::string id = record.substr(start, record.find(',', start) - start);
    ASSERT_GE(id.size(), 5u);
    ASSERT_LE(id.size(), 9u);
    EXPECT_EQ(id.substr(id.size() - 4), "4321");
}

} // namespace
