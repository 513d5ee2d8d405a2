/*
 * Checks, mostly table by table, how an input event from one platform is rewritten for its peer
 * when the receiving end is Windows or Mac. A row holds the event text, the text the peer should
 * get and, where it matters, the screen corners, and a shared helper runs the rows through one
 * platform pair. Further tests call the transformers directly with events they must refuse and
 * with bare codes, and check which class the factory returns for a pair. Codes are translated
 * between platforms, while positions come out as fractions of the corner area or of the view.
 */
#include <gtest/gtest.h>

#include "input_transform/transformer/desktop_transformers.h"
#include "input_transform/transformer/mobile_transformers.h"
#include "transformer_test_support.h"

using namespace transform_test;

namespace {

// One row of a table. A row that gives no corners gets a default ScreenCorners, and positions are
// then divided by the view: 480 / 1920 gives 0.25. An empty expected text is a different outcome
// from the null marker: it is what an absolute move outside the given corners yields.
struct DesktopCase {
    const char *json;
    const char *expected; // "<null>": no event
    ScreenCorners corners = ScreenCorners{};
};

// Runs the remaining rows even after one fails, because EXPECT_EQ does not leave the function. The
// message carries the platform pair and the input text, since a failure would otherwise point at
// this one line for whichever row broke.
void runDesktopCases(PlatformType source, PlatformType target, std::initializer_list<DesktopCase> cases) {
    for (const DesktopCase &c : cases) {
        EXPECT_EQ(peerText(source, target, c.json, kView, c.corners), c.expected)
            << source << "->" << target << ": " << c.json;
    }
}

} // namespace

// Between two Windows ends a code goes out as it came, and even key 99999 passes. Key -10000 is
// the exception here and gives no event. A scroll that names only delta_y is sent with delta_x 0.
TEST(DesktopTransformers, WindowsToWindowsKeepsCodes) {
    // The corner rows follow from an area that runs from 100 to 900 across and from 50 to 650
    // down: x 300 gives (300 - 100) / 800 = 0.25 and y 200 gives (200 - 50) / 600 = 0.25. At x 950
    // the point lies beyond the right edge, so the text is empty.
    runDesktopCases(
        kPlatformWindows, kPlatformWindows,
        {
            {R"({"action":"mouse_press","button":1})", R"({"action":"mouse_press","button":1})"},
            {R"({"action":"mouse_release","button":4})", R"({"action":"mouse_release","button":4})"},
            {R"({"action":"kbd_click","key":65})", R"({"action":"kbd_click","key":65})"},
            {R"({"action":"kbd_press","key":99999})", R"({"action":"kbd_press","key":99999})"},
            {R"({"action":"kbd_press","key":-10000})", "<null>"},
            {R"({"action":"mouse_scroll","delta_y":-120})", R"({"action":"mouse_scroll","delta_x":0,"delta_y":-120})"},
            {R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})",
             R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})"},
            {R"({"action":"mouse_move_absolute","abs_x":300,"abs_y":200})",
             R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})", kCorners},
            {R"({"action":"mouse_move_absolute","abs_x":950,"abs_y":200})", "", kCorners},
            {R"({"action":"mouse_move_absolute","abs_x":480,"abs_y":270})",
             R"({"action":"mouse_move_absolute","abs_x":0.25,"abs_y":0.25})"},
            // Same platform: variety-relative moves are placed in the corner area too.
            {R"({"action":"mouse_move_variety_relative","rel_x":500,"rel_y":350})",
             R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})", kCorners},
            {R"({"action":"mouse_move_variety_relative","rel_x":960,"rel_y":540})",
             R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})"},
        });
}

// The far corner still belongs to the area: (900, 650) is its bottom right point and comes out as
// 1.0 on both axes. Key 24 stays 24 here, whereas towards Windows it becomes 187.
TEST(DesktopTransformers, MacToMacKeepsCodes) {
    runDesktopCases(kPlatformMac, kPlatformMac,
                    {
                        {R"({"action":"mouse_press","button":1})", R"({"action":"mouse_press","button":1})"},
                        {R"({"action":"kbd_release","key":24})", R"({"action":"kbd_release","key":24})"},
                        {R"({"action":"mouse_move_variety_relative","rel_x":900,"rel_y":650})",
                         R"({"action":"mouse_move_variety_relative","rel_x":1.0,"rel_y":1.0})", kCorners},
                        {R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})",
                         R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})"},
                    });
}

// A Windows code is first turned into a label, and the label then gives the Mac code. Button 32 is
// MOUSE_BACK and comes out as 8, key 65 is A and comes out as 0. If either step finds nothing
// there is no event, so a Windows number is not passed on as if it were a Mac one.
TEST(DesktopTransformers, WindowsToMacMapsCodesThroughLabels) {
    // Scroll and relative deltas keep their values, with no scaling by view or corners. The
    // absolute move uses the corners, (500 - 100) / 800 = 0.5, while the variety-relative row
    // gives 960 / 1920 = 0.5 although the same corners are set.
    runDesktopCases(kPlatformWindows, kPlatformMac,
                    {
                        {R"({"action":"mouse_press","button":32})", R"({"action":"mouse_press","button":8})"},
                        {R"({"action":"mouse_click","button":16})", R"({"action":"mouse_click","button":4})"},
                        {R"({"action":"mouse_press","button":4})", "<null>"},
                        {R"({"action":"kbd_click","key":65})", R"({"action":"kbd_click","key":0})"},
                        {R"({"action":"kbd_press","key":160})", R"({"action":"kbd_press","key":56})"},
                        {R"({"action":"kbd_release","key":91})", R"({"action":"kbd_release","key":55})"},
                        {R"({"action":"kbd_press","key":124})", "<null>"}, // F13: no Mac row of that name
                        {R"({"action":"kbd_press","key":18})", "<null>"},  // unsided Alt reads as POUND
                        {R"({"action":"kbd_press","key":1000})", "<null>"},
                        {R"({"action":"mouse_scroll","delta_x":2,"delta_y":3})",
                         R"({"action":"mouse_scroll","delta_x":2,"delta_y":3})"},
                        {R"({"action":"mouse_move_absolute","abs_x":500,"abs_y":350})",
                         R"({"action":"mouse_move_absolute","abs_x":0.5,"abs_y":0.5})", kCorners},
                        // Across platforms variety-relative moves use the whole view, whatever the corners.
                        {R"({"action":"mouse_move_variety_relative","rel_x":960,"rel_y":540})",
                         R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})", kCorners},
                        {R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})",
                         R"({"action":"mouse_move_relative","delta_x":-4,"delta_y":9})"},
                    });
}

// Zero is a real keycode on the Mac, so zero cannot stand for a missing key. Key -1 is not refused
// either: its Mac label is UNKNOWN, which leads to code 0 on Windows.
TEST(DesktopTransformers, MacToWindowsMapsCodesThroughLabels) {
    runDesktopCases(kPlatformMac, kPlatformWindows,
                    {
                        {R"({"action":"mouse_press","button":4})", R"({"action":"mouse_press","button":16})"},
                        {R"({"action":"mouse_press","button":3})", "<null>"},
                        {R"({"action":"kbd_press","key":0})", R"({"action":"kbd_press","key":65})"},
                        {R"({"action":"kbd_press","key":55})", R"({"action":"kbd_press","key":91})"},
                        {R"({"action":"kbd_press","key":24})", R"({"action":"kbd_press","key":187})"},
                        {R"({"action":"kbd_press","key":105})", R"({"action":"kbd_press","key":44})"},
                        {R"({"action":"kbd_press","key":-1})", R"({"action":"kbd_press","key":0})"},
                        {R"({"action":"kbd_press","key":63})", "<null>"}, // FUNCTION: Windows lacks it
                        {R"({"action":"mouse_move_variety_relative","rel_x":960,"rel_y":540})",
                         R"({"action":"mouse_move_variety_relative","rel_x":0.5,"rel_y":0.5})", kCorners},
                    });
}

// A desktop transformer answers null both for a null event and for one staged as an Android event.
// The four Windows and Mac pairs are all held to this rule.
TEST(DesktopTransformers, RefuseWhatIsNoDesktopEvent) {
    TransformerFactory factory;
    AndroidStagedEvent finger(R"({"action":"finger_down","button":1})");
    // The finger event has to be valid in itself. Otherwise the null results below could come from
    // a text that failed to parse and would say nothing about the kind of event.
    ASSERT_TRUE(finger.valid());
    for (PlatformType source : {kPlatformWindows, kPlatformMac}) {
        for (PlatformType target : {kPlatformWindows, kPlatformMac}) {
            const Transformer *transformer = factory.getTransformer(source, target);
            // Fatal, because the next lines dereference the pointer.
            ASSERT_NE(transformer, nullptr);
            EXPECT_EQ(transformer->transform(kView, kCorners, nullptr), nullptr);
            EXPECT_EQ(transformer->transform(kView, kCorners, &finger), nullptr);
        }
    }
}

// Maps codes directly, without an event around them. Where transform gives no event for an
// unmapped code, these calls return kNoKeycode or kNoMouseButton, which a caller has to compare
// against before using the number.
TEST(DesktopTransformers, KeycodeAndButtonMapping) {
    TransformerFactory factory;
    const Transformer *same = factory.getTransformer(kPlatformWindows, kPlatformWindows);
    EXPECT_EQ(same->transformKeycode(123456), 123456);
    EXPECT_EQ(same->transformMouseButton(4), 4);
    const Transformer *toMac = factory.getTransformer(kPlatformWindows, kPlatformMac);
    EXPECT_EQ(toMac->transformKeycode(65), 0);
    EXPECT_EQ(toMac->transformKeycode(18), kNoKeycode);
    EXPECT_EQ(toMac->transformMouseButton(32), 8);
    EXPECT_EQ(toMac->transformMouseButton(4), kNoMouseButton);
}

// Fixes both the class chosen for a pair and the identity of the object: asking the factory twice
// must give the same pointer.
TEST(TransformerFactory, OneSingletonPerPairAndNoneForMobileTargets) {
    TransformerFactory factory;
    struct Pair {
        PlatformType source, target;
        // Plain function pointer, filled by lambdas that capture nothing. Their dynamic_cast
        // yields null for a null pointer, so a pair without a transformer fails the check and does
        // not crash.
        bool (*is)(const Transformer *);
    };
    // The bare numbers tie the platform values to the classes: 0 is Windows, 1 Android, 2 iOS and
    // 3 Mac. A renumbering of the platforms would show up here.
    const Pair pairs[] = {
        {0, 0, [](const Transformer *t) { return dynamic_cast<const WindowsToWindowsTransformer *>(t) != nullptr; }},
        {0, 3, [](const Transformer *t) { return dynamic_cast<const WindowsToMacTransformer *>(t) != nullptr; }},
        {1, 0, [](const Transformer *t) { return dynamic_cast<const AndroidToWindowsTransformer *>(t) != nullptr; }},
        {1, 3, [](const Transformer *t) { return dynamic_cast<const AndroidToMacTransformer *>(t) != nullptr; }},
        {2, 0, [](const Transformer *t) { return dynamic_cast<const IOSToWindowsTransformer *>(t) != nullptr; }},
        {2, 3, [](const Transformer *t) { return dynamic_cast<const IOSToMacTransformer *>(t) != nullptr; }},
        {3, 0, [](const Transformer *t) { return dynamic_cast<const MacToWindowsTransformer *>(t) != nullptr; }},
        {3, 3, [](const Transformer *t) { return dynamic_cast<const MacToMacTransformer *>(t) != nullptr; }},
    };
    for (const Pair &p : pairs) {
        const Transformer *t = factory.getTransformer(p.source, p.target);
        EXPECT_TRUE(p.is(t)) << p.source << "->" << p.target;
        EXPECT_EQ(factory.getTransformer(p.source, p.target), t);
    }
    // Sources run one step past each end of the range 0 to 3. With the four targets that makes 24
    // pairs, all answered with null.
    for (PlatformType source = -1; source <= 4; ++source) {
        for (PlatformType target : {-1, 1, 2, 4}) {
            EXPECT_EQ(factory.getTransformer(source, target), nullptr) << source << "->" << target;
        }
    }
    // The target is a valid one here, so the null must come from the unknown source.
    EXPECT_EQ(factory.getTransformer(4, 0), nullptr);
    EXPECT_EQ(factory.getTransformer(-1, 3), nullptr);
}
