/*
 * Sends events from Android and iOS through the transformers and compares the text that a Windows
 * or a Mac peer would get. A case pairs one source JSON text with the expected result per target,
 * and runMobileCases() feeds it to peerText() for both. sharedCases() holds what the two sources
 * treat alike, and each platform's test adds key events whose codes depend on the source. The
 * remaining tests cover screen geometry, null and foreign events, direct calls of the
 * transformer's inner steps, and the splitting of combination labels at '+'.
 */
#include <gtest/gtest.h>

#include "input_transform/transformer/mobile_transformers.h"
#include "transformer_test_support.h"

using namespace transform_test;

namespace {

// The same marker applies to toMac. An empty text is a different result from "<null>", and the
// geometry test expects it for one position.
struct MobileCase {
    std::string json;
    std::string toWindows; // "<null>": no event
    std::string toMac;
};

// Writes the key list as it looks inside a JSON string, with a backslash before each quote, and
// keeps the order given. {{"mouse", 1}} becomes [{\"input_device\":\"mouse\",\"input_code\":1}].
std::string combo(std::initializer_list<std::pair<const char *, int>> keys) {
    std::string text = "[";
    for (const auto &[device, code] : keys) {
        // The text starts as "[", so a length above 1 means that an element is already there and a
        // comma must come first.
        if (text.size() > 1) {
            text += ",";
        }
        text += R"({\"input_device\":\")" + std::string(device) + R"(\",\"input_code\":)" + std::to_string(code) + "}";
    }
    return text + "]";
}

// Puts the list between quotes, so input_keys is a string that holds JSON and not a nested array.
// The keys argument must come already escaped, as combo() returns it. Results are compared as
// text, so member order and the absence of blanks count too.
std::string comboEvent(const char *action, const std::string &keys) {
    return R"({"action":")" + std::string(action) + R"(","input_keys":")" + keys + R"("})";
}

// Events that both touch platforms send alike.
std::vector<MobileCase> sharedCases() {
    // Buttons are translated through their labels: 4 is MOUSE_TERTIARY, which is 16 on Windows and
    // 4 on Mac. A scroll lacking delta_x is sent with 0. Positions become fractions, 480 of 1920
    // being 0.25 and 810 of 1080 being 0.75, while relative deltas pass unchanged. In virtual keys
    // the label decides between a mouse and a keyboard event. A combination keeps its order and
    // drops labels the target lacks, so WINDOW+F13 leaves only WINDOW on Mac; if none remains,
    // nothing is sent. A malformed description also gives no event.
    return {
        {R"({"action":"finger_click","button":1})", R"({"action":"mouse_click","button":1})",
         R"({"action":"mouse_click","button":1})"},
        {R"({"action":"finger_down","button":4})", R"({"action":"mouse_press","button":16})",
         R"({"action":"mouse_press","button":4})"},
        {R"({"action":"finger_up","button":16})", R"({"action":"mouse_release","button":64})",
         R"({"action":"mouse_release","button":16})"},
        {R"({"action":"finger_up","button":3})", "<null>", "<null>"},
        // A button the tables lack falls back to the description, which would
        // only give an "unknown" action: nothing is sent.
        {virtualKeys("finger_up", config("single_key", "SPACE")).insert(1, R"("button":3,)"), "<null>", "<null>"},
        {R"({"action":"two_fingers_scroll","delta_y":-3})", R"({"action":"mouse_scroll","delta_x":0,"delta_y":-3})",
         R"({"action":"mouse_scroll","delta_x":0,"delta_y":-3})"},
        {R"({"action":"finger_move_relative","delta_x":5,"delta_y":-6})",
         R"({"action":"mouse_move_relative","delta_x":5,"delta_y":-6})",
         R"({"action":"mouse_move_relative","delta_x":5,"delta_y":-6})"},
        {R"({"action":"finger_move_absolute","abs_x":480,"abs_y":810})",
         R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.75})",
         R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.75})"},
        {R"({"action":"finger_move_variety_relative","rel_x":960,"rel_y":540})",
         R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})",
         R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})"},
        {virtualKeys("virtual_keys_press", config("single_key", "MOUSE_SECONDARY")),
         R"({"action":"mouse_press","button":2})", R"({"action":"mouse_press","button":2})"},
        {virtualKeys("virtual_keys_release", config("single_key", "MOUSE_TERTIARY")),
         R"({"action":"mouse_release","button":16})", R"({"action":"mouse_release","button":4})"},
        {virtualKeys("virtual_keys_press", config("single_key", "ENTER")), R"({"action":"kbd_press","key":13})",
         R"({"action":"kbd_press","key":36})"},
        {virtualKeys("virtual_keys_release", config("single_key", "WINDOW")), R"({"action":"kbd_release","key":91})",
         R"({"action":"kbd_release","key":55})"},
        {virtualKeys("virtual_keys_press", config("single_key", "MENU")), R"({"action":"kbd_press","key":18})",
         "<null>"},
        {virtualKeys("virtual_keys_press", config("single_key", "MOUSE_SIDE")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", config("single_key", "XMOUSE_PRIMARY")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_release", config("combination_key", "CTRL_LEFT+NO_SUCH_KEY+SPACE")),
         comboEvent("combination_keys_release", combo({{"keyboard", 162}, {"keyboard", 32}})),
         comboEvent("combination_keys_release", combo({{"keyboard", 59}, {"keyboard", 49}}))},
        {virtualKeys("virtual_keys_press", config("combination_key", "SHIFT_LEFT+MOUSE_PRIMARY")),
         comboEvent("combination_keys_press", combo({{"keyboard", 160}, {"mouse", 1}})),
         comboEvent("combination_keys_press", combo({{"keyboard", 56}, {"mouse", 1}}))},
        {virtualKeys("virtual_keys_press", config("combination_key", "MOUSE_PRIMARY+SHIFT_LEFT")),
         comboEvent("combination_keys_press", combo({{"mouse", 1}, {"keyboard", 160}})),
         comboEvent("combination_keys_press", combo({{"mouse", 1}, {"keyboard", 56}}))},
        {virtualKeys("virtual_keys_press", config("combination_key", "WINDOW+F13")),
         comboEvent("combination_keys_press", combo({{"keyboard", 91}, {"keyboard", 124}})),
         comboEvent("combination_keys_press", combo({{"keyboard", 55}}))},
        {virtualKeys("virtual_keys_press", config("combination_key", "NO+SUCH")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", config("combination_key", "+")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", config("combination_key", "")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", config("double_key", "A")), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", "not json"), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", ""), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", R"(["single_key","A"])"), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", R"({"type":"single_key"})"), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", R"({"label":"A"})"), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", R"({"type":"single_key","label":65})"), "<null>", "<null>"},
        {virtualKeys("virtual_keys_press", R"({"type":null,"label":"A"})"), "<null>", "<null>"},
    };
}

// The checks do not stop at a failure, so one run reports every wrong case. The message carries
// the source because the shared list is run once for each source.
void runMobileCases(PlatformType source, const std::vector<MobileCase> &cases) {
    for (const MobileCase &c : cases) {
        EXPECT_EQ(peerText(source, kPlatformWindows, c.json), c.toWindows) << source << "->Windows: " << c.json;
        EXPECT_EQ(peerText(source, kPlatformMac, c.json), c.toMac) << source << "->Mac: " << c.json;
    }
}

} // namespace

TEST(MobileTransformers, AndroidToDesktops) {
    runMobileCases(kPlatformAndroid, sharedCases());
    // A key goes from source code to label to target code: Android 29 is A, which is 65 on Windows
    // and 0 on Mac. Code 171 has no Android row, so there is no label to look up and nothing is
    // sent.
    runMobileCases(kPlatformAndroid,
                   {
                       {R"({"action":"kbd_press","key":29})", R"({"action":"kbd_press","key":65})",
                        R"({"action":"kbd_press","key":0})"},
                       {R"({"action":"kbd_release","key":117})", R"({"action":"kbd_release","key":91})",
                        R"({"action":"kbd_release","key":55})"},
                       {R"({"action":"kbd_click","key":171})", "<null>", "<null>"},
                       {R"({"action":"kbd_press","key":26})", "<null>", "<null>"}, // POWER: no desktop row
                   });
}

TEST(MobileTransformers, IOSToDesktops) {
    runMobileCases(kPlatformIOS, sharedCases());
    // The same label A starts from code 4 here and ends in the same desktop codes. Code 87 is
    // shared by PLUS and NUMPAD_ADD; the first row, PLUS, wins and gives 107 on Windows and 24 on
    // Mac. Code 118 is MENU, which has a Windows code but no Mac row, so only Windows gets an
    // event.
    runMobileCases(kPlatformIOS,
                   {
                       {R"({"action":"kbd_press","key":4})", R"({"action":"kbd_press","key":65})",
                        R"({"action":"kbd_press","key":0})"},
                       {R"({"action":"kbd_click","key":87})", R"({"action":"kbd_click","key":107})",
                        R"({"action":"kbd_click","key":24})"},
                       {R"({"action":"kbd_press","key":118})", R"({"action":"kbd_press","key":18})", "<null>"},
                       {R"({"action":"kbd_press","key":500})", "<null>", "<null>"},
                   });
}

TEST(MobileTransformers, GeometryComesFromTheSourceView) {
    const ScreenRect phone{1080, 2340, 1080, 2340};
    // Half of the phone's 1080 by 2340 view in each direction, hence 0.5 and 0.5. Dividing by the
    // size of some other view would give other fractions.
    const std::string variety = R"({"action":"finger_move_variety_relative","rel_x":540,"rel_y":1170})";
    for (PlatformType target : {kPlatformWindows, kPlatformMac}) {
        // Variety-relative moves ignore the corners.
        EXPECT_EQ(peerText(kPlatformAndroid, target, variety, phone, kCorners),
                  R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})");
        // Absolute moves go through them.
        EXPECT_EQ(peerText(kPlatformIOS, target, R"({"action":"finger_move_absolute","abs_x":300,"abs_y":200})", phone,
                           kCorners),
                  R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})");
        // Only abs_x differs from the accepted position above, yet the expected text is empty.
        // That is not the "<null>" that marks a missing event, so the two outcomes must stay
        // distinct.
        EXPECT_EQ(peerText(kPlatformIOS, target, R"({"action":"finger_move_absolute","abs_x":50,"abs_y":200})", phone,
                           kCorners),
                  "");
    }
}

TEST(MobileTransformers, NullStagedEventAndDesktopEvents) {
    TransformerFactory factory;
    // Lives on the stack and is passed by address, so transform() must not take ownership of it.
    WindowsStagedEvent desktop(R"({"action":"mouse_press","button":1})");
    for (PlatformType source : {kPlatformAndroid, kPlatformIOS}) {
        for (PlatformType target : {kPlatformWindows, kPlatformMac}) {
            const Transformer *t = factory.getTransformer(source, target);
            // Null is an ordinary input that gives a null result, for every pair of mobile source
            // and desktop target.
            EXPECT_EQ(t->transform(kView, kCorners, nullptr), nullptr);
            // A desktop action is no touch action; its (empty) description gives nothing.
            EXPECT_EQ(t->transform(kView, kCorners, &desktop), nullptr);
        }
    }
}

TEST(MobileTransformers, InternalStepsRefuseUnknownActions) {
    // The factory is a temporary that is gone after this statement, so the test relies on the
    // transformer outliving the factory that returned it. The cast gives access to the inner
    // steps, which the Transformer pointer is not used for elsewhere here.
    auto *t = dynamic_cast<const MobileCommonTransformer *>(
        TransformerFactory().getTransformer(kPlatformAndroid, kPlatformWindows));
    // Ends the test on a failed cast, because the lines below dereference the pointer.
    ASSERT_NE(t, nullptr);
    // The labels in these three calls are known ones, so the refusal can only come from the
    // action. Even kbd_press, which the step itself produces, is not accepted as its input.
    EXPECT_EQ(t->transformSingleKey("finger_down", "SPACE"), nullptr);
    EXPECT_EQ(t->transformSingleKey("kbd_press", "MOUSE_PRIMARY"), nullptr);
    EXPECT_EQ(t->transformCombinationKeys("finger_click", "CTRL_LEFT+C"), nullptr);
    // The counterpart to the refusals: the same label with a virtual keys action gives an event.
    std::unique_ptr<CommonEvent> event = t->transformSingleKey("virtual_keys_press", "SPACE");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->action(), "kbd_press");
    // The new event carries the platform of the target and not that of the source.
    EXPECT_EQ(event->platformType(), kPlatformWindows);
}

// A separator ends a piece and does not start one, so a final '+' adds no empty piece: "A+" gives
// only A, while "A++" gives A and one empty piece. Empty pieces at the front or in the middle are
// kept. An empty label has no code, which is why the combination "+" sends nothing.
TEST(SplitString, ReadsLikeALineReader) {
    // Hides the struct of the same name at the top within this test.
    struct MobileCase {
        const char *text;
        std::vector<std::string> pieces;
    };
    const MobileCase cases[] = {
        {"", {}},      {"A", {"A"}},       {"CTRL_LEFT+C", {"CTRL_LEFT", "C"}},
        {"+", {""}},   {"+A", {"", "A"}},  {"A++B", {"A", "", "B"}},
        {"A+", {"A"}}, {"A++", {"A", ""}},
    };
    for (const MobileCase &c : cases) {
        EXPECT_EQ(splitString(c.text, '+'), c.pieces) << c.text;
    }
}
