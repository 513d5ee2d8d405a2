// The format converter for macOS peers: tables, line ends, CF_HTML and the
// DIB <-> TIFF images, including the images it must refuse.
#include <cstring>

#include <tiffio.h>

#include "biz_common/utils/text_utils.h"
#include "clipboard_fixture.h"
#include "input_transform/input_transform.h"

using namespace clipboard_test;

namespace {

// Copies the value in with memcpy, so the offset needs no alignment. There is no bounds check: the
// string must already hold offset + sizeof(T) bytes. Bytes land in host order, which has to be
// little-endian for the DIB fields built here.
template <class T> void put(std::string &data, size_t offset, T value) {
    std::memcpy(&data[offset], &value, sizeof(T));
}
template <class T> T get(const std::string &data, size_t offset) {
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

// Only the fields named below are set and the rest stay zero, the image size at offset 20
// included. A positive height means the rows run bottom-up.
std::string dibHeader(int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0) {
    std::string header(40, '\0');
    put<uint32_t>(header, 0, 40);
    put<int32_t>(header, 4, width);
    put<int32_t>(header, 8, height);
    put<uint16_t>(header, 12, 1);
    put<uint16_t>(header, 14, bits);
    put<uint32_t>(header, 16, compression);
    return header;
}

// Gives the raw UTF-16 bytes in host order without a terminator; cases that need one append u'\0'
// to the text first.
std::string units(std::u16string text) {
    std::string bytes(text.size() * 2, '\0');
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

class ConverterTest : public ClipboardTest {
protected:
    void SetUp() override {
        ClipboardTest::SetUp();
        // The converter is given the address of the fixture's clipboard, so this comes before a
        // test uses it.
        converter.setDesktop(&desktop);
        // Registered formats get their id at run time, so tests compare with this field and not
        // with a constant.
        html = desktop.registerFormat("HTML Format");
    }
    // A macOS peer, and the local formats offered to it, so that data is
    // looked up under the names the peer was given.
    std::map<std::string, uint32_t> makeMacPeer() {
        const int32_t local = InputTransform::addDevice(true, 0);
        const int32_t peer = InputTransform::addDevice(false, 3);
        converter.setPlatformInfo(local, peer, 4);
        zq_pb::ClipboardFormatListRequest list;
        for (auto format :
             std::vector<std::pair<uint32_t, std::string>>{{13, ""}, {1, ""}, {8, ""}, {html, "HTML Format"}}) {
            auto *entry = list.add_formats();
            entry->set_id(format.first);
            entry->set_name(format.second);
        }
        // Rewrites the list in place: afterwards its entries carry the peer's names, and the map
        // below is built from those.
        converter.convertFormatList(list, true);
        std::map<std::string, uint32_t> ids;
        for (const auto &format : list.formats()) {
            ids[format.name()] = format.id();
        }
        return ids;
    }

    // Declared before the converter, so it is destroyed after the converter that was given its
    // address.
    platform::EmulatedClipboard desktop;
    ClipboardConverter converter;
    uint32_t html = 0;
};

} // namespace

TEST_F(ConverterTest, OtherPeersPassListsAndDataUnchanged) {
    for (int32_t type : {-1, 3}) {
        converter.setPlatformInfo(1, 2, type);
        zq_pb::ClipboardFormatListRequest list;
        list.add_formats()->set_id(13);
        converter.convertFormatList(list, true);
        ASSERT_EQ(1, list.formats_size());
        EXPECT_EQ(13u, list.formats(0).id());
        // The CRLF stays and no terminator is added. An empty optional turns into "" and fails the
        // comparison.
        EXPECT_EQ("a\r\nb", converter.convertData(13, 13, "a\r\nb", true).value_or(""));
        EXPECT_EQ(42u, converter.getRemoteFormatId(42));
    }
}

TEST_F(ConverterTest, MacFormatListFillsTheRemoteTable) {
    converter.setPlatformInfo(1, 2, 4);
    converter.addRemoteFormat(7, "public.utf8-plain-text");
    converter.addRemoteFormat(8, "public.html");
    converter.addRemoteFormat(9, "public.movie");
    const auto table = converter.remoteFormats();
    ASSERT_EQ(3u, table.size());
    // Neither column holds the peer's own ids 7, 8 and 9. The unknown "public.movie" still takes a
    // row, as 0/0, so rows stay in the order they were added.
    const std::pair<uint32_t, uint32_t> expected[] = {{13, 13}, {html, html}, {0, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].first, table[i].remote_id);
        EXPECT_EQ(expected[i].second, table[i].local_id);
    }
}

TEST_F(ConverterTest, TextLineEndsAndEncodingsBothWays) {
    const auto offered = makeMacPeer();
    struct Case {
        uint32_t local;
        const char *name;
        bool toPeer;
        std::string input;
        std::string expected;
    };
    // Outgoing text loses its terminator and each CRLF becomes LF, while a lone CR, as at the end
    // of "a\r\nb\r", stays. Incoming text gains a terminator, and a CRLF already there is not
    // doubled: "a\nb\r\nc" grows from 6 bytes to 8 with one CR and one NUL. The explicit lengths 5
    // and 8 keep that NUL in the std::string.
    const Case cases[] = {
        {13, "public.utf8-plain-text", true, units(std::u16string(u"a\r\nb") + u'\0'), "a\nb"},
        {13, "public.utf16-plain-text", true, units(std::u16string(u"a\r\nb\r") + u'\0'), units(u"a\nb\r")},
        {1, "public.plain-text", true, std::string("x\r\ny\0", 5), "x\ny"},
        {13, "public.utf8-plain-text", false, "a\nb\r\nc", units(std::u16string(u"a\r\nb\r\nc") + u'\0')},
        {13, "public.utf16-plain-text", false, units(u"a\nb"), units(std::u16string(u"a\r\nb") + u'\0')},
        {1, "public.plain-text", false, "a\nb\r\nc", std::string("a\r\nb\r\nc\0", 8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.toPeer ? " to peer" : " from peer"));
        // Outgoing data goes under the id the peer was given; incoming under the peer's name.
        uint32_t id = 0;
        if (c.toPeer) {
            id = offered.at(c.name);
        } else {
            // Two of the peer's names stand for local format 13, so a row left from an earlier
            // case could answer the lookup in place of this one.
            converter.clearRemoteFormats();
            converter.addRemoteFormat(77, c.name);
            id = converter.getRemoteFormatId(c.local);
        }
        // The "<failed>" text tells a refused conversion from one that gives an empty string.
        EXPECT_EQ(c.expected, converter.convertData(c.local, id, c.input, c.toPeer).value_or("<failed>"));
    }
}

TEST_F(ConverterTest, CfHtmlIsBuiltWithItsOffsetsAndExtracted) {
    struct Case {
        std::string html;
        size_t startFragment, endFragment, endHtml;
    };
    // For "12345678" the fragment runs from 137 to 137 + 8 = 145, with 32 bytes after it. Input
    // that already has a <body> gets 12 bytes fewer in front and 14 fewer behind, the lengths of
    // "<html><body>" and "</body></html>".
    for (const Case &c : {Case{"12345678", 137, 145, 177}, Case{"<body>0123456789ab12", 125, 145, 163}}) {
        SCOPED_TRACE(c.html);
        const std::string block = ClipboardConverter::buildCfHtml(c.html);
        EXPECT_EQ(c.endHtml, block.size());
        // The numbers are zero-padded to ten digits, so the header is 105 bytes whatever they are.
        // "Version:0.9\r\n" (13) plus "StartHTML:" (10) puts the first at 23; ten digits, a line
        // end and "EndHTML:" put the next at 43.
        EXPECT_EQ("0000000105", block.substr(23, 10));
        EXPECT_EQ(c.endHtml, std::stoul(block.substr(43, 10)));
        EXPECT_EQ(c.startFragment, std::stoul(block.substr(69, 10)));
        EXPECT_EQ(c.endFragment, std::stoul(block.substr(93, 10)));
        EXPECT_EQ(c.html, block.substr(c.startFragment, c.endFragment - c.startFragment));
        // Extraction hands the HTML part back with LF line ends.
        EXPECT_EQ(block.substr(105), ClipboardConverter::extractCfHtml(block));
    }
    // A UTF-16 document with a byte-order mark becomes UTF-8.
    const std::string bom = std::string("\xFF\xFE", 2) + units(u"<i>\u00e9</i>");
    // The search is for the UTF-8 form of U+00E9, C3 A9; UTF-16 bytes copied through would not
    // match.
    EXPECT_NE(std::string::npos, ClipboardConverter::buildCfHtml(bom).find("<i>\xC3\xA9</i>"));

    struct Bad {
        const char *name;
        std::string data;
        std::string expected;
    };
    // An empty expected value means the input comes back unchanged. The first two rows contain an
    // <html> tag, yet bad offsets do not lead to a search for it. That search is for data without
    // markers: it ignores case, drops what precedes the tag and turns CRLF into LF.
    const Bad bad[] = {
        {"start after end", "Version:0.9\r\nStartHTML:0000000090\r\nEndHTML:0000000080\r\n<html>x</html>", ""},
        {"end past the data", "StartHTML:1\r\nEndHTML:999\r\n<html>x</html>", ""},
        {"negative start", "StartHTML:-1\r\nEndHTML:5\r\n<html>", ""},
        {"no markers, no tag", "plain text", ""},
        {"no markers, a tag", "junk<HTML>\r\n<p>x</p>", "<HTML>\n<p>x</p>"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.expected.empty() ? b.data : b.expected, ClipboardConverter::extractCfHtml(b.data));
    }
}

TEST_F(ConverterTest, DibBecomesTiffWithAlphaAndBack) {
    // 3 x 2, 24 bits, bottom-up: rows of 9 bytes padded to 12.
    std::string dib = dibHeader(3, 2, 24);
    const std::string bottom = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0", 12);
    const std::string top = std::string("\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0", 12);
    dib += bottom + top;
    const auto tiff = ClipboardConverter::synthesizeTiffFromDib(dib);
    ASSERT_TRUE(tiff);
    // "II" marks a little-endian TIFF, the byte order the directory patching in the next test
    // relies on.
    ASSERT_EQ("II", tiff->substr(0, 2));

    const auto back = ClipboardConverter::synthesizeDibFromTiff(*tiff);
    ASSERT_TRUE(back);
    // The result has 32-bit pixels, so a row is 3 * 4 = 12 bytes and needs no padding.
    ASSERT_EQ(40u + 2 * 12, back->size());
    EXPECT_EQ(32, get<uint16_t>(*back, 14));
    EXPECT_EQ(2, get<int32_t>(*back, 8));
    // Bottom-up again: the first DIB row is the bottom row, each pixel B G R A with alpha 255.
    EXPECT_EQ(std::string("\x01\x02\x03\xFF\x04\x05\x06\xFF\x07\x08\x09\xFF", 12), back->substr(40, 12));
    EXPECT_EQ(std::string("\x11\x12\x13\xFF\x14\x15\x16\xFF\x17\x18\x19\xFF", 12), back->substr(52, 12));

    // With bit fields and a 40-byte header the pixels start at 52.
    std::string fields = dibHeader(1, 1, 32, 3) + std::string(12, '\x55') + std::string("\x0A\x0B\x0C\x0D", 4);
    // The 12 filler bytes sit where the colour masks go. Pixels read from 40 would come out as
    // 0x55, and the source alpha 0x0D must survive instead of becoming 255.
    const auto fieldsTiff = ClipboardConverter::synthesizeTiffFromDib(fields);
    ASSERT_TRUE(fieldsTiff);
    const auto fieldsBack = ClipboardConverter::synthesizeDibFromTiff(*fieldsTiff);
    ASSERT_TRUE(fieldsBack);
    EXPECT_EQ(std::string("\x0A\x0B\x0C\x0D", 4), fieldsBack->substr(40, 4));
}

TEST_F(ConverterTest, BrokenImagesAreRefused) {
    // A TIFF whose header claims 100000 x 100000 pixels.
    std::string huge;
    {
        // Starting from a TIFF the converter wrote itself leaves the claimed size as the only
        // thing wrong with it.
        const auto small = ClipboardConverter::synthesizeTiffFromDib(dibHeader(1, 1, 32) + std::string(4, '\x01'));
        ASSERT_TRUE(small);
        huge = *small;
        // Patch the width and length tags (type LONG or SHORT) in the first directory.
        const uint32_t ifd = get<uint32_t>(huge, 4);
        // A directory is a 16-bit entry count followed by 12-byte entries: tag at 0, type at 2,
        // value count at 4, value at 8.
        const uint16_t count = get<uint16_t>(huge, ifd);
        for (uint16_t i = 0; i < count; ++i) {
            const size_t entry = ifd + 2 + i * 12;
            const uint16_t tag = get<uint16_t>(huge, entry);
            if (tag == TIFFTAG_IMAGEWIDTH || tag == TIFFTAG_IMAGELENGTH) {
                // 100000 does not fit a 16-bit SHORT, so the type is widened too. A single LONG
                // still fits in the entry's own value field.
                put<uint16_t>(huge, entry + 2, 4); // LONG
                put<uint32_t>(huge, entry + 8, 100000);
            }
        }
    }
    struct Case {
        const char *name;
        std::string data;
        bool dib;
        const char *line;
    };
    // Each row fails at a different check. The 16-bit image has all its data, two rows of 4 bytes,
    // so only its depth is refused. The truncated one needs 2 * 12 = 24 bytes and has 20. The huge
    // TIFF opens normally and fails when its pixels are read.
    const Case cases[] = {
        {"short header", std::string(20, '\0'), true, "DIB data too small: 20"},
        {"16-bit", dibHeader(2, 2, 16) + std::string(8, '\0'), true, "Unsupported DIB format: 2x2@16"},
        {"truncated rows", dibHeader(3, 2, 24) + std::string(20, '\0'), true, "DIB bits offset out of range"},
        {"not a TIFF", "not a tiff at all", false, "Failed to open TIFF for reading"},
        {"huge TIFF", huge, false, "Failed to read TIFF image data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = c.dib ? ClipboardConverter::synthesizeTiffFromDib(c.data)
                               : ClipboardConverter::synthesizeDibFromTiff(c.data);
        EXPECT_FALSE(out);
        // The expected lines all differ, so a message logged by an earlier case cannot satisfy a
        // later one.
        EXPECT_TRUE(log.has("error", c.line)) << c.line;
    }
}
