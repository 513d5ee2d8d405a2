#include "platform/clipboard/x11/x11_format_map.h"

#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "platform/clipboard/desktop_clipboard.h"
#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/local_names.h"
#include "platform/shell_formats.h"
#include "platform/text.h"

namespace platform::x11 {

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr size_t kBmpFileHeader = 14;

uint32_t le32(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void putLe32(std::string &bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}

std::string cutAtZero(const std::string &bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

bool isUtf8Target(const std::string &target) {
    return target != "STRING";
}

// STRING is Latin-1 by its definition; what Latin-1 cannot hold becomes '?'.
std::string utf8ToLatin1(const std::string &utf8) {
    std::string out;
    for (char16_t unit : utf8ToUtf16(utf8)) {
        out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return out;
}

std::string latin1ToUtf8(std::string_view latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        utf::appendUtf8(out, c);
    }
    return out;
}

// Some programs write text/html as UTF-16 with a byte-order mark.
std::string htmlAsUtf8(const std::string &html) {
    if (html.size() >= 2 && static_cast<unsigned char>(html[0]) == 0xFF &&
        static_cast<unsigned char>(html[1]) == 0xFE) {
        return utf16ToUtf8(fromUtf16Bytes(std::string_view(html).substr(2)));
    }
    if (html.size() >= 3 && html.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        return html.substr(3);
    }
    return html;
}

std::optional<std::string> unicodeToTarget(const std::string &bytes, const std::string &target) {
    std::string utf8 = utf16BytesToUtf8(bytes);
    if (!isUtf8Target(target)) {
        return utf8ToLatin1(utf8);
    }
    return utf8;
}

std::optional<std::string> ansiToTarget(const std::string &bytes, const std::string &target) {
    const std::string utf8 = cutAtZero(bytes);
    return isUtf8Target(target) ? utf8 : utf8ToLatin1(utf8);
}

// Another program's text as large as a selection holds is read once and
// becomes its UTF-16 form without a copy in between. Latin-1 has its zero
// where its UTF-8 has it, so it is cut before it is converted.
std::optional<std::string> targetToUnicode(const std::string &bytes, const std::string &target) {
    const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\0'));
    if (isUtf8Target(target)) {
        return utf8ToUtf16Bytes(text, true);
    }
    return utf8ToUtf16Bytes(latin1ToUtf8(text), true);
}

std::optional<std::string> targetToAnsi(const std::string &bytes, const std::string &target) {
    const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\0'));
    std::string ansi;
    if (isUtf8Target(target)) {
        ansi.reserve(text.size() + 1);
        ansi.assign(text);
    } else {
        ansi = latin1ToUtf8(text);
    }
    ansi.push_back('\0');
    return ansi;
}

std::optional<std::string> pngOfDib(const std::string &bytes, const std::string &) {
    return dibToPng(bytes);
}

std::optional<std::string> dibOfImage(const std::string &bytes, const std::string &) {
    return imageFileToDib(bytes);
}

std::optional<std::string> htmlOfCfHtml(const std::string &bytes, const std::string &) {
    return cfHtmlToHtml(bytes);
}

std::optional<std::string> cfHtmlOfHtml(const std::string &bytes, const std::string &) {
    return htmlToCfHtml(htmlAsUtf8(bytes));
}

// RTF is the same bytes on both desktops; the host's block carries a terminator.
std::optional<std::string> rtfOut(const std::string &bytes, const std::string &) {
    return cutAtZero(bytes);
}

std::optional<std::string> rtfIn(const std::string &bytes, const std::string &) {
    return cutAtZero(bytes) + '\0';
}

// A file list: the host's CF_HDROP <-> the desktop's two forms of local files.
std::optional<std::string> fileListOfDropFiles(const std::string &bytes, const std::string &target) {
    const auto paths = decodeDropFiles(bytes);
    if (!paths) {
        return std::nullopt;
    }
    // The host's paths carry a local name's bytes that are not UTF-8 as their
    // own code units; as text they would name another file.
    std::vector<std::filesystem::path> local;
    for (const std::u16string &path : *paths) {
        local.push_back(localPath(path));
    }
    return target == kGnomeCopiedFilesTarget ? gnomeCopiedFilesFromPaths(local) : uriListFromPaths(local);
}
std::optional<std::string> dropFilesOfFileList(const std::string &bytes, const std::string &target) {
    return dropFilesFromFileList(target, bytes, nullptr);
}

const std::vector<std::string> kTextTargets{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
const std::vector<std::string> kTextReadOrder{"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING",
                                              "TEXT"};

} // namespace

const std::vector<FormatMapping> &formatMappings() {
    // Files ("FileGroupDescriptorW" / CF_HDROP <-> text/uri-list) join this table
    // as rows of their own; nothing else registers a conversion.
    // Never destroyed: the clipboard's threads answer pastes from it until
    // they are stopped at exit, which may come after the statics built after
    // this one are gone.
    static const std::vector<FormatMapping> &table = *new std::vector<FormatMapping>{
        {kCfUnicodeText, nullptr, kTextTargets, kTextReadOrder, unicodeToTarget, targetToUnicode},
        {kCfText, nullptr, kTextTargets, {}, ansiToTarget, targetToAnsi},
        {0, "HTML Format", {"text/html"}, {"text/html"}, htmlOfCfHtml, cfHtmlOfHtml},
        {kCfDib, nullptr, {"image/png"}, {"image/png", "image/bmp"}, pngOfDib, dibOfImage},
        {kCfDibV5, nullptr, {"image/png"}, {}, pngOfDib, dibOfImage},
        {0, "Rich Text Format", {"text/rtf"}, {"text/rtf"}, rtfOut, rtfIn},
        {kCfHdrop,
         nullptr,
         {kUriListTarget, kGnomeCopiedFilesTarget},
         {kUriListTarget, kGnomeCopiedFilesTarget},
         fileListOfDropFiles,
         dropFilesOfFileList},
    };
    return table;
}

uint32_t formatIdOf(const FormatMapping &row, DesktopClipboard &desktop) {
    return row.name ? desktop.registerFormat(row.name) : row.format;
}

std::string htmlToCfHtml(const std::string &html) {
    // Offsets are written with ten digits, so the header's length is known
    // before they are.
    static const char kHeader[] = "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\n"
                                  "StartFragment:%010zu\r\nEndFragment:%010zu\r\n";
    const size_t headerSize = std::snprintf(nullptr, 0, kHeader, size_t{0}, size_t{0}, size_t{0}, size_t{0});
    const std::string before = "<html><body>\r\n<!--StartFragment-->";
    const std::string after = "<!--EndFragment-->\r\n</body></html>";
    const size_t startHtml = headerSize;
    const size_t startFragment = startHtml + before.size();
    const size_t endFragment = startFragment + html.size();
    const size_t endHtml = endFragment + after.size();
    std::string header(headerSize + 1, '\0');
    std::snprintf(header.data(), header.size(), kHeader, startHtml, endHtml, startFragment, endFragment);
    header.resize(headerSize);
    return header + before + html + after;
}

std::optional<std::string> cfHtmlToHtml(const std::string &cfHtml) {
    const std::string text = cutAtZero(cfHtml);
    auto offset = [&text](const char *key) -> std::optional<size_t> {
        const std::string marker = std::string(key) + ":";
        const size_t at = text.find(marker);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        size_t value = 0;
        size_t i = at + marker.size();
        size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 12; ++i, ++digits) {
            value = value * 10 + static_cast<size_t>(text[i] - '0');
        }
        if (digits == 0 || value > text.size()) {
            return std::nullopt;
        }
        return value;
    };
    const auto start = offset("StartHTML");
    const auto end = offset("EndHTML");
    if (start && end && *start < *end) {
        return text.substr(*start, *end - *start);
    }
    // Writers that give no document offsets (StartHTML:-1) still mark the fragment.
    const auto startFragment = offset("StartFragment");
    const auto endFragment = offset("EndFragment");
    if (startFragment && endFragment && *startFragment <= *endFragment) {
        return text.substr(*startFragment, *endFragment - *startFragment);
    }
    return std::nullopt;
}

// Decodes an image whose header claims at most kMaxSelectionBytes of 32-bit
// pixels and no side beyond kMaxImageSide; a few bytes can claim gigabytes, so
// the claim is read before any pixel memory is taken.
std::optional<QImage> readCappedImage(const std::string &file, const char *kind) {
    QByteArray bytes = QByteArray::fromRawData(file.data(), static_cast<int>(file.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, kind);
    // A bitmap stored top-down claims a negative height; no claim at all is
    // an empty size.
    const QSize claimed = reader.size();
    const uint64_t width = static_cast<uint64_t>(std::abs(static_cast<int64_t>(claimed.width())));
    const uint64_t height = static_cast<uint64_t>(std::abs(static_cast<int64_t>(claimed.height())));
    if (claimed == QSize() || width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height * 4 > kMaxSelectionBytes) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    return image;
}

std::optional<std::string> dibToPng(const std::string &dib) {
    if (dib.size() < 40) {
        return std::nullopt;
    }
    const uint32_t headerSize = le32(dib, 0);
    const uint16_t bits = static_cast<uint16_t>(le32(dib, 14) & 0xFFFF);
    const uint32_t compression = le32(dib, 16);
    uint32_t colours = le32(dib, 32);
    if (headerSize < 40 || headerSize > dib.size() || bits == 0 || bits > 32) {
        return std::nullopt;
    }
    if (colours == 0 && bits <= 8) {
        colours = 1u << bits;
    }
    if (colours > 256) {
        return std::nullopt;
    }
    const size_t masks = (compression == kBiBitfields && headerSize == 40) ? 12 : 0;
    const size_t pixels = kBmpFileHeader + headerSize + masks + size_t{colours} * 4;
    // The file header the packed bitmap lacks; the image reader checks the rest.
    std::string file(kBmpFileHeader, '\0');
    file[0] = 'B';
    file[1] = 'M';
    putLe32(file, 2, static_cast<uint32_t>(kBmpFileHeader + dib.size()));
    putLe32(file, 10, static_cast<uint32_t>(pixels));
    file += dib;
    const std::optional<QImage> image = readCappedImage(file, "BMP");
    if (!image) {
        return std::nullopt;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image->save(&buffer, "PNG")) {
        return std::nullopt;
    }
    return png.toStdString();
}

std::optional<std::string> imageFileToDib(const std::string &file) {
    const char *kind = nullptr;
    if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        kind = "PNG";
    } else if (file.compare(0, 2, "BM") == 0) {
        kind = "BMP";
    } else {
        return std::nullopt;
    }
    const std::optional<QImage> read = readCappedImage(file, kind);
    if (!read) {
        return std::nullopt;
    }
    const QImage image = read->convertToFormat(QImage::Format_ARGB32);
    const uint64_t rowBytes = static_cast<uint64_t>(image.width()) * 4;
    // A 32-bit bottom-up bitmap: ARGB32 rows are B, G, R, A in memory here.
    std::string dib(40, '\0');
    putLe32(dib, 0, 40);
    putLe32(dib, 4, static_cast<uint32_t>(image.width()));
    putLe32(dib, 8, static_cast<uint32_t>(image.height()));
    putLe32(dib, 12, 1u | (32u << 16));
    putLe32(dib, 16, kBiRgb);
    putLe32(dib, 20, static_cast<uint32_t>(rowBytes * static_cast<uint64_t>(image.height())));
    dib.reserve(dib.size() + rowBytes * image.height());
    for (int y = image.height() - 1; y >= 0; --y) {
        dib.append(reinterpret_cast<const char *>(image.constScanLine(y)), rowBytes);
    }
    return dib;
}

} // namespace platform::x11
