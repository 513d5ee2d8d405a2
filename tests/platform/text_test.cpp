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
