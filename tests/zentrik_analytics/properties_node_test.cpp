/*
 * Pins down which values the property nodes accept and the exact JSON they print. A typical test
 * fills a node and compares ToJson with a complete literal, so key order, number form and escaping
 * are checked by one string. PropertiesNode is the stricter kind of ObjectNode: it leaves out
 * object values, also when reached through its base class. Refused strings are reported on stderr,
 * so the tests that provoke them capture it.
 */
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "zentrik_analytics/properties_node.h"

using zentrik_analytics::PropertiesNode;
using zentrik_analytics::utils::ObjectNode;
using zentrik_analytics::utils::ValueNode;

namespace {

// The name becomes the last part of the generated test name, so it has to be unique in the table
// and made of letters, digits and underscores.
struct StringCase {
    const char *name;
    std::string value;
    bool accepted;
};

class StringValueTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringValueTest, SetStringAcceptsOnlyWellFormedText) {
    const StringCase &c = GetParam();
    PropertiesNode node;
    testing::internal::CaptureStderr();
    node.SetString("k", c.value);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    // A refused string leaves no entry at all, not an empty one.
    EXPECT_EQ(node.Find("k") != nullptr, c.accepted);
    if (c.accepted) {
        EXPECT_EQ(node.GetString("k"), c.value);
        EXPECT_TRUE(diagnostics.empty());
    } else {
        EXPECT_NE(diagnostics.find("String property 'k' is"), std::string::npos) << diagnostics;
    }
}

// Many rows sit in pairs on either side of a limit. The length limit counts bytes: 8192 pass, 8193
// do not. E0 A0 80 is U+0800, the first character that needs three bytes, while E0 9F 80 would
// spell U+07C0, which fits in two. F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80
// lies past it. The "nul" row gives its length, because a string built from the bare literal would
// end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Utf8, StringValueTest,
    ::testing::Values(
        StringCase{"ascii", "hello world", true}, StringCase{"empty", "", true},
        StringCase{"tab_lf_cr", "a\tb\nc\rd", true}, StringCase{"exactly_8192", std::string(8192, 'x'), true},
        StringCase{"over_8192", std::string(8193, 'x'), false}, StringCase{"del", "a\x7f", false},
        StringCase{"control_01", std::string("a\x01"), false}, StringCase{"overlong_c0_80", "\xC0\x80", false},
        StringCase{"surrogate_ed_a0_80", "\xED\xA0\x80", false}, StringCase{"truncated_e4_b8", "\xE4\xB8", false},
        StringCase{"chinese", "\xE4\xB8\xAD\xE6\x96\x87", true}, StringCase{"two_byte", "\xC3\xA9", true},
        StringCase{"e0_low_second", "\xE0\x9F\x80", false}, StringCase{"e0_ok", "\xE0\xA0\x80", true},
        StringCase{"four_byte_emoji", "\xF0\x9F\x98\x80", true}, StringCase{"f0_low_second", "\xF0\x8F\x80\x80", false},
        StringCase{"f4_max", "\xF4\x8F\xBF\xBF", true}, StringCase{"f4_too_high", "\xF4\x90\x80\x80", false},
        StringCase{"f5", "\xF5\x80\x80\x80", false}, StringCase{"lone_continuation", "\x80", false},
        StringCase{"c1_lead", "\xC1\xBF", false}, StringCase{"bad_third_byte", "\xE4\xB8\x41", false},
        StringCase{"nul", std::string("a\0b", 3), false}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST(PropertiesNodeTest, RefusedStringKeepsPreviousValueAndNullPointerIsRefused) {
    PropertiesNode node;
    node.SetString("k", "old");
    testing::internal::CaptureStderr();
    node.SetString("k", "\x01");
    // A null pointer has its own message and creates no key, unlike an empty string, which is a
    // valid value.
    node.SetString("n", static_cast<const char *>(nullptr));
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.GetString("k"), "old");
    EXPECT_EQ(node.Find("n"), nullptr);
    EXPECT_NE(diagnostics.find("String property 'n' value is NULL\n"), std::string::npos);
}

TEST(PropertiesNodeTest, JsonUsesByteOrderAndFixedValueForms) {
    // The members are set out of order on purpose. They print sorted by byte value, so "_track_id"
    // comes first: the underscore is 0x5F and the lower-case letters start at 0x61.
    ObjectNode node;
    node.SetString("type", "track");
    node.SetNumber("time", static_cast<int64_t>(5123));
    node.SetNumber("_track_id", 42);
    node.SetRawString("distinct_id", "d1");
    node.SetRawString("project", "p");
    node.SetObject("properties", ObjectNode());
    node.SetBool("b", false);
    // This value has no positive counterpart in int64_t, so printing it by negating first would
    // overflow.
    node.SetNumber("big", std::numeric_limits<int64_t>::min());
    node.SetList("list", {"a", "b\"c"});
    node.SetList("empty_list", {});
    EXPECT_EQ(node.ToJson(), "{\"_track_id\":42,\"b\":false,\"big\":-9223372036854775808,\"distinct_id\":\"d1\","
                             "\"empty_list\":[],\"list\":[\"a\",\"b\\\"c\"],\"project\":\"p\",\"properties\":{},"
                             "\"time\":5123,\"type\":\"track\"}");
}

TEST(PropertiesNodeTest, DoublesPrintWithFifteenSignificantDigits) {
    // Trailing zeros are not printed, so 100.0 gives 100. JSON has no form for NaN or infinity,
    // hence null. At fifteen digits the largest double would round up to 1.79769313486232e+308,
    // which is out of range, so it prints with seventeen; the last row needs only fourteen digits
    // and stays short.
    const struct {
        double value;
        const char *json;
    } cases[] = {{0.1, "0.1"},
                 {100.0, "100"},
                 {2.5e-7, "2.5e-07"},
                 {1.0 / 3.0, "0.333333333333333"},
                 {1e20, "1e+20"},
                 {0.5, "0.5"},
                 {-1.25, "-1.25"},
                 {std::nan(""), "null"},
                 {std::numeric_limits<double>::infinity(), "null"},
                 {-std::numeric_limits<double>::infinity(), "null"},
                 // the 15-digit form of these would not read back as a finite number
                 {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                 {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
                 {1.7976931348623e308, "1.7976931348623e+308"}};
    for (const auto &c : cases) {
        ObjectNode node;
        node.SetNumber("d", c.value);
        EXPECT_EQ(node.ToJson(), std::string("{\"d\":") + c.json + "}") << c.json;
    }
}

TEST(PropertiesNodeTest, KeysAndControlCharactersAreEscaped) {
    ObjectNode node;
    node.SetRawString("q\"k\\", "\b\t\n\f\r\"\\\x01\x1f/");
    EXPECT_EQ(node.ToJson(), "{\"q\\\"k\\\\\":\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f/\"}");
}

// In the machine's own zone, whichever it is: the zone comes from the
// environment, which no test changes while other threads may read it.
TEST(PropertiesNodeTest, DateTimeIsLocalTimeWithMilliseconds) {
    const std::time_t seconds = 5;
    std::tm local{};
    ASSERT_TRUE(localtime_r(&seconds, &local));
    char expected[32];
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local), 0u);
    // The 7 shows the padding: without the zeros, ".7" would read as 700 milliseconds.
    for (const auto &[milliseconds, shown] : {std::pair{123, ".123"}, std::pair{7, ".007"}}) {
        ObjectNode node;
        node.SetDateTime("$time", seconds, milliseconds);
        EXPECT_EQ(node.ToJson(), std::string("{\"$time\":\"") + expected + shown + "\"}");
    }
}

TEST(PropertiesNodeTest, SetObjectStoresACopyOnObjectNodeAndNothingOnPropertiesNode) {
    ObjectNode inner;
    inner.SetNumber("x", 1);
    ObjectNode outer;
    outer.SetObject("o", inner);
    // Changed after it was stored: outer has to go on printing 1.
    inner.SetNumber("x", 2);
    EXPECT_EQ(outer.ToJson(), "{\"o\":{\"x\":1}}");

    PropertiesNode properties;
    properties.SetObject("o", inner);
    EXPECT_TRUE(properties.Empty());
    // Through the base class the override still applies.
    ObjectNode &asBase = properties;
    asBase.SetObject("o", inner);
    EXPECT_EQ(properties.ToJson(), "{}");
}

TEST(PropertiesNodeTest, CopiesAreIndependentAndMovesEmptyTheSource) {
    ObjectNode inner;
    inner.SetString("s", "v");
    ObjectNode source;
    source.SetObject("o", inner);
    source.SetList("l", {"a"});
    const std::string json = source.ToJson();

    // Held on the heap so that it can be destroyed below while its own copy is still in use.
    auto copy = std::make_unique<ObjectNode>(source);
    // Changing and then clearing the source would show in the copy if the two shared nested
    // objects or lists.
    source.SetString("s2", "x");
    source.Clear();
    EXPECT_EQ(copy->ToJson(), json);

    ObjectNode second = *copy;
    copy.reset();
    EXPECT_EQ(second.ToJson(), json);

    ObjectNode moved(std::move(second));
    EXPECT_EQ(moved.ToJson(), json);
    // Reading the moved-from node is intended: these nodes promise to be empty and usable after a
    // move, which is more than the "valid but unspecified" state of standard containers.
    EXPECT_EQ(second.ToJson(), "{}");
    second.SetBool("b", true);
    EXPECT_EQ(second.ToJson(), "{\"b\":true}");

    PropertiesNode properties;
    properties.SetString("p", "1");
    PropertiesNode propertiesCopy = properties;
    // A copy still refuses objects, just as the node it was made from.
    propertiesCopy.SetObject("o", inner);
    EXPECT_EQ(propertiesCopy.ToJson(), "{\"p\":\"1\"}");
}

TEST(PropertiesNodeTest, MergeOverwritesEqualKeysAndGetStringChecksType) {
    PropertiesNode a;
    a.SetString("k", "a");
    a.SetNumber("n", 1);
    PropertiesNode b;
    b.SetString("k", "b");
    testing::internal::CaptureStderr();
    // The entries are judged one by one: "bad" is refused and "m" is stored all the same.
    b.SetStrings({{"m", "1"}, {"bad", "\x01"}});
    testing::internal::GetCapturedStderr();
    // Three cases in one merge: "k" is overwritten, "m" is added and "n", which b lacks, stays.
    a.MergeFrom(b);
    EXPECT_EQ(a.GetString("k"), "b");
    // A number is not converted to text. The empty result is the same as for a missing key, so
    // Find is the way to tell the two apart.
    EXPECT_EQ(a.GetString("n"), "");
    EXPECT_EQ(a.GetString("missing"), "");
    EXPECT_EQ(a.ToJson(), "{\"k\":\"b\",\"m\":\"1\",\"n\":1}");
}

} // namespace
