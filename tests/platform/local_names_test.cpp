#include <gtest/gtest.h>

#include "platform/local_names.h"
#include "platform/shell_formats.h"
#include "platform/text.h"

namespace {

// Every local name has a UTF-16 form that comes back to the same bytes; a
// UTF-8 name reads as its text, and the text form of any name is UTF-8.
TEST(LocalNames, EveryByteNameRoundTripsAndUtf8NamesReadAsText) {
    const struct {
        const char *what;
        std::string bytes;
        std::u16string wide; // empty: not checked
        std::u16string text;
    } cases[] = {
        {"ASCII", "/tmp/a b.txt", u"/tmp/a b.txt", u"/tmp/a b.txt"},
        {"UTF-8", "/tmp/\xE4\xB8\xAD\xF0\x9F\x98\x80", u"/tmp/\u4E2D\U0001F600", u"/tmp/\u4E2D\U0001F600"},
        {"a line feed", "/tmp/budget\nplan.txt", u"/tmp/budget\nplan.txt", u"/tmp/budget\nplan.txt"},
        {"Latin-1", "caf\xE9.txt", u"caf\xDCE9.txt", u"caf\uFFFD.txt"},
        {"a lone continuation byte", "\x80", u"\xDC80", u"\uFFFD"},
        {"a sequence cut short", "a\xE4\xB8", u"a\xDCE4\xDCB8", u"a\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80", u"\uFFFD\uFFFD\uFFFD"},
        {"a pair before a byte", "\xF0\x9F\x98\x80\xFF", u"\U0001F600\xDCFF", u"\U0001F600\uFFFD"},
        {"every high byte", std::string("\x80\xBF\xC0\xC1\xF5\xFF"), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string wide = platform::localPathToUtf16(c.bytes);
        if (!c.wide.empty()) {
            EXPECT_EQ(wide, c.wide);
            EXPECT_EQ(platform::localPathText(wide), c.text);
        }
        EXPECT_EQ(platform::localPathBytes(wide), c.bytes);
        EXPECT_EQ(platform::localPath(wide).native(), c.bytes);
    }
    // A lone surrogate that stands for no byte is no local name: U+FFFD's bytes.
    EXPECT_EQ(platform::localPathBytes(u"a\xD800"), "a\xEF\xBF\xBD");
    EXPECT_EQ(platform::localPathBytes(u"a\xDC41"), "a\xEF\xBF\xBD");
}

// A name cut to fit keeps whole characters, in the same reading as its UTF-16
// form: the cut never makes a UTF-8 sequence into stray bytes.
TEST(LocalNames, APrefixEndsBetweenCharacters) {
    const struct {
        std::string name;
        size_t max;
        std::string prefix;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"},
        {"\xE4\xB8\xAD\xE6\x96\x87", 6, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"a\xF0\x9F\x98\x80", 4, "a"},
        {"\xFF\xFE\xFD", 2, "\xFF\xFE"},  // bytes that are not UTF-8 cut anywhere
        {"a\xE4\xB8", 2, "a\xE4"},        // a sequence cut short is bytes too
        {"\xED\xA0\x80x", 2, "\xED\xA0"}, // an encoded surrogate is three bytes
    };
    for (const auto &c : cases) {
        const std::string_view prefix = platform::localNamePrefix(c.name, c.max);
        EXPECT_EQ(prefix, c.prefix) << c.name << " " << c.max;
        EXPECT_EQ(platform::localPathToUtf16(c.name).rfind(platform::localPathToUtf16(prefix), 0), 0u) << c.name;
    }
}

// The host's file list holds local paths in both its forms: the wide one as
// their UTF-16 form, the narrow one as their bytes, so either reads back as the
// same files.
TEST(LocalNames, TheHostsFileListKeepsTheBytesInBothForms) {
    const std::vector<std::u16string> paths{platform::localPathToUtf16("/a\xFF"
                                                                       "b"),
                                            platform::localPathToUtf16("/srv/\xE4\xB8\xAD \xE4\xB8")};
    for (const bool wide : {true, false}) {
        const std::string block = platform::encodeDropFiles(paths, wide);
        EXPECT_EQ(platform::decodeDropFiles(block), paths) << wide;
        if (!wide) {
            EXPECT_NE(block.find("/a\xFF"
                                 "b"),
                      std::string::npos);
        }
    }
}

} // namespace
