/*
 * Tests the printf-style formatters for narrow and UTF-16 text and the small string helpers:
 * replacing, splitting, trimming, case and hex. The formatters come in appending forms, forms that
 * overwrite a target and forms that return a new string. The size limit is tested through local
 * wrappers that pass a small limit to the detail functions, since reaching the public limit would
 * be slow.
 */
#include <cstdarg>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "xbase/string_format.h"
#include "xbase/string_util.h"

namespace {

// The appending forms under a given limit, as the public ones run under kMaxFormattedUnits.
void appendLimited(std::string *target, size_t maxUnits, const char *format, ...) {
    va_list args;
    va_start(args, format);
    xbase::detail::appendFormatV(target, maxUnits, format, args);
    va_end(args);
}

void appendLimitedW(std::u16string *target, size_t maxUnits, const char16_t *format, ...) {
    va_list args;
    va_start(args, format);
    xbase::detail::appendFormatVW(target, maxUnits, format, args);
    va_end(args);
}

TEST(StringFormat, GrowsPastTheStackBufferAndRefusesHugeTexts) {
    // With its terminator, a text of 1023 units needs 1024 and one of 1024 needs 1025, so these
    // sizes sit on both sides of a 1024-unit buffer. The added 3 is the "pre" that must be kept.
    for (size_t n : {size_t(0), size_t(1023), size_t(1024), size_t(5000)}) {
        std::string target = "pre";
        xbase::appendFormat(&target, "%s", std::string(n, 'x').c_str());
        EXPECT_EQ(target.size(), n + 3) << n;
        std::u16string wide = u"pre";
        xbase::appendFormatW(&wide, u"%s", std::u16string(n, u'y').c_str());
        EXPECT_EQ(wide.size(), n + 3) << n;
    }
    EXPECT_EQ(xbase::kMaxFormattedUnits, 33554432u);
    // The limit is met the same way at any size: one unit below it (the
    // terminator fills the largest buffer) is produced, the limit itself is
    // refused and appends nothing. 32 Mi units would cost seconds under ASan.
    const size_t limit = 8192;
    std::string target = "kept";
    // The width alone sets the length: 8192 characters plus the terminator do not fit the limit,
    // while 8191 do and bring the target to 4 + 8191 = 8195.
    appendLimited(&target, limit, "%*d", static_cast<int>(limit), 1);
    EXPECT_TRUE(target == "kept");
    appendLimited(&target, limit, "%*d", static_cast<int>(limit - 1), 1);
    EXPECT_EQ(target.size(), 4 + limit - 1);
    std::u16string wide = u"kept";
    appendLimitedW(&wide, limit, u"%*s", static_cast<int>(limit), u"a");
    EXPECT_TRUE(wide == u"kept");
    appendLimitedW(&wide, limit, u"%*s", static_cast<int>(limit - 1), u"a");
    EXPECT_EQ(wide.size(), 4 + limit - 1);
    // A field wider than the real limit is refused before anything is built.
    xbase::appendFormatW(&wide, u"%*s", 33554433, u"a");
    EXPECT_EQ(wide.size(), 4 + limit - 1);
    EXPECT_EQ(xbase::formatTo(target, "%d-%s", 4, "a"), "4-a");
    // 2.25 is exact in binary and lies halfway, so it rounds to the even digit, 2.2, and is filled
    // with zeros to width 5.
    EXPECT_EQ(xbase::formatString("%05.1f|%x", 2.25, 255u), "002.2|ff");
}

TEST(StringFormat, WideConversions) {
    EXPECT_EQ(xbase::formatWString(u"%s\\config.ini", u"C:\\Data"), u"C:\\Data\\config.ini");
    // A minus pads on the right, a plain width pads on the left, and a precision cuts: "xyz"
    // becomes "xy".
    EXPECT_EQ(xbase::formatWString(u"[%-4s|%3s|%.2s]", u"ab", u"\u4E2D", u"xyz"), u"[ab  |  \u4E2D|xy]");
    // In the wide formatter %s takes UTF-16, and %hs takes a narrow string that is decoded as
    // UTF-8.
    EXPECT_EQ(xbase::formatWString(u"%hs/%d/%c/%lld/%%", "\xE4\xB8\xAD", -7, u'\u00E9', 1LL << 40),
              u"\u4E2D/-7/\u00E9/1099511627776/%");
    // A negative width passed for "*" means left alignment, so -4 and 5 give "5" and three blanks.
    EXPECT_EQ(xbase::formatWString(u"%08.3f %X %*d", 3.14159, 0xABu, -4, 5), u"0003.142 AB 5   ");
    std::u16string unchanged = u"x";
    int count = 0;
    // A conversion the formatter does not accept, or a lone "%" at the end, makes the call append
    // nothing at all.
    xbase::appendFormatW(&unchanged, u"%n", &count);
    xbase::appendFormatW(&unchanged, u"%q", 1);
    xbase::appendFormatW(&unchanged, u"trailing %");
    EXPECT_EQ(unchanged, u"x");
    std::u16string target = u"old";
    EXPECT_EQ(xbase::formatToW(target, u"%s", static_cast<const char16_t *>(nullptr)), u"(null)");
}

TEST(StringUtil, ReplaceAllTable) {
    struct Case {
        std::string find, with, subject, expected;
        int count;
    };
    // The search goes on behind the inserted text: replacing "a" by "aa" in "aba" counts 2 and
    // ends, and the "ab" newly formed inside "baba" is left alone. An empty search text matches
    // nothing.
    const Case cases[] = {
        {"aa", "a", "aaaa", "aa", 2},    {"a", "aa", "aba", "aabaa", 2}, {"", "x", "abc", "abc", 0},
        {"a", "b", "", "", 0},           {"ab", "", "xabyab", "xy", 2},  {"q", "zz", "abc", "abc", 0},
        {"ab", "ba", "abab", "baba", 2},
    };
    for (const Case &c : cases) {
        std::string subject = c.subject;
        EXPECT_EQ(xbase::replaceAll(c.find, c.with, subject), c.count) << c.subject;
        EXPECT_EQ(subject, c.expected);
    }
    // These are four characters, backslashes included; only the last two are replaced by a real
    // line feed.
    std::u16string wide = u"\\r\\n";
    EXPECT_EQ(xbase::replaceAll(u"\\n", u"\n", wide), 1);
    EXPECT_EQ(wide, u"\\r\n");
}

TEST(StringUtil, TokenizeSplitTrimCaseHex) {
    // The old entry must vanish, and the empty pieces between commas are not counted.
    std::list<std::string> tokens{"stale"};
    EXPECT_EQ(xbase::tokenize(",,a,,b,", ",", tokens), 2);
    EXPECT_EQ(tokens, (std::list<std::string>{"a", "b"}));
    EXPECT_EQ(xbase::split("k==v", "="), (std::list<std::string>{"k", "v"}));
    EXPECT_TRUE(xbase::split("", "=").empty());
    EXPECT_EQ(xbase::split(u"a b", u" "), (std::list<std::u16string>{u"a", u"b"}));

    // 1E and 1F are not trimmed, although 1D is, as the next case shows.
    std::string kept = "\x1E\x1F"
                       "a\x1F\x1E";
    EXPECT_EQ(xbase::trim(kept), "\x1E\x1F"
                                 "a\x1F\x1E");
    std::string blanks = " \t\r\n\x1D a b \n";
    EXPECT_EQ(xbase::trim(blanks), "a b");
    EXPECT_EQ(xbase::trimLeft("  x "), "x ");
    EXPECT_EQ(xbase::trimRight(u"  x \n"), u"  x");
    std::string allBlank = "   ";
    EXPECT_EQ(xbase::trim(allBlank), "");

    // Only ASCII letters change case; an accented letter stays as it is, in UTF-16 and in UTF-8.
    EXPECT_EQ(xbase::makeUpper(u"ab\u00E9Z"), u"AB\u00E9Z");
    EXPECT_EQ(xbase::makeLower(std::string("AbC\xC3\x89")), "abc\xC3\x89");

    EXPECT_EQ(xbase::bytesToHex(std::string("\x00\x4A\xFF", 3)), "004aff");
    std::string out;
    // Decoding stops at the first pair with a bad digit: "4a" gives one byte, "4G" none, and the
    // count of bytes is returned.
    EXPECT_EQ(xbase::hexToBytes("4a4G", 4, out), 1u);
    EXPECT_EQ(out, "\x4A");
    // An odd digit at the end is dropped.
    EXPECT_EQ(xbase::hexToBytes(std::string("abc")), "\xAB");
    EXPECT_EQ(xbase::hexToBytes(std::string("00FF")), std::string("\x00\xFF", 2));
    // 255 marks a character that is no hex digit, clear of the valid values 0 to 15.
    EXPECT_EQ(xbase::hexCharToInt('g'), 255);
    EXPECT_EQ(xbase::hexCharToInt('F'), 15);
}

} // namespace
