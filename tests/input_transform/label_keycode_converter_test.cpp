/*
 * Checks the label and code tables of the four platforms and the converters that look labels and
 * codes up in them. The table tests read keyTable() rows directly or go through converter(), and
 * mostly walk a literal list of cases. A label without a row must give kNoKeycode or
 * kNoMouseButton, and a code without a row must give an empty string. Row order matters as well as
 * content, because several labels may share one code. The last test ties the factory to the same
 * shared converter objects.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "input_transform/converter/key_tables.h"
#include "input_transform/converter/label_keycode_converter.h"

using namespace InputTransform;

namespace {

// The pointer is dereferenced unchecked, so callers pass only platforms 0 to 3, for which the
// factory test requires a converter.
const LabelKeycodeConverter &converter(PlatformType platform) {
    return *platformConverter(platform);
}

} // namespace

TEST(KeyTables, RowCountsPerPlatform) {
    struct Case {
        PlatformType platform;
        size_t keys;
    };
    for (Case c :
         {Case{kPlatformWindows, 222}, Case{kPlatformAndroid, 263}, Case{kPlatformIOS, 112}, Case{kPlatformMac, 115}}) {
        // Names the platform in a failure, since the row counts alone would not tell which table
        // is wrong.
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(keyTable(c.platform).size, c.keys);
        EXPECT_EQ(mouseButtonTable(c.platform).size, 5u);
    }
    // A platform number just past either end of the range must give an empty table, so that
    // callers can loop over the result without checking the number first.
    EXPECT_EQ(keyTable(4).size, 0u);
    EXPECT_EQ(mouseButtonTable(-1).size, 0u);
}

// Walks the rows with a running counter, so a missing, repeated or misplaced row shows up at once.
// Codes 0 to 170 and 172 to 263 make 171 + 92 = 263 rows, the count required above.
TEST(KeyTables, AndroidTableHoldsEveryCodeInOrderExcept171) {
    int32_t expected = 0;
    for (const LabelCodeEntry &row : keyTable(kPlatformAndroid)) {
        // Steps over the hole: after row 170 the counter stands at 171 and is raised to 172 before
        // the next row is compared.
        if (expected == 171) {
            ++expected;
        }
        EXPECT_EQ(row.code, expected) << row.label;
        ++expected;
    }
    // The loop checks only rows that exist, so a table cut short would pass it. After the last
    // code, 263, the counter must have reached 264.
    EXPECT_EQ(expected, 264);
    const LabelKeycodeConverter &android = converter(kPlatformAndroid);
    struct Row {
        int32_t code;
        const char *label;
    };
    // Samples the ends of the runs: digits take 7 to 16, letters 29 to 54 and F1 to F12 take 131
    // to 142, so a shift inside a run moves at least one end.
    for (Row r : {Row{0, "UNKNOWN"}, Row{7, "0"}, Row{16, "9"}, Row{29, "A"}, Row{54, "Z"}, Row{82, "APPLICATIONS"},
                  Row{117, "WINDOW"}, Row{118, "WINDOW_RIGHT"}, Row{131, "F1"}, Row{142, "F12"}, Row{143, "NUM_LOCK"},
                  Row{164, "VOLUME_MUTE"}, Row{170, "TV"}, Row{172, "GUIDE"}, Row{206, "3D_MODE"}, Row{227, "11"},
                  Row{228, "12"}, Row{263, "NAVIGATE_OUT"}}) {
        EXPECT_EQ(android.keycodeToKeyLabel(r.code), r.label) << r.code;
    }
    // The unused code gives an empty string and not "UNKNOWN", which is the label of code 0.
    EXPECT_EQ(android.keycodeToKeyLabel(171), "");
}

// The other tables draw their labels from the Android vocabulary; only these are their own.
TEST(KeyTables, DesktopAndIOSLabelsComeFromAndroidVocabulary) {
    // The views do not own their characters, so the label text of the table must stay alive as
    // long as this set is used.
    std::set<std::string_view> vocabulary;
    for (const LabelCodeEntry &row : keyTable(kPlatformAndroid)) {
        vocabulary.insert(row.label);
    }
    // A label listed here is allowed on each of the three platforms but required on none. MENU,
    // for example, has no row on Mac.
    const std::set<std::string_view> ownLabels{"MENU", "NUMPAD_CLEAR", "F13", "F14", "F15",
                                               "F16",  "F17",          "F18", "F19", "F20"};
    for (PlatformType platform : {kPlatformWindows, kPlatformIOS, kPlatformMac}) {
        for (const LabelCodeEntry &row : keyTable(platform)) {
            EXPECT_TRUE(vocabulary.count(row.label) || ownLabels.count(row.label))
                << "platform " << platform << " label " << row.label;
        }
    }
}

// Looks up in the direction from label to code. UNKNOWN is 0 on Windows but -1 on Mac, where 0 is
// already the code of A.
TEST(KeyTables, SpotRowsOfEachTable) {
    struct Case {
        PlatformType platform;
        const char *label;
        int32_t code;
    };
    const Case cases[] = {
        {kPlatformWindows, "UNKNOWN", 0},
        {kPlatformWindows, "DPAD_UP", 38},
        {kPlatformWindows, "SHIFT_LEFT", 160},
        {kPlatformWindows, "CTRL_RIGHT", 163},
        {kPlatformWindows, "SYSRQ", 44},
        {kPlatformWindows, "BREAK", 19},
        {kPlatformWindows, "F20", 131},
        {kPlatformWindows, "NUMPAD_COMMA", 159},
        {kPlatformWindows, "APPLICATIONS", 93},
        {kPlatformWindows, "NAVIGATE_OUT", 263},
        {kPlatformIOS, "0", 39},
        {kPlatformIOS, "1", 30},
        {kPlatformIOS, "VOLUME_DOWN", 129},
        {kPlatformIOS, "MENU", 118},
        {kPlatformIOS, "NUMPAD_0", 98},
        {kPlatformIOS, "NUMPAD_EQUALS", 103},
        {kPlatformIOS, "WINDOW_RIGHT", 231},
        {kPlatformMac, "UNKNOWN", -1},
        {kPlatformMac, "0", 29},
        {kPlatformMac, "SYSRQ", 105},
        {kPlatformMac, "F14", 107},
        {kPlatformMac, "F20", 90},
        {kPlatformMac, "NUMPAD_8", 91},
        {kPlatformMac, "WINDOW", 55},
        {kPlatformMac, "FUNCTION", 63},
        {kPlatformAndroid, "SHIFT_LEFT", 59},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(converter(c.platform).keyLabelToKeycode(c.label), c.code) << c.platform << " " << c.label;
    }
    // Mac has F14 and F20 but neither of these two. A label known to another platform must not be
    // borrowed from its table.
    EXPECT_EQ(converter(kPlatformMac).keyLabelToKeycode("F13"), kNoKeycode);
    EXPECT_EQ(converter(kPlatformMac).keyLabelToKeycode("MENU"), kNoKeycode);
}

// Where rows share a code, the lookup by code answers with the earliest one, so reordering a table
// changes results. Windows code 18 belongs to both POUND and MENU: 18 gives POUND, while MENU
// still gives 18. Going from label to code and back therefore need not return the same label.
TEST(KeyTables, FirstRowWinsForDuplicateCodes) {
    struct Case {
        PlatformType platform;
        int32_t code;
        const char *label;
    };
    const Case cases[] = {
        {kPlatformWindows, 12, "CLEAR"},
        {kPlatformWindows, 13, "ENTER"},
        {kPlatformWindows, 17, "STAR"},
        {kPlatformWindows, 18, "POUND"},
        {kPlatformWindows, 107, "PLUS"},
        {kPlatformWindows, 173, "VOLUME_MUTE"},
        {kPlatformWindows, 174, "VOLUME_DOWN"},
        {kPlatformWindows, 175, "VOLUME_UP"},
        {kPlatformWindows, 186, "SEMICOLON"},
        {kPlatformWindows, 187, "EQUALS"},
        {kPlatformWindows, 188, "COMMA"},
        {kPlatformWindows, 189, "MINUS"},
        {kPlatformWindows, 190, "PERIOD"},
        {kPlatformWindows, 191, "SLASH"},
        {kPlatformWindows, 192, "GRAVE"},
        {kPlatformWindows, 219, "LEFT_BRACKET"},
        {kPlatformWindows, 220, "BACKSLASH"},
        {kPlatformWindows, 221, "RIGHT_BRACKET"},
        {kPlatformWindows, 222, "APOSTROPHE"},
        {kPlatformIOS, 87, "PLUS"},
        {kPlatformMac, 24, "EQUALS"},
        {kPlatformMac, -1, "UNKNOWN"},
        {kPlatformMac, 0, "A"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(converter(c.platform).keycodeToKeyLabel(c.code), c.label) << c.platform << " " << c.code;
    }
    // The later rows still answer the reverse direction.
    const LabelKeycodeConverter &windows = converter(kPlatformWindows);
    EXPECT_EQ(windows.keyLabelToKeycode("MENU"), 18);
    EXPECT_EQ(windows.keyLabelToKeycode("NUMPAD_ENTER"), 13);
    EXPECT_EQ(windows.keyLabelToKeycode("BUTTON_5"), 192);
    EXPECT_EQ(converter(kPlatformIOS).keyLabelToKeycode("NUMPAD_ADD"), 87);
    EXPECT_EQ(converter(kPlatformMac).keyLabelToKeycode("PLUS"), 24);
}

TEST(KeyTables, LabelsMatchExactly) {
    // Indexed by platform number, so the order must stay Windows, Android, iOS, Mac. The Mac code
    // of A is 0, so a zero result does not mean that a label was not found.
    const int32_t upperA[] = {65, 29, 4, 0};
    for (PlatformType platform = 0; platform <= 3; ++platform) {
        SCOPED_TRACE(platform);
        const LabelKeycodeConverter &c = converter(platform);
        EXPECT_EQ(c.keyLabelToKeycode("A"), upperA[platform]);
        // The lookup neither folds case nor trims blanks, and an empty label matches nothing.
        EXPECT_EQ(c.keyLabelToKeycode("a"), kNoKeycode);
        EXPECT_EQ(c.keyLabelToKeycode("A "), kNoKeycode);
        EXPECT_EQ(c.keyLabelToKeycode(""), kNoKeycode);
        EXPECT_EQ(c.mouseButtonLabelToCode(""), kNoMouseButton);
        // Key labels and mouse labels are separate sets, and each lookup refuses a label of the
        // other set.
        EXPECT_EQ(c.keyLabelToKeycode("MOUSE_PRIMARY"), kNoKeycode);
        EXPECT_EQ(c.mouseButtonLabelToCode("SHIFT_LEFT"), kNoMouseButton);
    }
    EXPECT_EQ(converter(kPlatformAndroid).keyLabelToKeycode("WINDOW"), 117);
}

TEST(MouseButtonTables, CodesPerPlatform) {
    const char *labels[] = {"MOUSE_PRIMARY", "MOUSE_SECONDARY", "MOUSE_TERTIARY", "MOUSE_BACK", "MOUSE_FORWARD"};
    // The position matches the label above. The same number can mean different buttons: 16 is
    // MOUSE_TERTIARY on Windows but MOUSE_FORWARD elsewhere, so a button must be translated
    // through its label and not copied.
    const int32_t windowsCodes[] = {1, 2, 16, 32, 64};
    const int32_t buttonStateCodes[] = {1, 2, 4, 8, 16};
    for (PlatformType platform = 0; platform <= 3; ++platform) {
        const int32_t *codes = platform == kPlatformWindows ? windowsCodes : buttonStateCodes;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(converter(platform).mouseButtonLabelToCode(labels[i]), codes[i]) << platform << labels[i];
            EXPECT_EQ(converter(platform).mouseButtonCodeToLabel(codes[i]), labels[i]) << platform << labels[i];
        }
    }
    // Codes 4 and 8 are buttons on the other platforms but gaps on Windows. On Mac a sum such as 3
    // = 1 + 2 has no label of its own.
    EXPECT_EQ(converter(kPlatformWindows).mouseButtonCodeToLabel(4), "");
    EXPECT_EQ(converter(kPlatformWindows).mouseButtonCodeToLabel(8), "");
    EXPECT_EQ(converter(kPlatformMac).mouseButtonCodeToLabel(3), "");
}

TEST(LabelKeycodeConverterFactory, ServesEveryPlatformWithTheSharedSingletons) {
    LabelKeycodeConverterFactory factory;
    for (PlatformType platform = 0; platform <= 3; ++platform) {
        // Compares addresses, so the factory must return the very same object and not an equal
        // copy.
        EXPECT_EQ(factory.getConverter(platform), platformConverter(platform));
        EXPECT_NE(factory.getConverter(platform), nullptr);
    }
    EXPECT_EQ(factory.getConverter(4), nullptr);
    EXPECT_EQ(factory.getConverter(-1), nullptr);
    // The cast succeeds only if the object really is of the Mac class, which a non-null pointer
    // alone would not prove.
    EXPECT_NE(dynamic_cast<const MACLabelKeycodeConverter *>(factory.getConverter(kPlatformMac)), nullptr);
}
