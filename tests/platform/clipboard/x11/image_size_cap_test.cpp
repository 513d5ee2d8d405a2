// Images from another program or from the peer claim their size in a header of
// a few bytes: a claim beyond the selection cap is refused before any pixel
// memory is taken, so a tiny file cannot make this program allocate gigabytes.
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/clipboard/desktop_clipboard.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "support/allocation_peak.h"

namespace {

using platform::x11::FormatMapping;
using platform::x11::formatMappings;

const FormatMapping &dibRow() {
    for (const FormatMapping &row : formatMappings()) {
        if (row.format == platform::kCfDib && !row.name) {
            return row;
        }
    }
    throw std::runtime_error("no CF_DIB row");
}

void putBe32(std::string &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void putLe32(std::string &out, size_t at, uint32_t value) {
    std::memcpy(&out[at], &value, 4);
}

void chunk(std::string &png, const char *type, const std::string &data) {
    putBe32(png, static_cast<uint32_t>(data.size()));
    const std::string typed = type + data;
    png += typed;
    putBe32(png, static_cast<uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A well-formed PNG header claiming width x height RGBA pixels, followed by
// the start of a compressed image that ends far too early.
std::string claimingPng(uint32_t width, uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    putBe32(header, width);
    putBe32(header, height);
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, no filter, not interlaced
    chunk(png, "IHDR", header);
    const std::string rows(16, '\0');
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef *>(&packed[0]), &packedSize, reinterpret_cast<const Bytef *>(rows.data()),
             static_cast<uLong>(rows.size()));
    packed.resize(packedSize);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

// A packed bitmap of 45 bytes: its 40-byte header claims width x height
// pixels of the given depth; five bytes of pixels follow.
std::string claimingDib(int32_t width, int32_t height, uint16_t bits) {
    std::string dib(40, '\0');
    putLe32(dib, 0, 40);
    putLe32(dib, 4, static_cast<uint32_t>(width));
    putLe32(dib, 8, static_cast<uint32_t>(height));
    putLe32(dib, 12, 1u | (static_cast<uint32_t>(bits) << 16));
    dib += std::string(5, '\x7F');
    return dib;
}

// A decoder that believed the claims would take 1 GB and more; a few MB
// covers the reading itself.
constexpr size_t kFewMegabytes = 8u << 20;

TEST(ImageSizeCap, TinyImagesClaimingHugeSizesAreRefusedBeforeTheirPixelsAreAllocated) {
    const std::string png = claimingPng(20000, 20000);
    ASSERT_LT(png.size(), 120u);
    const std::string dib = claimingDib(16384, 16384, 32);
    ASSERT_EQ(dib.size(), 45u);
    const struct {
        const char *what;
        std::function<std::optional<std::string>()> convert;
    } cases[] = {
        {"a 20000 x 20000 PNG offered as image/png", [&] { return dibRow().fromTarget(png, "image/png"); }},
        {"a 45-byte DIB from the peer asked for as image/png", [&] { return dibRow().toTarget(dib, "image/png"); }},
        {"the same DIB upside down", [&] { return dibRow().toTarget(claimingDib(16384, -16384, 32), "image/png"); }},
        {"a DIB one row above the cap", [&] { return dibRow().toTarget(claimingDib(4096, 4097, 32), "image/png"); }},
        {"a 1-bit DIB whose pixels would become 32-bit",
         [&] { return dibRow().toTarget(claimingDib(40000, 40000, 1), "image/png"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quillon::test::AllocationPeak peak;
        EXPECT_FALSE(c.convert());
        if (quillon::test::AllocationPeak::available()) {
            EXPECT_LT(peak.bytes(), kFewMegabytes);
        }
    }
}

// Bitmaps within the cap still convert, in either row order.
TEST(ImageSizeCap, ImagesWithinTheCapStillConvert) {
    for (const int height : {2, -2}) {
        SCOPED_TRACE(height);
        std::string dib = claimingDib(2, height, 32);
        dib.resize(40 + 2 * 2 * 4, '\x40');
        const auto png = dibRow().toTarget(dib, "image/png");
        ASSERT_TRUE(png);
        const QImage image = QImage::fromData(QByteArray::fromStdString(*png), "PNG");
        EXPECT_EQ(image.size(), QSize(2, 2));
    }
}

// A BMP file of two colours, one bit a pixel: a wide image in few bytes.
std::string twoColourBmp(int32_t width, int32_t height) {
    const uint32_t rowBytes = (static_cast<uint32_t>(width) + 31) / 32 * 4;
    const uint32_t pixels = 14 + 40 + 8;
    std::string file(pixels, '\0');
    file[0] = 'B';
    file[1] = 'M';
    putLe32(file, 2, pixels + rowBytes * static_cast<uint32_t>(height));
    putLe32(file, 10, pixels);
    putLe32(file, 14, 40);
    putLe32(file, 18, static_cast<uint32_t>(width));
    putLe32(file, 22, static_cast<uint32_t>(height));
    putLe32(file, 26, 1u | (1u << 16));
    putLe32(file, 34, rowBytes * static_cast<uint32_t>(height));
    putLe32(file, 46, 2);
    putLe32(file, 58, 0x00FFFFFF); // the second colour white; the first stays black
    file += std::string(rowBytes * static_cast<size_t>(height), '\x55');
    return file;
}

// An image crosses as a bitmap one way and as a PNG the other: one wider than
// a PNG can hold is refused where it comes in, not taken as a bitmap that can
// never be given out again. Found by an independent check with another
// program's 2097154 x 2 BMP.
TEST(ImageSizeCap, ImagesWiderOrTallerThanAPngCanHoldAreRefusedEitherWay) {
    const uint32_t side = platform::x11::kMaxImageSide;
    EXPECT_FALSE(dibRow().fromTarget(twoColourBmp(2097154, 2), "image/bmp"));
    EXPECT_FALSE(dibRow().fromTarget(twoColourBmp(static_cast<int32_t>(side) + 1, 1), "image/bmp"));
    EXPECT_FALSE(dibRow().fromTarget(twoColourBmp(1, static_cast<int32_t>(side) + 1), "image/bmp"));
    EXPECT_FALSE(dibRow().toTarget(claimingDib(static_cast<int32_t>(side) + 1, 1, 1), "image/png"));

    // At the limit the image goes both ways.
    const auto dib = dibRow().fromTarget(twoColourBmp(static_cast<int32_t>(side), 2), "image/bmp");
    ASSERT_TRUE(dib);
    const auto png = dibRow().toTarget(*dib, "image/png");
    ASSERT_TRUE(png);
    EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(*png), "PNG").size(), QSize(static_cast<int>(side), 2));
}

} // namespace
