/*
 * Checks the JSON text that input events write, character by character, with an empty string
 * standing for an event that has nothing valid to send. Button, scroll, key and combination events
 * are complete once constructed. A mouse move needs a second step before toJson: rawValues keeps
 * the numbers, while fractionOfRect and fractionOfCorners turn the point into a share of an area.
 * The later tests take that last step through corner geometry, degenerate areas and 32-bit limits,
 * then check the escaping of texts.
 */
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "input_transform/event/common_event.h"

using namespace InputTransform;

namespace {

// Only the first two numbers act as divisors: 480 / 1920 and 270 / 1080 both give 0.25, where 3840
// and 2160 would give 0.125.
const ScreenRect kEventView{1920, 1080, 3840, 2160};
// Clockwise from the top left, an area 800 wide and 600 high that starts at 100,50. The offset
// makes a result taken from the corners differ from one taken from the view.
const ScreenCorners kEventCorners{{100, 50}, {900, 50}, {900, 650}, {100, 650}};

// Builds a fresh event for each point, so no fraction from an earlier call can show up in the
// result.
std::string absoluteThroughCorners(int32_t x, int32_t y, const ScreenRect &rect, const ScreenCorners &corners) {
    MouseMoveCommonEvent event(kPlatformMac, "mouse_move_absolute", x, y);
    event.fractionOfCorners(rect, corners);
    return event.toJson();
}

} // namespace

TEST(CommonEvent, WritesEachKindExactly) {
    struct Case {
        const char *name;
        std::unique_ptr<CommonEvent> event;
        const char *json;
    };
    // Runs the fill step before handing the event over, so that each table row stays one
    // expression. An empty step leaves the event unfilled, which must write nothing.
    auto move = [](const char *action, int32_t x, int32_t y, auto apply) {
        auto event = std::make_unique<MouseMoveCommonEvent>(kPlatformWindows, action, x, y);
        apply(*event);
        return event;
    };
    // The action decides how raw numbers are written: mouse_move_relative gives integers under
    // delta_x and delta_y, mouse_move_variety_relative gives 3.0 and -2.0 under rel_x and rel_y. A
    // raw x equal to kUnset counts as missing and empties the whole event, though y is valid.
    auto raw = [](MouseMoveCommonEvent &e) { e.rawValues(); };
    auto ofView = [](MouseMoveCommonEvent &e) { e.fractionOfRect(kEventView); };
    Case cases[] = {
        {"button", std::make_unique<MouseButtonCommonEvent>(kPlatformWindows, "mouse_press", 16),
         R"({"action":"mouse_press","button":16})"},
        {"scroll", std::make_unique<MouseScrollCommonEvent>(kPlatformMac, "mouse_scroll", 0, -120),
         R"({"action":"mouse_scroll","delta_x":0,"delta_y":-120})"},
        {"key code", std::make_unique<KeyboardEvent>(kPlatformMac, "kbd_press", 65),
         R"({"action":"kbd_press","key":65})"},
        {"key label", std::make_unique<KeyboardEvent>(kPlatformMac, "kbd_release", std::string("SPACE")),
         R"({"action":"kbd_release","key":"SPACE"})"},
        {"empty label", std::make_unique<KeyboardEvent>(kPlatformMac, "kbd_release", std::string()), ""},
        {"no key code", std::make_unique<KeyboardEvent>(kPlatformMac, "kbd_press", kNoKeycode), ""},
        {"combination",
         std::make_unique<CombinationKeysCommonEvent>(kPlatformWindows, "combination_keys_press",
                                                      R"([{"input_device":"keyboard","input_code":160}])"),
         R"({"action":"combination_keys_press","input_keys":"[{\"input_device\":\"keyboard\",\"input_code\":160}]"})"},
        {"relative", move("mouse_move_relative", -3, 7, raw),
         R"({"action":"mouse_move_relative","delta_x":-3,"delta_y":7})"},
        {"relative at the unset mark", move("mouse_move_relative", kUnset, 7, raw), ""},
        {"absolute of view", move("mouse_move_absolute", 480, 270, ofView),
         R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})"},
        {"absolute integral fractions keep .0", move("mouse_move_absolute", 1920, 0, ofView),
         R"({"action":"mouse_move_absolute","abs_x":1.0,"abs_y":0.0})"},
        {"variety of view", move("mouse_move_variety_relative", 960, 540, ofView),
         R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})"},
        {"variety raw", move("mouse_move_variety_relative", 3, -2, raw),
         R"({"action":"mouse_move_variety_relative","rel_x":3.0,"rel_y":-2.0})"},
        {"never filled", move("mouse_move_absolute", 1, 1, [](MouseMoveCommonEvent &) {}), ""},
        {"zero view",
         move("mouse_move_absolute", 0, 0,
              [](MouseMoveCommonEvent &e) {
                  // Would be 0 / 0 on both axes.
                  e.fractionOfRect({0, 0, 0, 0});
              }),
         ""},
        {"zero view height",
         move("mouse_move_variety_relative", 5, 5,
              [](MouseMoveCommonEvent &e) {
                  // The width alone would give 5 / 10 = 0.5, but one unusable axis is enough to
                  // drop the event.
                  e.fractionOfRect({10, 0, 0, 0});
              }),
         ""},
    };
    for (Case &c : cases) {
        EXPECT_EQ(c.event->toJson(), c.json) << c.name;
        // Writing must not use up or alter the event, so a second call gives the same text.
        EXPECT_EQ(c.event->toJson(), c.json) << c.name << " (second call)";
    }
}

TEST(CommonEvent, AbsolutePositionThroughCorners) {
    struct Case {
        int32_t x, y;
        const char *json;
    };
    // Each fraction is the distance from the top left corner over the side: 300,200 gives 200 /
    // 800 and 150 / 600, both 0.25. The edges belong to the area, so 900,650 gives 1.0, while one
    // pixel beyond, at x 99 or y 651, gives nothing.
    const Case cases[] = {
        {500, 350, R"({"action":"mouse_move_absolute","abs_x":0.5,"abs_y":0.5})"},
        {900, 650, R"({"action":"mouse_move_absolute","abs_x":1.0,"abs_y":1.0})"},
        {100, 50, R"({"action":"mouse_move_absolute","abs_x":0.0,"abs_y":0.0})"},
        {300, 200, R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})"},
        {99, 350, ""},
        {500, 651, ""},
        {950, 200, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(absoluteThroughCorners(c.x, c.y, kEventView, kEventCorners), c.json) << c.x << "," << c.y;
    }
    // Any unset corner coordinate: the view decides.
    ScreenCorners partial = kEventCorners;
    // The same point through the full corners would give 380 / 800 = 0.475 for x, so 0.25 proves
    // that the view was used.
    partial.bottomRight.y = kUnset;
    EXPECT_EQ(absoluteThroughCorners(480, 270, kEventView, partial),
              R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})");
    // Default corners must start out unset; all zeros would be an area without size and give an
    // empty string.
    EXPECT_EQ(absoluteThroughCorners(480, 270, kEventView, ScreenCorners{}),
              R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})");
}

TEST(CommonEvent, DegenerateGeometryGivesNothingInsteadOfNaN) {
    // A corner area of zero width or height with the point on it.
    EXPECT_EQ(absoluteThroughCorners(100, 60, kEventView, {{100, 50}, {100, 50}, {100, 650}, {100, 650}}), "");
    // Here x alone would be fine at 100 / 800, but y is 0 / 0.
    EXPECT_EQ(absoluteThroughCorners(200, 50, kEventView, {{100, 50}, {900, 50}, {900, 50}, {100, 50}}), "");
    // Corners whose distances do not fit 32 bits: no wrap-around into the area.
    const int32_t lo = std::numeric_limits<int32_t>::min() + 1;
    // Neither limit may equal kUnset, or the view would take over and the point 0,0 would give 0.0
    // instead of nothing.
    const int32_t hi = std::numeric_limits<int32_t>::max();
    // The width is 4294967294, which would wrap to -2 in 32 bits.
    EXPECT_EQ(absoluteThroughCorners(0, 0, kEventView, {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}), "");
    // Here the area is small but the point is far off: its distance from the left edge,
    // 2147483657, would wrap to a negative number.
    EXPECT_EQ(absoluteThroughCorners(hi, 10, kEventView, {{-10, 0}, {10, 0}, {10, 20}, {-10, 20}}), "");
    // A huge but representable area still maps.
    EXPECT_EQ(absoluteThroughCorners(0, 0, kEventView, {{-1000000000, 0}, {1000000000, 0}, {0, 0}, {0, 1}}),
              R"({"action":"mouse_move_absolute","abs_x":0.5,"abs_y":0.0})");
    // Not-a-number is never written.
    MouseMoveCommonEvent event(kPlatformWindows, "mouse_move_absolute", 1, 1);
    event.fractionOfRect({1, 1, 1, 1});
    EXPECT_FALSE(std::isnan(event.fractionX()));
}

TEST(CommonEvent, EscapesTextsIntoOneValidObject) {
    const std::string label = "A\"B\\C";
    KeyboardEvent key(kPlatformMac, "kbd_press", label);
    EXPECT_EQ(key.toJson(), R"({"action":"kbd_press","key":"A\"B\\C"})");
    // The keys are JSON themselves but travel as one string value, so their quotes and backslashes
    // need escaping once more.
    CombinationKeysCommonEvent combo(kPlatformMac, "combination_keys_release", "[\"\\\"]");
    rapidjson::Document doc;
    doc.Parse(combo.toJson().c_str());
    // Stops here on a parse error, since the member reads below need a valid object.
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(doc.IsObject());
    // Exactly two members shows that no quote in the text ended the string early.
    EXPECT_EQ(doc.MemberCount(), 2u);
    EXPECT_STREQ(doc["input_keys"].GetString(), "[\"\\\"]");
}
