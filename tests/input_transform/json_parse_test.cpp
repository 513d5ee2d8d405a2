/*
 * Holds the JSON parse function to strict rules for numbers, with RapidJSON documents as the
 * result. The tests cover zeros with extreme exponents, texts that must be refused, the numeric
 * type a value gets, correct rounding and doubles that are written and read back. Except for the
 * comparison with RapidJSON's own parser, doubles are compared bit by bit through two small
 * helpers.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "input_transform/common/json_util.h"

using InputTransform::json::parse;

namespace {

// Makes 0.0 and -0.0 distinguishable, which the == operator treats as equal. Copying with memcpy
// avoids reading a double through a pointer of another type.
uint64_t doubleBits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The type check comes first because an integer 0 must not pass for 0.0. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void expectSameDouble(const rapidjson::Value &value, double expected) {
    ASSERT_TRUE(value.IsDouble());
    EXPECT_EQ(doubleBits(value.GetDouble()), doubleBits(expected)) << value.GetDouble() << " != " << expected;
}

} // namespace

TEST(JsonParse, ZerosReadAsZerosOfTheirSignWhateverTheirExponent) {
    struct ZeroCase {
        const char *text;
        double expected;
    };
    // Each text has a fraction or an exponent and so must be a double. The exponent -2147483649 is
    // one below the smallest 32-bit integer, so a plain int counter would overflow on it. The last
    // row also shows that spaces around the value are allowed.
    const ZeroCase cases[] = {
        {"0.000E78", 0.0}, {"-0.0e-30", -0.0},  {"0e400", 0.0},         {"0.0E-400", 0.0},
        {"-0E+400", -0.0}, {"-0.000e78", -0.0}, {"0e-2147483649", 0.0}, {"0.00000000000000000000000000", 0.0},
        {"0.0", 0.0},      {"-0.0", -0.0},      {" 0e99999 ", 0.0},
    };
    for (const ZeroCase &c : cases) {
        SCOPED_TRACE(c.text);
        rapidjson::Document doc;
        ASSERT_TRUE(parse(doc, c.text));
        expectSameDouble(doc, c.expected);
    }

    // Inside containers, next to strings that look like such zeros: the
    // strings, escaped quotes included, stay as they were.
    rapidjson::Document doc;
    ASSERT_TRUE(parse(doc, R"({"0e400":[0e400,"\"0e400\\",-0.0e-999],"s":"-0E+400"})"));
    const rapidjson::Value &list = doc["0e400"];
    ASSERT_TRUE(list.IsArray());
    ASSERT_EQ(list.Size(), 3u);
    expectSameDouble(list[0], 0.0);
    EXPECT_STREQ(list[1].GetString(), "\"0e400\\");
    expectSameDouble(list[2], -0.0);
    EXPECT_STREQ(doc["s"].GetString(), "-0E+400");
}

TEST(JsonParse, NumbersThatAreNotJsonOrBeyondADoubleAreRefused) {
    // Some of these break the grammar, such as a leading zero or an exponent without digits.
    // Others are too large only once digits and exponent are combined: 0.0000001e316 is 1e309,
    // above the largest double of about 1.8e308.
    for (const char *text : {"00e400", "0e", "0.e5", "-", "-0e+", "0e400-1", "[0e400 1]", "[0e4.5]", "0e400e1", "1e400",
                             "-1e309", "10e308", "100000e305", "0.0000001e316"}) {
        SCOPED_TRACE(text);
        rapidjson::Document doc;
        EXPECT_FALSE(parse(doc, text));
    }
    rapidjson::Document doc;
    // Too large through its digits alone, without any exponent.
    EXPECT_FALSE(parse(doc, "1" + std::string(400, '0')));
    EXPECT_FALSE(parse(doc, "[1, 2.5, 0e400, 1e999]"));
    EXPECT_TRUE(doc.IsNull()); // a refused text leaves the document as it was
}

// Callers read members with IsInt/GetInt and write the document back by type:
// each number gets the type that RapidJSON's own parse gives it.
TEST(JsonParse, NumbersKeepTheTypesOfRapidJsonsOwnParse) {
    // The integers sit on both sides of each type limit. For example 4294967295 still fits an
    // unsigned 32-bit value, 4294967296 needs 64 bits, and 18446744073709551616 fits no integer
    // and becomes a double.
    for (const char *text : {"0",
                             "-0",
                             "7",
                             "-7",
                             "2147483647",
                             "2147483648",
                             "-2147483648",
                             "-2147483649",
                             "4294967295",
                             "4294967296",
                             "9223372036854775807",
                             "9223372036854775808",
                             "-9223372036854775808",
                             "-9223372036854775809",
                             "18446744073709551615",
                             "18446744073709551616",
                             "1.5",
                             "-2.0",
                             "1e2",
                             "-1E-2",
                             "12345678901234567890123"}) {
        SCOPED_TRACE(text);
        rapidjson::Document ours;
        rapidjson::Document theirs;
        ASSERT_TRUE(parse(ours, text));
        theirs.Parse(text);
        ASSERT_FALSE(theirs.HasParseError());
        // GetType only says that both are numbers; the checks that follow tell the integer and
        // double types apart.
        EXPECT_EQ(ours.GetType(), theirs.GetType());
        EXPECT_EQ(ours.IsInt(), theirs.IsInt());
        EXPECT_EQ(ours.IsUint(), theirs.IsUint());
        EXPECT_EQ(ours.IsInt64(), theirs.IsInt64());
        EXPECT_EQ(ours.IsUint64(), theirs.IsUint64());
        ASSERT_EQ(ours.IsDouble(), theirs.IsDouble());
        if (ours.IsDouble()) {
            // Allows a few units in the last place, because RapidJSON's default parse does not
            // promise correct rounding.
            EXPECT_DOUBLE_EQ(ours.GetDouble(), theirs.GetDouble());
        } else if (ours.IsInt64()) {
            EXPECT_EQ(ours.GetInt64(), theirs.GetInt64());
        } else {
            EXPECT_EQ(ours.GetUint64(), theirs.GetUint64());
        }
    }
}

TEST(JsonParse, NumbersAreCorrectlyRounded) {
    // The exact half-way point between 1 and the next double; anything above it
    // rounds up, however far down the excess lies.
    const std::string halfWayAfterOne = "1.00000000000000011102230246251565404236316680908203125";
    const double denormMin = std::numeric_limits<double>::denorm_min();
    // Ties go to the neighbour with the even last bit: 9007199254740993 lies midway between two
    // doubles and becomes 9007199254740992. The row with 800 zeros before its final 1 must round
    // up, so no digit may be dropped. Too small a number becomes a zero of its sign, whereas too
    // large a one is refused.
    const struct {
        std::string text;
        double expected;
    } cases[] = {
        {halfWayAfterOne, 1.0}, // a tie rounds to the even neighbour
        {halfWayAfterOne + std::string(800, '0') + "1", std::nextafter(1.0, 2.0)},
        {"0.1", 0.1},
        {"-222E23", -2.22e25},
        {"9007199254740993.0", 9007199254740992.0},
        {"1.7976931348623157e308", DBL_MAX},
        {"2.2250738585072014e-308", DBL_MIN},
        {"2.4703282292062328e-324", denormMin},
        {"2.4703282292062327e-324", 0.0}, // below half the smallest denormal
        {"-1e-400", -0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        rapidjson::Document doc;
        ASSERT_TRUE(parse(doc, c.text));
        expectSameDouble(doc, c.expected);
    }
}

TEST(JsonParse, DoublesWrittenBackReadAsTheSameDouble) {
    std::vector<double> values = {
        0.0, -0.0, 0.1, 1.0 / 3, DBL_MAX, -DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 5e-324 * 3};
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    while (values.size() < 20000) {
        const uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Random bits can also form infinities and NaNs. JSON has no spelling for them and the
        // writer would not write them, which would leave fewer elements than values.
        if (std::isfinite(value)) {
            values.push_back(value);
        }
    }
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartArray();
    for (double value : values) {
        writer.Double(value);
    }
    writer.EndArray();

    rapidjson::Document doc;
    ASSERT_TRUE(parse(doc, std::string_view(text.GetString(), text.GetSize())));
    // Fatal, as the loop below uses the document's index on the vector.
    ASSERT_EQ(doc.Size(), values.size());
    // Counting gives a single failure instead of up to 20000.
    size_t changed = 0;
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
        if (!doc[i].IsDouble() || doubleBits(doc[i].GetDouble()) != doubleBits(values[i])) {
            ++changed;
        }
    }
    EXPECT_EQ(changed, 0u);
}
