#include <gtest/gtest.h>

#include <fstream>

#include "platform/private_profile.h"
#include "platform/text.h"
#include "support/temp_sysroot.h"

namespace {

TEST(PlatformText, ConvertsEveryUnitAsTextWithoutByteOrderMarks) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "a",
         u"\uFEFFa"},
        {"\xEF\xBF\xBE"
         "a",
         u"\uFFFEa"},
        {"x\xEF\xBB\xBF", u"x\uFEFF"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u4E2D\U0001F600"},
        {"", u""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(platform::utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(PlatformText, IllFormedInputBecomesReplacementCharacters) {
    const std::u16string loneHigh = {u'a', 0xD800, u'b'};
    const std::u16string loneLow = {0xDC00};
    EXPECT_EQ(platform::utf16ToUtf8(loneHigh), "a\xEF\xBF\xBD"
                                               "b");
    EXPECT_EQ(platform::utf16ToUtf8(loneLow), "\xEF\xBF\xBD");
    EXPECT_EQ(platform::utf8ToUtf16("a\xC3"), u"a\uFFFD");
    EXPECT_EQ(platform::utf8ToUtf16("\xED\xA0\x80z"), u"\uFFFD\uFFFD\uFFFDz");
}

// A clipboard block's bytes straight to UTF-8: the same text as the two-step
// conversion cut at the first zero unit, wherever the zero, a long sequence or
// a lone surrogate falls against the four units the ASCII run takes at once.
TEST(PlatformText, Utf16BlockBytesReadAsUtf8UpToTheFirstZeroUnit) {
    const std::u16string pieces[] = {
        u"",           u"a",     u"abc",   u"abcd",        u"abcde",        u"\u00E9", u"\u4E2D",
        u"\U0001F600", {0xD800}, {0xDC00}, {0xDBFF, u'x'}, u"\u007F\u0080", {u'\0'},   u"\uFFFF",
    };
    const std::u16string lead[] = {u"", u"x", u"xy", u"xyz", u"wxyz", u"vwxyzab"};
    for (const auto &before : lead) {
        for (const auto &piece : pieces) {
            for (const auto &after : {std::u16string(), std::u16string(u"tail text"), std::u16string({u'\0', u'z'})}) {
                const std::u16string text = before + piece + after;
                const std::u16string cut = text.substr(0, text.find(u'\0'));
                for (bool terminate : {false, true}) {
                    std::string bytes = platform::utf16Bytes(text, terminate);
                    SCOPED_TRACE(platform::utf16ToUtf8(text) + (terminate ? " terminated" : ""));
                    EXPECT_EQ(platform::utf16BytesToUtf8(bytes), platform::utf16ToUtf8(cut));
                    // An odd last byte is no unit.
                    EXPECT_EQ(platform::utf16BytesToUtf8(bytes + 'Q'), platform::utf16ToUtf8(cut));
                }
            }
        }
    }
    // Long text that turns to three-byte sequences half-way outgrows the ASCII sizing.
    const std::u16string mixed = std::u16string(1000, u'a') + std::u16string(3000, u'\u4E2D') + u"end";
    EXPECT_EQ(platform::utf16BytesToUtf8(platform::utf16Bytes(mixed, true)), platform::utf16ToUtf8(mixed));
}

// UTF-8 straight to a clipboard block's bytes: the same bytes as the two-step
// conversion, for well-formed, ill-formed and cut sequences at any place, and
// sized to what it holds (no room of the worst-case bound is kept).
TEST(PlatformText, Utf8ReadsAsUtf16BlockBytesInOneStep) {
    const std::string pieces[] = {
        "",
        "a",
        "\xC3\xA9",
        "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80",
        "\xC3",
        "\xE4\xB8",
        "\xF0\x9F\x98",
        "\xED\xA0\x80",
        "\xFF",
        "\x80\x80",
        std::string(1, '\0'),
        "\xEF\xBB\xBF",
    };
    for (const std::string before : {"", "x", "abcdefg"}) {
        for (const auto &piece : pieces) {
            for (const std::string after : {"", "tail", "\xE4\xB8\xAD!"}) {
                const std::string text = before + piece + after;
                for (bool terminate : {false, true}) {
                    SCOPED_TRACE(text + (terminate ? " terminated" : ""));
                    EXPECT_EQ(platform::utf8ToUtf16Bytes(text, terminate),
                              platform::utf16Bytes(platform::utf8ToUtf16(text), terminate));
                }
            }
        }
    }
    const std::string ascii(3 * 100000, 'x');
    std::string wide;
    for (int i = 0; i < 100000; ++i) {
        wide += "\xE4\xB8\xAD";
    }
    const std::string bytes = platform::utf8ToUtf16Bytes(wide, true);
    EXPECT_EQ(bytes.size(), 200002u);
    EXPECT_LE(bytes.capacity(), bytes.size() * 5 / 4);
    EXPECT_EQ(platform::utf8ToUtf16Bytes(ascii, false).size(), ascii.size() * 2);
}

TEST(PlatformText, ProfileValueStartingWithFeffReadsBackAsWritten) {
    const auto file = quillon::test::makeTempDir("text") / "t.ini";
    for (const std::u16string value : {u"\uFEFFx", u"\uFFFEa", u"\"\t\uFEFFx\""}) {
        ASSERT_TRUE(platform::writePrivateProfileString(u"S", u"k", value, file));
        std::u16string buffer;
        const uint32_t n = platform::getPrivateProfileString(u"S", u"k", u"", buffer, 64, file);
        std::u16string expected = value.front() == u'"' ? value.substr(1, value.size() - 2) : value;
        EXPECT_EQ(buffer.substr(0, n), expected);
    }
}

} // namespace
