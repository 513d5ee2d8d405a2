/*
 * Checks which JSON texts the platforms' pre-processors turn into a staged event and what that
 * event then holds. expectAccepted() runs a text through the platform's processor and compares the
 * stored fields with the expected ones, while expectRejected() requires a null result. Windows and
 * Mac share one set of cases and Android and iOS another, and each group must refuse pointer
 * actions of the other. The texts in kRejectedEverywhere are run on all four. The last tests cover
 * very deep nesting and an event that was built but not accepted.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "input_transform/common/input_types.h"
#include "input_transform/processor/pre_processor.h"

using namespace InputTransform;

namespace {

// Makes a new processor for each call, owned by the caller, so no state passes from one case to
// the next.
std::unique_ptr<PreProcessor> preProcessorFor(PlatformType platform) {
    switch (platform) {
    case kPlatformWindows:
        return std::make_unique<WindowsPreProcessor>();
    case kPlatformAndroid:
        return std::make_unique<AndroidPreProcessor>();
    case kPlatformIOS:
        return std::make_unique<IOSPreProcessor>();
    // Serves kPlatformMac and also any other number, so a further platform needs its own case or
    // it would be tested with the Mac processor.
    default:
        return std::make_unique<MacPreProcessor>();
    }
}

struct AcceptCase {
    const char *json;
    StagedFields expected;
};

// Starts from the initial values and sets only the action. Members that a case leaves alone are
// therefore expected to keep those values, which also catches a parser that fills in too much.
StagedFields fields(std::string action) {
    StagedFields f;
    f.action = std::move(action);
    return f;
}

// Compares member by member, so a failure names the one that differs. A member added to
// StagedFields goes unchecked until it gets a line here.
void expectFields(const StagedFields &actual, const StagedFields &expected) {
    EXPECT_EQ(actual.action, expected.action);
    EXPECT_EQ(actual.button, expected.button);
    EXPECT_EQ(actual.deltaX, expected.deltaX);
    EXPECT_EQ(actual.deltaY, expected.deltaY);
    EXPECT_EQ(actual.absX, expected.absX);
    EXPECT_EQ(actual.absY, expected.absY);
    EXPECT_EQ(actual.relX, expected.relX);
    EXPECT_EQ(actual.relY, expected.relY);
    EXPECT_EQ(actual.key, expected.key);
    EXPECT_EQ(actual.virtualKeysConfig, expected.virtualKeysConfig);
}

void expectAccepted(PlatformType platform, const AcceptCase &c) {
    SCOPED_TRACE(std::string("platform ") + std::to_string(platform) + ": " + c.json);
    // The processor is a temporary destroyed at the end of this statement, so the staged event
    // must be usable without it.
    std::unique_ptr<StagedEvent> staged = preProcessorFor(platform)->process(c.json);
    // Returns from this helper only. The calling loop goes on with its next case.
    ASSERT_NE(staged, nullptr);
    EXPECT_TRUE(staged->valid());
    EXPECT_EQ(staged->platformType(), platform);
    // The original text must be kept unchanged, including the white space around the object that
    // one desktop case has.
    EXPECT_EQ(staged->eventJson(), c.json);
    expectFields(staged->fields(), c.expected);
}

void expectRejected(PlatformType platform, const std::string &json) {
    EXPECT_EQ(preProcessorFor(platform)->process(json), nullptr) << "platform " << platform << ": " << json;
}

// Refused by every platform: not an event at all, or numbers that are no int32.
const char *const kRejectedEverywhere[] = {
    "",
    "   ",
    "null",
    "[]",
    "{}",
    "\"kbd_press\"",
    "{\"action\":5,\"key\":1}",
    "{\"key\":65}",
    "{\"action\":\"kbd_press\",\"key\":1} {}",
    "{\"action\":\"kbd_press\",\"key\":1,}",
    "{\"action\":\"kbd_press\" /* c */,\"key\":1}",
    "{\"action\":\"kbd_press\"}",
    "{\"action\":\"KBD_PRESS\",\"key\":1}",
    "{\"action\":\"kbd_press\",\"key\":null}",
    "{\"action\":\"kbd_press\",\"key\":\"65\"}",
    "{\"action\":\"kbd_press\",\"key\":65.0}",
    "{\"action\":\"kbd_press\",\"key\":2147483648}",
    "{\"action\":\"kbd_press\",\"key\":-2147483649}",
    "{\"action\":\"kbd_press\",\"key\":true}",
};

} // namespace

TEST(PreProcessor, DesktopPlatformsAcceptTheirEvents) {
    // Builds an expected result: the lambda passed as set receives the fresh fields by reference
    // and fills in just the members that this event carries.
    auto with = [](const char *action, auto set) {
        StagedFields f = fields(action);
        set(f);
        return f;
    };
    // The key 2147483647 is the largest int32 and still accepted, and negative numbers are too. A
    // scroll needs only one of its two deltas, and the missing one stays at its initial value.
    // Unrelated members such as screen_id do not matter.
    const AcceptCase cases[] = {
        {"{\"action\":\"kbd_press\",\"key\":65}", with("kbd_press", [](StagedFields &f) { f.key = 65; })},
        {"{\"action\":\"kbd_release\",\"key\":-7}", with("kbd_release", [](StagedFields &f) { f.key = -7; })},
        {"{\"action\":\"kbd_click\",\"key\":2147483647}",
         with("kbd_click", [](StagedFields &f) { f.key = 2147483647; })},
        {"{\"action\":\"mouse_click\",\"button\":2}", with("mouse_click", [](StagedFields &f) { f.button = 2; })},
        {"{\"action\":\"mouse_press\",\"button\":1}", with("mouse_press", [](StagedFields &f) { f.button = 1; })},
        {"{\"action\":\"mouse_release\",\"button\":16}", with("mouse_release", [](StagedFields &f) { f.button = 16; })},
        {"{\"action\":\"mouse_scroll\",\"delta_y\":-120}",
         with("mouse_scroll", [](StagedFields &f) { f.deltaY = -120; })},
        {"{\"action\":\"mouse_scroll\",\"delta_x\":3}", with("mouse_scroll", [](StagedFields &f) { f.deltaX = 3; })},
        {"{\"action\":\"mouse_move_absolute\",\"abs_x\":640,\"abs_y\":360,\"screen_id\":0}",
         with("mouse_move_absolute", [](StagedFields &f) { f.absX = 640, f.absY = 360; })},
        {"{\"action\":\"mouse_move_relative\",\"delta_x\":-4,\"delta_y\":9}",
         with("mouse_move_relative", [](StagedFields &f) { f.deltaX = -4, f.deltaY = 9; })},
        {"{\"action\":\"mouse_move_variety_relative\",\"rel_x\":5,\"rel_y\":6}",
         with("mouse_move_variety_relative", [](StagedFields &f) { f.relX = 5, f.relY = 6; })},
        // White space around the value, extra members of any type, and a
        // second member of a name (the first one counts).
        {" \r\n\t{\"action\":\"kbd_press\",\"key\":1,\"key\":2,\"extra\":{\"a\":[1]}} \n",
         with("kbd_press", [](StagedFields &f) { f.key = 1; })},
        {"{\"action\":\"kbd_press\",\"action\":\"mouse_press\",\"key\":3}",
         with("kbd_press", [](StagedFields &f) { f.key = 3; })},
    };
    for (PlatformType platform : {kPlatformWindows, kPlatformMac}) {
        for (const AcceptCase &c : cases) {
            expectAccepted(platform, c);
        }
    }
}

TEST(PreProcessor, DesktopPlatformsRejectOtherEvents) {
    // Moves need both coordinates. A scroll may lack one delta, but a delta that is present must
    // be an integer, so delta_x 1 with delta_y 1.5 is refused as a whole. Action names are
    // case-sensitive, and "unknown", the initial value of the action, is not accepted as input.
    const char *const rejected[] = {
        "{\"action\":\"mouse_click\"}",
        "{\"action\":\"mouse_scroll\"}",
        "{\"action\":\"mouse_scroll\",\"delta_x\":1,\"delta_y\":1.5}",
        "{\"action\":\"mouse_move_absolute\",\"abs_x\":10}",
        "{\"action\":\"mouse_move_relative\",\"delta_x\":5}",
        "{\"action\":\"mouse_move_variety_relative\",\"rel_y\":5}",
        "{\"action\":\"mouse_move_absolute\",\"abs_x\":10,\"abs_y\":\"10\"}",
        "{\"action\":\"finger_down\",\"button\":1}",
        "{\"action\":\"two_fingers_scroll\",\"delta_x\":1}",
        "{\"action\":\"virtual_keys_press\",\"virtual_keys_config\":\"{}\"}",
        "{\"action\":\"Mouse_press\",\"button\":1}",
        "{\"action\":\"unknown\",\"button\":1}",
    };
    for (PlatformType platform : {kPlatformWindows, kPlatformMac}) {
        for (const char *json : rejected) {
            expectRejected(platform, json);
        }
        // Most of these use kbd_press, an action every platform accepts, so the refusal comes from
        // the rest of the text. 2147483648 is one above the int32 range and -2147483649 one below
        // it. 65.0 is refused although its value is whole. A trailing comma, a comment or a second
        // value after the object spoils the text too.
        for (const char *json : kRejectedEverywhere) {
            expectRejected(platform, json);
        }
    }
}

TEST(PreProcessor, MobilePlatformsAcceptTheirEvents) {
    auto with = [](const char *action, auto set) {
        StagedFields f = fields(action);
        set(f);
        return f;
    };
    // The virtual keys description is stored as a plain string and not parsed at this stage. "not
    // json" is therefore accepted here, and it is the transformer that later gives no event for
    // it. In the literal, \\\" stands for an escaped quote in the JSON text, which becomes a bare
    // quote in the stored value.
    const AcceptCase cases[] = {
        {"{\"action\":\"finger_down\",\"button\":1}", with("finger_down", [](StagedFields &f) { f.button = 1; })},
        {"{\"action\":\"finger_up\",\"button\":4}", with("finger_up", [](StagedFields &f) { f.button = 4; })},
        {"{\"action\":\"finger_click\",\"button\":2}", with("finger_click", [](StagedFields &f) { f.button = 2; })},
        {"{\"action\":\"two_fingers_scroll\",\"delta_y\":-3}",
         with("two_fingers_scroll", [](StagedFields &f) { f.deltaY = -3; })},
        {"{\"action\":\"finger_move_absolute\",\"abs_x\":1,\"abs_y\":2}",
         with("finger_move_absolute", [](StagedFields &f) { f.absX = 1, f.absY = 2; })},
        {"{\"action\":\"finger_move_relative\",\"delta_x\":1,\"delta_y\":2}",
         with("finger_move_relative", [](StagedFields &f) { f.deltaX = 1, f.deltaY = 2; })},
        {"{\"action\":\"finger_move_variety_relative\",\"rel_x\":540,\"rel_y\":1170}",
         with("finger_move_variety_relative", [](StagedFields &f) { f.relX = 540, f.relY = 1170; })},
        {"{\"action\":\"kbd_click\",\"key\":62}", with("kbd_click", [](StagedFields &f) { f.key = 62; })},
        {"{\"action\":\"virtual_keys_press\",\"virtual_keys_config\":\"{\\\"type\\\":\\\"single_key\\\","
         "\\\"label\\\":\\\"A\\\"}\"}",
         with("virtual_keys_press",
              [](StagedFields &f) { f.virtualKeysConfig = "{\"type\":\"single_key\",\"label\":\"A\"}"; })},
        {"{\"action\":\"virtual_keys_release\",\"virtual_keys_config\":\"not json\"}",
         with("virtual_keys_release", [](StagedFields &f) { f.virtualKeysConfig = "not json"; })},
    };
    for (PlatformType platform : {kPlatformAndroid, kPlatformIOS}) {
        for (const AcceptCase &c : cases) {
            expectAccepted(platform, c);
        }
    }
}

TEST(PreProcessor, MobilePlatformsRejectOtherEvents) {
    // The description must be a JSON string: the same content written as an object is refused, and
    // so is null. The desktop names mouse_press and mouse_scroll are refused even with good
    // numbers.
    const char *const rejected[] = {
        "{\"action\":\"mouse_press\",\"button\":1}",
        "{\"action\":\"mouse_scroll\",\"delta_y\":1}",
        "{\"action\":\"finger_down\"}",
        "{\"action\":\"two_fingers_scroll\"}",
        "{\"action\":\"finger_move_absolute\",\"abs_x\":1}",
        "{\"action\":\"finger_move_relative\",\"delta_y\":1}",
        "{\"action\":\"finger_move_variety_relative\",\"rel_x\":1}",
        "{\"action\":\"virtual_keys_press\"}",
        "{\"action\":\"virtual_keys_press\",\"virtual_keys_config\":{\"type\":\"single_key\",\"label\":\"A\"}}",
        "{\"action\":\"virtual_keys_release\",\"virtual_keys_config\":null}",
    };
    for (PlatformType platform : {kPlatformAndroid, kPlatformIOS}) {
        for (const char *json : rejected) {
            expectRejected(platform, json);
        }
        // Runs the common list again because these processors are separate classes from the
        // desktop ones.
        for (const char *json : kRejectedEverywhere) {
            expectRejected(platform, json);
        }
    }
}

TEST(PreProcessor, DeeplyNestedTextIsRefusedWithoutExhaustingTheStack) {
    // A parser that calls itself once per bracket would need 200000 nested calls for this text,
    // enough to exhaust a usual stack.
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    // Puts the same nesting into an extra member of an otherwise good event, so the parser has to
    // get past it to reach the closing brace.
    const std::string inside = "{\"action\":\"kbd_press\",\"key\":1,\"x\":" + nested + "}";
    // One desktop and one mobile platform stand for their groups.
    for (PlatformType platform : {kPlatformWindows, kPlatformAndroid}) {
        // On its own the text is an array and not an object, so it is no event at any depth.
        expectRejected(platform, nested);
        // Extra members are ignored whatever they hold, however deep.
        std::unique_ptr<StagedEvent> staged = preProcessorFor(platform)->process(inside);
        ASSERT_NE(staged, nullptr);
        EXPECT_EQ(staged->fields().key, 1);
    }
}

TEST(PreProcessor, NewStagedEventHasInitialValuesUntilAccepted) {
    // Built directly instead of by a processor. The delta_x is a string, which makes the event
    // unacceptable, although delta_y alone would be enough for a scroll.
    WindowsStagedEvent staged("{\"action\":\"mouse_scroll\",\"delta_x\":\"x\",\"delta_y\":1}");
    EXPECT_FALSE(staged.valid());
    // Nothing from the text may show up in the fields: the action must still be "unknown" rather
    // than mouse_scroll, and the good delta_y of 1 must not have been stored.
    expectFields(staged.fields(), fields("unknown"));
}
