/*
 * Checks how clipboard format lists are translated between platforms by comparing whole result
 * lists, so order and repeats count as much as content. One table drives convert in both
 * directions between Windows and Mac, within one platform, and across pairs that have no mapping.
 * A second test pins the lists that getSupportedFormats gives. The two must agree: the Windows
 * names and numbers that a conversion from Mac produces, such as HTML Format with 5000, also stand
 * in the supported list.
 */
#include <vector>

#include <gtest/gtest.h>

#include "input_transform/clipboard/clipboard_format_map.h"

using namespace InputTransform;

namespace {

using Formats = std::vector<ClipboardFormatEntry>;

struct ConvertCase {
    const char *name;
    PlatformType source;
    PlatformType target;
    Formats input;
    // Compared position by position. An empty list means that nothing in the input maps.
    Formats expected;
};

} // namespace

// A Windows name must match exactly, case included, and its number is then ignored: HTML Format
// with 49000 still maps, cf_text with 1 does not. Only an empty name falls back to the number.
// From Mac the name alone counts, so public.tiff with 99 gives CF_DIB with 8, and an empty name
// with 13 gives nothing.
TEST(ClipboardFormatMap, ConvertsBetweenWindowsAndMacNames) {
    // The two file formats map only as a pair, and their single public.file-url goes last even
    // when FileContents was first in the input. A call within one platform skips the mapping, so
    // duplicates and unknown names survive.
    const ConvertCase cases[] = {
        {"unicode text by name and by number, once",
         kPlatformWindows,
         kPlatformMac,
         {{"CF_UNICODETEXT", 13}, {"", 13}},
         {{"public.utf16-plain-text", 0}, {"public.utf8-plain-text", 0}}},
        {"numbers alone keep input order",
         kPlatformWindows,
         kPlatformMac,
         {{"", 8}, {"", 1}},
         {{"public.tiff", 0}, {"public.plain-text", 0}}},
        {"file pair becomes one file url, last",
         kPlatformWindows,
         kPlatformMac,
         {{"FileContents", 5002}, {"CF_TEXT", 1}, {"FileGroupDescriptorW", 5001}},
         {{"public.plain-text", 0}, {"public.file-url", 0}}},
        {"descriptor alone", kPlatformWindows, kPlatformMac, {{"FileGroupDescriptorW", 5001}}, {}},
        {"contents alone", kPlatformWindows, kPlatformMac, {{"FileContents", 5002}}, {}},
        {"unknown number, unknown name, lower case",
         kPlatformWindows,
         kPlatformMac,
         {{"", 49161}, {"Rich Text Format", 49300}, {"cf_text", 1}},
         {}},
        {"a literal predefined name is a key",
         kPlatformWindows,
         kPlatformMac,
         {{"predefined_13", 77}},
         {{"public.utf16-plain-text", 0}, {"public.utf8-plain-text", 0}}},
        {"html", kPlatformWindows, kPlatformMac, {{"HTML Format", 49000}}, {{"public.html", 0}}},
        {"both utf text types give unicode text once",
         kPlatformMac,
         kPlatformWindows,
         {{"public.utf8-plain-text", 0}, {"public.utf16-plain-text", 0}},
         {{"CF_UNICODETEXT", 13}}},
        {"file url gives the file pair",
         kPlatformMac,
         kPlatformWindows,
         {{"public.file-url", 0}},
         {{"FileGroupDescriptorW", 5001}, {"FileContents", 5002}}},
        {"mac ids are ignored, unknown and empty names dropped",
         kPlatformMac,
         kPlatformWindows,
         {{"", 13}, {"public.jpeg", 0}, {"public.tiff", 99}, {"public.plain-text", 0}, {"public.html", 0}},
         {{"CF_DIB", 8}, {"CF_TEXT", 1}, {"HTML Format", 5000}}},
        {"same platform keeps everything",
         kPlatformWindows,
         kPlatformWindows,
         {{"CF_TEXT", 1}, {"CF_TEXT", 1}, {"whatever", 7}},
         {{"CF_TEXT", 1}, {"CF_TEXT", 1}, {"whatever", 7}}},
        {"android to android keeps everything", kPlatformAndroid, kPlatformAndroid, {{"x", 1}}, {{"x", 1}}},
        {"windows to ios", kPlatformWindows, kPlatformIOS, {{"CF_TEXT", 1}}, {}},
        {"android to mac", kPlatformAndroid, kPlatformMac, {{"public.html", 0}}, {}},
        {"mac to android", kPlatformMac, kPlatformAndroid, {{"public.html", 0}}, {}},
    };
    // One map serves all cases, so a conversion must leave nothing behind that changes the next.
    ClipboardFormatMap map;
    for (const ConvertCase &c : cases) {
        EXPECT_EQ(map.convert(c.source, c.target, c.input), c.expected) << c.name;
    }
}

TEST(ClipboardFormatMap, SupportedFormatsPerPlatform) {
    ClipboardFormatMap map;
    EXPECT_EQ(map.getSupportedFormats(kPlatformWindows), (Formats{{"CF_UNICODETEXT", 13},
                                                                  {"CF_TEXT", 1},
                                                                  {"CF_DIB", 8},
                                                                  {"HTML Format", 5000},
                                                                  {"FileGroupDescriptorW", 5001},
                                                                  {"FileContents", 5002}}));
    EXPECT_EQ(map.getSupportedFormats(kPlatformMac), (Formats{{"public.utf16-plain-text", 0},
                                                              {"public.utf8-plain-text", 0},
                                                              {"public.plain-text", 0},
                                                              {"public.tiff", 0},
                                                              {"public.html", 0},
                                                              {"public.file-url", 0}}));
    // Plain integers such as 4 and -1 are accepted as platforms too, and must give an empty list
    // like the platforms without a table.
    for (PlatformType other : {kPlatformAndroid, kPlatformIOS, 4, -1}) {
        EXPECT_TRUE(map.getSupportedFormats(other).empty()) << other;
    }
}
