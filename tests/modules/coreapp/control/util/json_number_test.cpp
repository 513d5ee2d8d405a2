/*
 * Checks the conversion of JSON numbers to fixed-width C++ fields. The first test offers each text
 * to five field types through fitsJsonNumber, which reports whether the value fits and stores it
 * only then. The second reads members by key through jsonNumber, which throws std::out_of_range
 * instead of returning a flag.
 */
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "modules/coreapp/control/util/json_number.h"

namespace {

using control_util::fitsJsonNumber;
using control_util::jsonNumber;
using nlohmann::json;

// What a field of each width makes of one JSON text: the value, or refused.
struct Row {
    const char *text;
    bool int32Fits;
    int32_t int32Value;
    bool uint8Fits;
    bool uint32Fits;
    bool int64Fits;
    bool floatFits;
};

TEST(JsonNumber, EachFieldTakesOnlyWhatItHolds) {
    // Most rows sit at the edge of a type: 255 fits uint8_t and 256 does not, while 2147483648 is
    // too big for int32_t but fits uint32_t.
    const Row rows[] = {
        {"0", true, 0, true, true, true, true},
        {"255", true, 255, true, true, true, true},
        {"256", true, 256, false, true, true, true},
        {"-1", true, -1, false, false, true, true},
        {"30.0", true, 30, true, true, true, true}, // a whole number written as a float
        {"2.5", false, 0, false, false, false, true},
        {"2147483647", true, 2147483647, false, true, true, true},
        {"2147483648", false, 0, false, true, true, true},
        {"-2147483648", true, INT32_MIN, false, false, true, true},
        {"-2147483649", false, 0, false, false, true, true},
        {"4294967296", false, 0, false, false, true, true},
        {"9223372036854775807", false, 0, false, false, true, true},
        {"9223372036854775808", false, 0, false, false, false, true},     // unsigned in the text
        {"9.223372036854775808e18", false, 0, false, false, false, true}, // 2^63 as a float
        {"1e300", false, 0, false, false, false, false},
        {"-1e300", false, 0, false, false, false, false},
        {"\"5\"", false, 0, false, false, false, false},
        {"true", false, 0, false, false, false, false},
        {"null", false, 0, false, false, false, false},
        {"[1]", false, 0, false, false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const json value = json::parse(r.text);
        // No row holds the value 7, so a field that still reads 7 was not written.
        int32_t i32 = 7;
        uint8_t u8 = 7;
        uint32_t u32 = 7;
        int64_t i64 = 7;
        float f = 7;
        EXPECT_EQ(fitsJsonNumber(value, i32), r.int32Fits);
        EXPECT_EQ(i32, r.int32Fits ? r.int32Value : 7); // untouched when refused
        EXPECT_EQ(fitsJsonNumber(value, u8), r.uint8Fits);
        EXPECT_EQ(fitsJsonNumber(value, u32), r.uint32Fits);
        EXPECT_EQ(fitsJsonNumber(value, i64), r.int64Fits);
        // Only the range counts for a float, not exactness: 2147483647 is accepted although a
        // float must round it, while 1e300 is beyond the largest float.
        EXPECT_EQ(fitsJsonNumber(value, f), r.floatFits);
    }
}

TEST(JsonNumber, MemberReadNamesTheKeyWhenItRefuses) {
    const json object = json::parse(R"({"small":12,"big":1e300})");
    EXPECT_EQ(jsonNumber<int32_t>(object, "small"), 12);
    try {
        jsonNumber<int32_t>(object, "big");
        // Reached only when the call above did not throw.
        ADD_FAILURE() << "no refusal";
    } catch (const std::out_of_range &e) {
        // The message gives the key and then the value as the JSON library prints it, so 1e300
        // appears as 1e+300.
        EXPECT_EQ(std::string(e.what()), "big: 1e+300 does not fit the field");
    }
    EXPECT_THROW(jsonNumber<int32_t>(object, "absent"), std::out_of_range);
    // A value that is not an object is refused with the same exception as a missing key, so
    // callers need only one handler.
    EXPECT_THROW(jsonNumber<int32_t>(json::array(), "small"), std::out_of_range);
}

} // namespace
