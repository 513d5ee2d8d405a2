#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>

#include "biz_common/utils/text_utils.h"
#include "support/ill_formed_text.h"
#include "support/log_capture.h"

namespace {

class TextUtils : public ::testing::Test {
protected:
    std::string log() const { return capture_.text(); }
    quillon::test::LogCapture capture_;
};

TEST_F(TextUtils, ConversionsKeepOrStopAtNulAndEmptyStaysQuiet) {
    const std::u16string withNul(u"a\0\u4E2D", 3);
    const std::string withNulUtf8("a\0\xE4\xB8\xAD", 5);
    EXPECT_EQ(tostring(withNul), withNulUtf8);
    EXPECT_EQ(wstringToString(withNul), "a");
    EXPECT_EQ(towstring(withNulUtf8), withNul);
    EXPECT_EQ(stringToWstring(withNulUtf8), u"a");
    EXPECT_EQ(tostring(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(wstringToAnsi(withNul), withNulUtf8);
    EXPECT_EQ(tostring(u""), "");
    EXPECT_EQ(towstring(""), u"");
    EXPECT_EQ(stringToWstring(""), u"");
    EXPECT_EQ(wstringToString(u""), "");
    EXPECT_EQ(decodeBase64ToBinary(""), "");
    EXPECT_EQ(encodeBinaryToBase64("", false), "");
    EXPECT_EQ(log(), "");
}

TEST_F(TextUtils, IllFormedTextBecomesReplacementCharactersAndLosesNothingElse) {
    const struct {
        std::string utf8;
        std::u16string wide;
    } toWide[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"a\xE4\xB8", u"a\uFFFD"}, // cut at the end
        {"\xED\xA0\x80"
         "z",
         u"\uFFFD\uFFFD\uFFFDz"},      // an encoded surrogate
        {"\xC0\x80", u"\uFFFD\uFFFD"}, // overlong NUL
        {"\xEF\xBF\xBF", u"\uFFFF"},   // a well-formed U+FFFF stays
    };
    for (const auto &c : toWide) {
        EXPECT_EQ(towstring(c.utf8), c.wide) << c.utf8;
    }
    const struct {
        std::u16string wide;
        std::string utf8;
    } toNarrow[] = {
        {std::u16string(u"a\xD800"
                        "b",
                        3),
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string(u"a\xDC00", 2), "a\xEF\xBF\xBD"},
        {std::u16string(u"\xD800", 1), "\xEF\xBF\xBD"},
        {std::u16string(u"\xDC00\xD800", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const auto &c : toNarrow) {
        EXPECT_EQ(tostring(c.wide), c.utf8) << c.utf8;
    }
    EXPECT_EQ(log(), "");
}

// One U+FFFD per ill-formed piece and nothing more: the UTF-16 form of any
// bytes has at most as many units as they have bytes, and back in UTF-8 each
// unit takes at most three bytes.
TEST_F(TextUtils, IllFormedTextConvertsWithinItsSize) {
    for (const std::string &text : quillon::test::illFormedUtf8()) {
        const std::u16string wide = towstring(text);
        EXPECT_LE(wide.size(), text.size()) << text.size() << " bytes";
        EXPECT_LE(tostring(wide).size(), 3 * wide.size());
        EXPECT_LE(stringToWstring(text).size(), text.size());
    }
    for (const std::u16string &wide : quillon::test::illFormedUtf16()) {
        EXPECT_LE(tostring(wide).size(), 3 * wide.size());
        EXPECT_LE(wstringToString(wide).size(), 3 * wide.size());
        EXPECT_LE(wstringToAnsi(wide).size(), 3 * wide.size());
    }
    // The short path of ill-formed bytes around a NUL: each byte one unit.
    const std::string path("U/\xFF\x03\xF8[/\0\xFF\xFF\xFF"
                           "AA",
                           13);
    EXPECT_EQ(towstring(path), std::u16string(u"U/\uFFFD\x03\uFFFD[/\0\uFFFD\uFFFD\uFFFDAA", 13));
}

TEST_F(TextUtils, Base64LinesOf72WithCrLfRoundTrip) {
    // POCO's encoder ends a full line with CR LF when the input fills it exactly
    // (54 bytes) but not when the line was completed by padding (53 bytes).
    const struct { size_t n, lines; } cases[] = {{0, 0}, {1, 0}, {53, 0}, {54, 1}, {55, 1}, {1000, 18}};
    for (const auto &c : cases) {
        const size_t n = c.n;
        std::string bytes;
        for (size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
        }
        const std::string text = encodeBinaryToBase64(bytes, false);
        // Every full line is 72 characters and ends in CR LF; the last line is shorter.
        size_t pos = 0, lines = 0;
        for (size_t eol = text.find("\r\n"); eol != std::string::npos; eol = text.find("\r\n", pos)) {
            EXPECT_EQ(eol - pos, 72u) << n;
            pos = eol + 2;
            ++lines;
        }
        const size_t encoded = (n + 2) / 3 * 4;
        EXPECT_EQ(lines, c.lines) << n;
        EXPECT_EQ(text.size(), encoded + 2 * lines) << n;
        EXPECT_EQ(decodeBase64ToBinary(text), bytes) << n;
        const std::string oneLine = encodeBinaryToBase64(bytes, true);
        EXPECT_EQ(oneLine.find('\n'), std::string::npos);
        EXPECT_EQ(oneLine.size(), encoded);
        EXPECT_EQ(decodeBase64ToBinary(oneLine), bytes);
    }
    const std::string fiftyFive = encodeBinaryToBase64(std::string(55, 'x'), false);
    EXPECT_EQ(fiftyFive.substr(72, 2), "\r\n");
    EXPECT_EQ(fiftyFive.size(), 78u);
    EXPECT_EQ(fiftyFive.substr(76), "==");
    EXPECT_EQ(encodeBinaryToBase64(std::string(54, 'x'), false).size(), 74u);
    EXPECT_EQ(decodeBase64ToBinary(" aGVs\tbG8=\r\n"), "hello");
    EXPECT_EQ(log(), "");
}

TEST_F(TextUtils, Base64RefusesForeignCharactersWithoutPartialResult) {
    EXPECT_EQ(decodeBase64ToBinary("aGVsbG8gd29y!bGQ="), "");
    EXPECT_NE(log().find("Base64 decoding failed: "), std::string::npos) << log();
}

std::string repeated(const std::string &unit, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

// What the bridge sent before the encoder became one library call: the peer and
// the service compare nothing, but any change of form would change every frame.
std::string pocoStreamEncoded(const std::string &bytes, bool singleLine) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out, 0);
    if (singleLine) {
        encoder.rdbuf()->setLineLength(0);
    }
    encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return out.str();
}

TEST_F(TextUtils, Base64KnownVectorsInTheWireLineForm) {
    const std::string line = repeated("eHh4", 18); // 54 x's
    const struct {
        std::string bytes, lines, single;
    } cases[] = {
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+", "AP/+"},
        {std::string(53, 'x'), repeated("eHh4", 17) + "eHg=", repeated("eHh4", 17) + "eHg="},
        {std::string(54, 'x'), line + "\r\n", line},
        {std::string(55, 'x'), line + "\r\neA==", line + "eA=="},
        {std::string(108, 'x'), line + "\r\n" + line + "\r\n", line + line},
        {std::string(110, 'x'), line + "\r\n" + line + "\r\neHg=", line + line + "eHg="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encodeBinaryToBase64(c.bytes, false), c.lines) << c.bytes.size();
        EXPECT_EQ(encodeBinaryToBase64(c.bytes, true), c.single) << c.bytes.size();
        EXPECT_EQ(decodeBase64ToBinary(c.lines), c.bytes) << c.bytes.size();
        EXPECT_EQ(decodeBase64ToBinary(c.single), c.bytes) << c.bytes.size();
    }
    EXPECT_EQ(decodeBase64ToBinary("QR=="), "A"); // stray low bits are dropped, as by every decoder
    // Blanks may split a group anywhere.
    EXPECT_EQ(decodeBase64ToBinary("Q U\tJ\r\nDRA=\r\n="), "ABCD");
    EXPECT_EQ(decodeBase64ToBinary(" \r\n"), "");
    EXPECT_EQ(log(), "");
}

TEST_F(TextUtils, Base64IsByteIdenticalToTheStreamEncoderItReplaced) {
    std::string bytes;
    for (size_t n = 0; n <= 400; ++n) {
        EXPECT_EQ(encodeBinaryToBase64(bytes, false), pocoStreamEncoded(bytes, false)) << n;
        EXPECT_EQ(encodeBinaryToBase64(bytes, true), pocoStreamEncoded(bytes, true)) << n;
        EXPECT_EQ(decodeBase64ToBinary(pocoStreamEncoded(bytes, false)), bytes) << n;
        bytes.push_back(static_cast<char>((n * 131 + 7) & 0xFF));
    }
    EXPECT_EQ(log(), "");
}

TEST_F(TextUtils, Base64RefusesMalformedTextWithALoggedReason) {
    // The stream decoder used before answered most of these with a guess
    // ("QQ==QQ==" gave "AA", "Q" gave nothing, "=QUJD" three bytes).
    const char *malformed[] = {
        "QQ",   "QQ=",   "Q",        "QUI",   "QUJD=", "QQ==QQ==",          "====",       "=QUJD",
        "QQ=x", "QQ==x", "QUJ=RA==", "QQ===", "QUJ-",  "aGVsbG8gd29y!bGQ=", "QU\xC3\xA9", "QUJD\r\nRA"};
    for (const char *text : malformed) {
        EXPECT_EQ(decodeBase64ToBinary(text), "") << text;
        EXPECT_NE(log().find("Base64 decoding failed: "), std::string::npos) << text;
        capture_.clear();
    }
    EXPECT_EQ(decodeBase64ToBinary(std::string("QUJD\0", 5)), "");
}

// A group that blanks split is gathered apart from the rest of its run; a bad
// character that completes it must end the decoding there, however much of the
// run follows (ASan: a write past the gathered group otherwise). Where the
// count of characters is whole groups, the bad character is the reason.
TEST_F(TextUtils, Base64RefusesABadCharacterThatCompletesASplitGroupWhateverFollows) {
    const std::string tail(4000, 'A');
    const char *const alphabet = "character outside the alphabet";
    const struct {
        std::string text;
        const char *reason; // nullptr: either reason
    } cases[] = {
        {"abc !AAAAA", nullptr},
        {"abc !AAAAAAAA", alphabet},
        {"abc !" + tail, alphabet},
        {"abc !" + tail + "A", nullptr},
        {"a b c !AAAAAAAA", alphabet},
        {"QUJD ab\r\nc-" + tail, alphabet},
        {"abc \xFF" + tail, alphabet},
        {std::string("abc\0AAAA", 8), alphabet},
        {"a !" + tail + "AA", alphabet},
        {"abc " + tail + "!", alphabet},
        {"abc !AAAA AAAA", alphabet},
        {"abc =AAAAAAAA", "padding inside the text"},
        {"abc AAAAAA", "length is not a multiple of 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 16)));
        capture_.clear();
        EXPECT_EQ(decodeBase64ToBinary(c.text), "");
        EXPECT_TRUE(capture_.has("error", std::string("Base64 decoding failed: ") + (c.reason ? c.reason : "")))
            << log();
    }
    // The same shapes with good characters decode whole.
    EXPECT_EQ(decodeBase64ToBinary("QUJ DQUJD"), "ABCABC");
    EXPECT_EQ(decodeBase64ToBinary("Q U J DQUJDQUJD"), "ABCABCABC");
    EXPECT_EQ(decodeBase64ToBinary("QUJ D" + repeated("QUJD", 1000)), repeated("ABC", 1001));
}

// Breaks the single-line text after every `width` characters with `gap`.
std::string broken(const std::string &text, size_t width, const std::string &gap) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) {
        out += text.substr(i, width);
        if (i + width < text.size()) {
            out += gap;
        }
    }
    return out;
}

// The decoder reads the wire form's lines in bulk and anything else a
// character at a time: every layout of the same text gives the same bytes,
// whichever line or chunk a break, a blank or a bad character falls on.
TEST_F(TextUtils, Base64DecodesEveryLayoutAlikeAndRefusesAFaultAnywhere) {
    std::string bytes;
    for (size_t i = 0; i < 20000; ++i) {
        bytes.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
    }
    bytes.resize(19999); // ends in a padded group
    const std::string single = encodeBinaryToBase64(bytes, true);
    const std::string layouts[] = {
        single,
        encodeBinaryToBase64(bytes, false),
        broken(single, 72, "\n"),
        broken(single, 76, "\r\n"),
        broken(single, 64, "\r\n") + "\r\n",
        broken(single, 1, "\r\n"),
        broken(single, 5, " "),
        broken(single, 4607, "\r\n"),
        broken(single, 4608, "\r\n"),
        broken(single, 4609, "\t"),
        broken(single, 4095, "\r\n"),
        broken(single, 4096, "\r\n"),
        broken(single, 72, "\r\n\r\n"),
        "\r\n " + encodeBinaryToBase64(bytes, false) + " \r\n\t",
        single.substr(0, single.size() - 1) + " \r\n=\r\n",
    };
    for (const std::string &text : layouts) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
        EXPECT_EQ(decodeBase64ToBinary(text), bytes);
    }
    EXPECT_EQ(log(), "");

    const std::string lines = encodeBinaryToBase64(bytes, false);
    for (const size_t at : {size_t{0}, size_t{71}, size_t{73}, size_t{4607}, size_t{4608}, size_t{4683}, size_t{4684},
                            lines.size() / 2, lines.size() - 3}) {
        for (const char bad : {'!', '=', ' ', '\r', '\0', '-'}) {
            std::string text = lines;
            text[at] = bad;
            const bool blankForBreak = (bad == ' ' || bad == '\r') && (lines[at] == '\r' || lines[at] == '\n');
            if (text == lines || blankForBreak) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "at " << at << " " << static_cast<int>(bad));
            capture_.clear();
            EXPECT_EQ(decodeBase64ToBinary(text), "");
            EXPECT_TRUE(capture_.has("error", "Base64 decoding failed: ")) << log();
        }
    }
}

TEST(TextHelpers, PrintableVersionPlatformTimeAndFormat) {
    EXPECT_EQ(toPrintableString("  a\tb  "), "a?b");
    EXPECT_EQ(toPrintableString("    "), "");
    EXPECT_EQ(toPrintableString("\xE4\xB8\xAD"), "???");
    EXPECT_EQ(toPrintableString(std::string("x\0\x7F", 3)), "x??");

    const struct {
        const char *in, *out;
    } versions[] = {{"4.25.0.8100", "4.25.0"}, {"1.2", "1.2"}, {"1.2.3.", "1.2.3"}, {"", ""}, {"...", ".."}};
    for (const auto &v : versions) {
        EXPECT_EQ(getShortVersionString(v.in), v.out) << v.in;
    }

    EXPECT_EQ(getPlatformName(0), "unknown");
    EXPECT_EQ(getPlatformName(1), "Windows");
    EXPECT_EQ(getPlatformName(5), "AndroidTV");
    EXPECT_EQ(getPlatformName(6), "unknown");

    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const int64_t ticks = static_cast<int64_t>(std::mktime(&local)) * 10000000 + 4 * 10000 + 1234;
    EXPECT_EQ(utils_detail::formatTimeStamp(ticks), u"20240302090507004");
    EXPECT_EQ(getCurrentTimeString().size(), 17u);

    EXPECT_EQ(formatWideString(u"%s\\config.ini", u"C:\\ProgramData\\Kelvora\\QuillonLite"),
              u"C:\\ProgramData\\Kelvora\\QuillonLite\\config.ini");
}

} // namespace
