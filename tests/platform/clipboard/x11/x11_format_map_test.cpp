// The table of the desktop clipboard's format <-> target conversions, checked
// as a table: every row both ways, the lossy and the refused cases.
#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include "platform/clipboard/emulated_clipboard.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/shell_formats.h"
#include "platform/text.h"

namespace {

using platform::x11::FormatMapping;
using platform::x11::formatMappings;

// Built-in formats are found by number. Named ones share format 0, so the name tells them apart.
// The test that both names are null or both are set comes first, so a std::string is never
// compared with a null name. A missing row throws, which fails the test, as there is no row to
// refer to.
const FormatMapping &rowOf(uint32_t format, const char *name = nullptr) {
    for (const FormatMapping &row : formatMappings()) {
        if (row.format == format && (name == nullptr) == (row.name == nullptr) &&
            (!name || std::string(name) == row.name)) {
            return row;
        }
    }
    throw std::runtime_error("no row");
}

std::string unicode(const std::u16string &text) {
    return platform::utf16Bytes(text, true);
}

// A 2 x 2 image with distinct opaque pixels, as a packed 32-bit bottom-up bitmap.
QImage sampleImage() {
    // The pixels differ so that a row flip or a red/blue swap shows. With both at once the red and
    // blue pixels would still look right, but (1, 0) would turn from green to (30, 20, 10).
    QImage image(2, 2, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    image.setPixel(1, 0, qRgb(0, 255, 0));
    image.setPixel(0, 1, qRgb(0, 0, 255));
    image.setPixel(1, 1, qRgb(10, 20, 30));
    return image;
}

std::string fileOf(const QImage &image, const char *kind) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, kind);
    return bytes.toStdString();
}

// Compares colours only: qRgb() drops alpha, so a format that stores none can still match. The
// size check keeps pixel() inside both images and also rejects the null image a failed decode
// gives.
bool samePixels(const QImage &a, const QImage &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (qRgb(qRed(a.pixel(x, y)), qGreen(a.pixel(x, y)), qBlue(a.pixel(x, y))) !=
                qRgb(qRed(b.pixel(x, y)), qGreen(b.pixel(x, y)), qBlue(b.pixel(x, y)))) {
                return false;
            }
        }
    }
    return true;
}

// One text in the three encodings the targets use. In latin1 a '?' stands for each UTF-16 unit
// that Latin-1 cannot hold.
struct TextCase {
    const char *what;
    std::u16string text;
    std::string utf8;
    std::string latin1;
};

TEST(X11FormatMap, TextRowsConvertBothWaysForEveryTextTarget) {
    const std::vector<TextCase> cases{
        {"ascii", u"plain text", "plain text", "plain text"},
        {"latin-1", u"caf\u00e9", "caf\xC3\xA9", "caf\xE9"},
        {"chinese", u"\u4F60\u597D", "\xE4\xBD\xA0\xE5\xA5\xBD", "??"},
        {"emoji", u"\U0001F600!", "\xF0\x9F\x98\x80!",
         "?"
         "?!"},
        {"empty", u"", "", ""},
    };
    const FormatMapping &wide = rowOf(platform::kCfUnicodeText);
    const FormatMapping &ansi = rowOf(platform::kCfText);
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &target : wide.offered) {
            const std::string expected = target == "STRING" ? c.latin1 : c.utf8;
            // value_or("<refused>") keeps a refused conversion apart from the empty text, which
            // must convert to "".
            EXPECT_EQ(expected, wide.toTarget(unicode(c.text), target).value_or("<refused>")) << target;
            EXPECT_EQ(expected, ansi.toTarget(c.utf8 + '\0', target).value_or("<refused>")) << target;
        }
        for (const std::string &target : wide.read) {
            const std::string given = target == "STRING" ? c.latin1 : c.utf8;
            // No text here has a '?' of its own, so one in latin1 means loss. A new case with a
            // real question mark would be skipped here without notice.
            if (target == "STRING" && c.latin1.find('?') != std::string::npos) {
                continue; // Latin-1 cannot carry it
            }
            EXPECT_EQ(unicode(c.text), wide.fromTarget(given, target).value_or("<refused>")) << target;
            // The CF_TEXT row lists no targets to read, as the table test below expects, yet its
            // conversion must work, so it is run on the wide row's targets.
            EXPECT_EQ(c.utf8 + '\0', ansi.fromTarget(given, target).value_or("<refused>")) << target;
        }
    }
    // The host's block ends at its first zero, whatever slack follows.
    EXPECT_EQ("ab", wide.toTarget(unicode(u"ab") + std::string(6, '\0') + "zz", "UTF8_STRING"));
}

TEST(X11FormatMap, EveryRowOffersAndReadsWhatTheDesktopsExpect) {
    struct RowCase {
        uint32_t format;
        const char *name;
        std::vector<std::string> offered;
        std::vector<std::string> read;
    };
    const std::vector<RowCase> rows{
        {platform::kCfUnicodeText,
         nullptr,
         {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"},
         {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}},
        {platform::kCfText, nullptr, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}, {}},
        {0, "HTML Format", {"text/html"}, {"text/html"}},
        {platform::kCfDib, nullptr, {"image/png"}, {"image/png", "image/bmp"}},
        {platform::kCfDibV5, nullptr, {"image/png"}, {}},
        {0, "Rich Text Format", {"text/rtf"}, {"text/rtf"}},
        {platform::kCfHdrop,
         nullptr,
         {"text/uri-list", "x-special/gnome-copied-files"},
         {"text/uri-list", "x-special/gnome-copied-files"}},
    };
    // With the counts equal, a row added to the table but not listed here fails the test.
    ASSERT_EQ(rows.size(), formatMappings().size());
    platform::EmulatedClipboard desktop;
    for (const RowCase &expected : rows) {
        const FormatMapping &row = rowOf(expected.format, expected.name);
        // The lists are compared in order, so moving a target within a row fails too.
        EXPECT_EQ(expected.offered, row.offered) << (expected.name ? expected.name : "");
        EXPECT_EQ(expected.read, row.read) << (expected.name ? expected.name : "");
        const uint32_t id = platform::x11::formatIdOf(row, desktop);
        // A named row has no fixed id: its id is whatever this desktop gives the name, so both
        // sides must ask the same desktop.
        EXPECT_EQ(expected.name ? desktop.registerFormat(expected.name) : expected.format, id);
    }
    const FormatMapping &rtf = rowOf(0, "Rich Text Format");
    // The text is 9 bytes and the tenth is the host's closing zero. The explicit length keeps it,
    // where a plain literal would stop before it.
    EXPECT_EQ("{\\rtf1 x}", rtf.toTarget(std::string("{\\rtf1 x}\0", 10), "text/rtf"));
    EXPECT_EQ(std::string("{\\rtf1 x}\0", 10), rtf.fromTarget("{\\rtf1 x}", "text/rtf"));
}

TEST(X11FormatMap, HtmlGetsItsHeaderWithOffsetsThatPointAtTheDocumentAndTheFragment) {
    // The offsets count bytes: this fragment is 13 bytes but 9 characters, so a header counting
    // characters would cut it short below.
    const std::string html = "<b>\xE4\xBD\xA0\xE5\xA5\xBD</b>";
    const std::string cf = platform::x11::htmlToCfHtml(html);
    // Reads at most ten characters after the colon; stoul stops at the line's end if the number is
    // shorter.
    auto field = [&cf](const std::string &key) {
        const size_t at = cf.find(key + ":");
        return static_cast<size_t>(std::stoul(cf.substr(at + key.size() + 1, 10)));
    };
    EXPECT_EQ(0u, cf.find("Version:0.9\r\n"));
    EXPECT_EQ(cf.size(), field("EndHTML"));
    EXPECT_EQ(0u, cf.compare(field("StartHTML"), 6, "<html>"));
    EXPECT_EQ(html, cf.substr(field("StartFragment"), field("EndFragment") - field("StartFragment")));
    const std::string document = platform::x11::cfHtmlToHtml(cf).value_or("<refused>");
    EXPECT_NE(std::string::npos, document.find(html));
    EXPECT_EQ(0u, document.find("<html>"));

    const FormatMapping &row = rowOf(0, "HTML Format");
    // UTF-16 with a byte-order mark, as some programs write text/html, becomes UTF-8.
    const std::string utf16 = "\xFF\xFE" + platform::utf16Bytes(u"<i>\u00e9</i>", false);
    const std::string fromUtf16 = row.fromTarget(utf16, "text/html").value_or("<refused>");
    EXPECT_NE(std::string::npos, fromUtf16.find("<i>\xC3\xA9</i>"));

    struct Broken {
        const char *what;
        std::string cfHtml;
        std::optional<std::string> expected;
    };
    // The second case claims an end at 9999 in 55 bytes. The third is not refused: -1 says there
    // is no document, so the fragment is used. Its header lines take 60 bytes and "<b>" the next
    // 3, so 63 to 66 is "abc".
    const std::vector<Broken> broken{
        {"no offsets", "<html>x</html>", std::nullopt},
        {"offsets past the end", "Version:0.9\r\nStartHTML:0000000010\r\nEndHTML:0000009999\r\n", std::nullopt},
        {"no document, a fragment", "StartHTML:-1\r\nEndHTML:-1\r\nStartFragment:63\r\nEndFragment:66\r\n<b>abc</b>",
         "abc"},
    };
    for (const Broken &c : broken) {
        EXPECT_EQ(c.expected, platform::x11::cfHtmlToHtml(c.cfHtml)) << c.what;
    }
}

TEST(X11FormatMap, BitmapsBecomePngAndPngOrBmpBecomeBitmapsWithTheSamePixels) {
    const QImage image = sampleImage();
    const FormatMapping &dibRow = rowOf(platform::kCfDib);
    const auto dib = dibRow.fromTarget(fileOf(image, "PNG"), "image/png");
    ASSERT_TRUE(dib);
    // A 40-byte header and four pixels of 4 bytes make 56 bytes, with no BMP file header before
    // them.
    ASSERT_EQ(40u + 2 * 2 * 4, dib->size());
    // The bits per pixel follow the header's size, width, height (4 bytes each) and planes (2),
    // hence byte 14.
    EXPECT_EQ(32, static_cast<unsigned char>((*dib)[14]));
    const auto png = dibRow.toTarget(*dib, "image/png");
    ASSERT_TRUE(png);
    EXPECT_EQ(0u, png->find("\x89PNG"));
    EXPECT_TRUE(samePixels(image, QImage::fromData(QByteArray::fromStdString(*png), "PNG")));

    const auto fromBmp = dibRow.fromTarget(fileOf(image, "BMP"), "image/bmp");
    ASSERT_TRUE(fromBmp);
    // Compared as colours through a PNG, so the layout of a bitmap made from a BMP is left open.
    EXPECT_TRUE(
        samePixels(image, QImage::fromData(QByteArray::fromStdString(*dibRow.toTarget(*fromBmp, "image/png")))));

    // Twenty bytes keep the PNG signature but end inside the image header, after the width, so the
    // data looks like a PNG and still cannot be decoded.
    const std::vector<std::pair<const char *, std::string>> refused{
        {"not an image", "hello"},
        {"a truncated PNG", fileOf(image, "PNG").substr(0, 20)},
    };
    for (const auto &c : refused) {
        EXPECT_FALSE(dibRow.fromTarget(c.second, "image/png")) << c.first;
    }
    EXPECT_FALSE(dibRow.toTarget(std::string(10, 'x'), "image/png"));
    // The first four bytes are the header's size, little-endian: 40 becomes 0x7F7F, or 32639, in a
    // block of 56 bytes.
    std::string lying = *dib;
    lying[0] = '\x7F'; // a header larger than the bitmap
    lying[1] = '\x7F';
    EXPECT_FALSE(dibRow.toTarget(lying, "image/png"));
}

TEST(X11FormatMap, FileListsBecomeTheHostsFileListAndBack) {
    const FormatMapping &row = rowOf(platform::kCfHdrop, nullptr);
    // The web address is left out and the local file kept; a list with no local file at all is
    // refused further down, not turned into an empty one.
    const std::string hdrop = row.fromTarget("file:///srv/a%20b\r\nhttp://x/y\r\n", "text/uri-list").value_or("");
    EXPECT_EQ(platform::decodeDropFiles(hdrop), (std::vector<std::u16string>{u"/srv/a b"}));
    EXPECT_EQ(
        platform::decodeDropFiles(row.fromTarget("copy\nfile:///srv/c", "x-special/gnome-copied-files").value_or("")),
        (std::vector<std::u16string>{u"/srv/c"}));
    EXPECT_FALSE(row.fromTarget("http://x/y\r\n", "text/uri-list"));
    EXPECT_EQ(row.toTarget(hdrop, "text/uri-list"), "file:///srv/a%20b\r\n");
    // This form starts with the operation on its own line and, unlike the URI list, has no line
    // end after the last file.
    EXPECT_EQ(row.toTarget(hdrop, "x-special/gnome-copied-files"), "copy\nfile:///srv/a%20b");
    // Five bytes cannot hold the 20-byte header that starts a CF_HDROP block.
    EXPECT_FALSE(row.toTarget("short", "text/uri-list"));
}

// A local name that is not UTF-8 reaches the host as its own code units and
// comes back as the same bytes, in both of the desktop's forms; as text it
// would be written as U+FFFD, a file that does not exist or another one.
TEST(X11FormatMap, FileListsKeepTheBytesOfNamesThatAreNotUtf8) {
    const FormatMapping &row = rowOf(platform::kCfHdrop, nullptr);
    // A byte that is not part of valid UTF-8 becomes the unit 0xDC00 plus the byte: %FF gives
    // DCFF. In the second case %C3%A9 is a valid é, while the %C3 before the slash stands alone
    // and gives DCC3.
    const struct {
        const char *uri;
        std::u16string path;
    } cases[] = {
        {"file:///a%FFb", u"/a\xDCFF"
                          u"b"},
        {"file:///srv/x%C3%A9%C3/%E4%B8%AD%FE", u"/srv/x\u00E9\xDCC3/\u4E2D\xDCFE"},
        {"file:///srv/%ED%A0%80", u"/srv/\xDCED\xDCA0\xDC80"}, // a surrogate's UTF-8 form is not UTF-8
    };
    for (const auto &c : cases) {
        const std::string hdrop = row.fromTarget(std::string(c.uri) + "\r\n", "text/uri-list").value_or("");
        EXPECT_EQ(platform::decodeDropFiles(hdrop), std::vector<std::u16string>{c.path}) << c.uri;
        // The URI must come back letter for letter, so the cases have to be spelled as toTarget
        // writes them, with upper-case hex digits.
        EXPECT_EQ(row.toTarget(hdrop, "text/uri-list"), std::string(c.uri) + "\r\n");
        EXPECT_EQ(row.toTarget(hdrop, "x-special/gnome-copied-files"), std::string("copy\n") + c.uri);
    }
}

} // namespace
