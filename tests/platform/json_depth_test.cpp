#include <gtest/gtest.h>

#include <string>

#include "platform/json_depth.h"

namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {"", true},
        {"{}", true},
        {nested(64), true},
        {nested(65), false},
        {nested(100000), false},
        {"{\"a\":" + nested(63) + "}", true},
        {"{\"a\":" + nested(64) + "}", false},
        {"\"" + std::string(200, '[') + "\"", true},
        {"[\"\\\"" + std::string(200, '{') + "\"]", true},
        {"[\"\\\\\"" + nested(64) + "]", false},
        {std::string(200, ']') + nested(10), true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::jsonNestingWithin(c.text), c.within) << c.text.substr(0, 80);
    }
    EXPECT_TRUE(platform::jsonNestingWithin(nested(3), 3));
    EXPECT_FALSE(platform::jsonNestingWithin(nested(4), 3));
}

} // namespace
