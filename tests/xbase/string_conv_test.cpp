/*
 * Pins down two families of text conversion that treat bad input differently. The code page
 * functions (toWide, toNarrow and their String forms) substitute U+FFFD or "?" and carry on, while
 * the direct UTF-8, UTF-16 and UTF-32 functions mostly give an empty result or pass a lone
 * surrogate through. Further tests bound the output size for ill-formed text and check the
 * functions that judge whether bytes fit an encoding.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/ill_formed_text.h"

#include "xbase/string_conv.h"

namespace {

TEST(CodePage, Utf8RoundTripsAndInvalidBytesBecomeReplacement) {
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)}, // embedded NUL converted too
    };
    // Code page 0 has to give the same results as 65001, which is UTF-8.
    for (unsigned int cp : {0u, 65001u}) {
        for (const Case &c : cases) {
            std::u16string wide;
            EXPECT_TRUE(xbase::toWide(c.narrow, wide, cp));
            EXPECT_EQ(wide, c.wide);
            std::string narrow;
            EXPECT_TRUE(xbase::toNarrow(c.wide, narrow, cp));
            EXPECT_EQ(narrow, c.narrow);
        }
    }
    // One U+FFFD stands for each maximal piece that could have begun a valid sequence. E4 B8 is
    // such a piece and gives one; A0 may not follow ED, so ED A0 80 falls into three single bad
    // bytes. A valid byte after a bad one survives, like the "A" after FF.
    const struct {
        std::string in;
        std::u16string out;
    } invalid[] = {
        {"a\xC0z", u"a\uFFFDz"},
        {"\xE4\xB8", u"\uFFFD"},                 // cut three-byte sequence: one maximal subpart
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xFF\x41", u"\uFFFDA"},
    };
    for (const auto &c : invalid) {
        EXPECT_EQ(xbase::toWideString(c.in, 65001), c.out);
    }
    // Lone surrogates cannot be UTF-8: they become U+FFFD.
    EXPECT_EQ(xbase::toNarrowString(std::u16string(1, char16_t(0xD800)) + u"x", 65001), "\xEF\xBF\xBDx");
}

TEST(CodePage, CStringFormsAndOtherCodePages) {
    // The stale value shows that the output is overwritten even when the result is empty.
    std::u16string wide = u"stale";
    EXPECT_TRUE(xbase::toWide("", wide, 65001));
    EXPECT_TRUE(wide.empty());
    // The cast picks the C-string overload, which reports a null pointer as false.
    EXPECT_FALSE(xbase::toWide(static_cast<const char *>(nullptr), wide, 65001));
    // An unsupported code page: empty output, false only from the C-string forms.
    EXPECT_TRUE(xbase::toWide(std::string("abc"), wide, 12345));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(xbase::toWide("abc", wide, 12345));
    std::string narrow = "stale";
    EXPECT_FALSE(xbase::toNarrow(u"abc", narrow, 12345));
    EXPECT_TRUE(narrow.empty());

    // GBK and Big5 through the C library's converters.
    EXPECT_EQ(xbase::toWideString("\xD6\xD0\xCE\xC4", 936), u"\u4E2D\u6587");
    EXPECT_EQ(xbase::toNarrowString(u"\u4E2D\u6587", 936), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(xbase::toWideString("\xA4\xA4", 950), u"\u4E2D");
    EXPECT_EQ(xbase::toWideString("caf\xE9", 1252), u"caf\u00E9");
    // Unmappable characters become "?", invalid bytes U+FFFD.
    EXPECT_EQ(xbase::toNarrowString(u"a\u4E2Db", 1252), "a?b");
    // The emoji is two UTF-16 units but one character, so it yields one "?", not two.
    EXPECT_EQ(xbase::toNarrowString(u"a\U0001F600b", 1252), "a?b");
    // D6 opens a two-byte GBK character and the text ends there, so the lone lead byte is invalid.
    EXPECT_EQ(xbase::toWideString("a\xD6", 936), u"a\uFFFD");
}

// Whatever the code page, decoding makes at most one unit per byte and
// encoding at most four bytes per unit, so no ill-formed text grows into more
// than its size says (a path made of it stays as short as its bytes).
TEST(CodePage, IllFormedTextNeverGrowsBeyondItsSize) {
    const unsigned int codePages[] = {xbase::kCodePageAnsi, xbase::kCodePageUtf8, 936, 950, 54936, 1252, 20932};
    for (const std::string &text : quillon::test::illFormedUtf8()) {
        for (unsigned int codePage : codePages) {
            const std::u16string wide = xbase::toWideString(text, codePage);
            EXPECT_LE(wide.size(), text.size()) << "code page " << codePage << ", " << text.size() << " bytes";
            std::u16string viaCString;
            xbase::toWide(text.c_str(), viaCString, codePage);
            // The C-string form stops at the first NUL, so the bound is the length up to there and
            // not text.size().
            EXPECT_LE(viaCString.size(), std::char_traits<char>::length(text.c_str())) << "code page " << codePage;
            EXPECT_LE(xbase::toNarrowString(wide, codePage).size(), 4 * wide.size()) << "code page " << codePage;
        }
        EXPECT_LE(xbase::utf8ToUtf16(text).size(), text.size());
        EXPECT_LE(xbase::utf8ToUtf32(text).size(), text.size());
    }
    for (const std::u16string &wide : quillon::test::illFormedUtf16()) {
        for (unsigned int codePage : codePages) {
            EXPECT_LE(xbase::toNarrowString(wide, codePage).size(), 4 * wide.size()) << "code page " << codePage;
        }
        // Three bytes per unit suffice: a single unit needs at most three, and a surrogate pair
        // needs four for its two units.
        EXPECT_LE(xbase::utf16ToUtf8(wide).size(), 3 * wide.size());
        EXPECT_LE(xbase::utf16ToUtf32(wide).size(), wide.size());
        // The UTF-32 text has at most one element per input unit, and each element becomes at most
        // two units again.
        EXPECT_LE(xbase::utf32ToUtf16(xbase::utf16ToUtf32(wide)).size(), 2 * wide.size());
    }
}

TEST(UnicodeForms, ConversionTable) {
    const char16_t loneLow[] = {0xDC00};
    const char16_t endsHigh[] = {u'a', 0xD83D};
    const char16_t highThenA[] = {0xD800, u'A'};
    // A lone low surrogate is encoded as if it were a character: DC00 splits into the bits 1101,
    // 110000 and 000000, giving ED B0 80.
    EXPECT_EQ(xbase::utf16ToUtf8(loneLow, 1), "\xED\xB0\x80");
    // A high surrogate at the very end empties the whole result, including the valid "a" before
    // it. Followed by an ordinary unit, as in highThenA, it is passed through instead.
    EXPECT_EQ(xbase::utf16ToUtf8(endsHigh, 2), "");
    EXPECT_EQ(xbase::utf16ToUtf32(endsHigh, 2), U"");
    EXPECT_EQ(xbase::utf16ToUtf32(highThenA, 2), (std::u32string{0xD800, U'A'}));
    EXPECT_EQ(xbase::utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(xbase::utf16ToUtf32(u"\U0001F600"), U"\U0001F600");

    const char32_t tooBig[] = {0x110000};
    const char32_t surrogate[] = {0xD800};
    // 0x110000 is one past the last code point. The two targets disagree: UTF-16 gets U+FFFD for
    // it and for a surrogate, while UTF-8 drops the first and encodes the second.
    EXPECT_EQ(xbase::utf32ToUtf16(tooBig, 1), u"\uFFFD");
    EXPECT_EQ(xbase::utf32ToUtf8(tooBig, 1), "");
    EXPECT_EQ(xbase::utf32ToUtf16(surrogate, 1), u"\uFFFD");
    EXPECT_EQ(xbase::utf32ToUtf8(surrogate, 1), "\xED\xA0\x80");
    EXPECT_EQ(xbase::utf32ToUtf16(U"\U0001F600"), u"\U0001F600");

    // One bad sequence empties the whole result, so "a" followed by C0 80 loses its "a" too. The
    // list covers a cut sequence, overlong forms, a surrogate, a value above U+10FFFF, a five-byte
    // form and a stray continuation byte.
    const char *illFormed[] = {"\xE4\xB8",         "a\xC0\x80",        "\xE0\x80\x80",         "\xED\xA0\x80",
                               "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\x80"};
    for (const char *s : illFormed) {
        EXPECT_EQ(xbase::utf8ToUtf16(std::string(s)), u"") << s;
        EXPECT_EQ(xbase::utf8ToUtf32(std::string(s)), U"") << s;
    }
    EXPECT_EQ(xbase::utf8ToUtf16(std::string("\xF0\x9F\x98\x80")), u"\U0001F600");
    // F4 8F BF BF is U+10FFFF, the highest valid value; its successor F4 90 80 80 is among the
    // rejected ones above.
    EXPECT_EQ(xbase::utf8ToUtf32(std::string("\xF4\x8F\xBF\xBF")), U"\U0010FFFF");
    EXPECT_EQ(xbase::utf8ToUtf16(std::string()), u"");
    EXPECT_EQ(xbase::utf16ToUtf8(std::u16string()), "");
    EXPECT_EQ(xbase::utf32ToUtf8(std::u32string()), "");

    // A long text crosses any internal buffer without splitting a pair.
    std::u16string longText;
    // Each round adds three units or five bytes, so the text reaches 15000 units and 25000 bytes
    // of UTF-8.
    for (int i = 0; i < 5000; ++i) {
        longText += u"x\U0001F600";
    }
    EXPECT_EQ(xbase::utf8ToUtf16(xbase::utf16ToUtf8(longText)), longText);
}

TEST(Sniffers, AcceptOnlyCompleteSequences) {
    auto bytes = [](const char *s) { return reinterpret_cast<const unsigned char *>(s); };
    EXPECT_TRUE(xbase::isUtf8(bytes("a\xE4\xB8\xAD"), 4));
    EXPECT_FALSE(xbase::isUtf8(bytes("\xE4\xB8"), 2));
    EXPECT_FALSE(xbase::isUtf8(bytes("\x80"), 1));
    EXPECT_TRUE(xbase::isUtf8(bytes(""), 0));
    EXPECT_FALSE(xbase::isBig5(bytes("\xA4"), 1));
    EXPECT_TRUE(xbase::isBig5(bytes("\xA4\x40"), 2));
    EXPECT_TRUE(xbase::isGbk(bytes("\x81\x40z"), 3));
    // The second byte of a GBK pair starts at 0x40, so 0x30 cannot complete one.
    EXPECT_FALSE(xbase::isGbk(bytes("\x81\x30"), 2));
    EXPECT_TRUE(xbase::isGb2312(bytes("\xD6\xD0"), 2));
    // 81 40 is a GBK pair but lies outside GB2312, where both bytes start at 0xA1.
    EXPECT_FALSE(xbase::isGb2312(bytes("\x81\x40"), 2));
}

} // namespace
