/*
 * Converts local names between bytes and UTF-16 so that bytes which are not UTF-8 survive the
 * round trip. localPathToUtf16() escapes such bytes as lone low surrogates and localPathBytes()
 * turns them back; localPath() and localPathText() both build on the latter. localNamePrefix()
 * uses the same decoder, so its cuts fall between the characters localPathToUtf16() would see.
 */
#include "platform/local_names.h"

#include "platform/text.h"

namespace platform {

namespace {

constexpr char16_t kByteBase = 0xDC00;

// ASCII bytes are never escaped, so only 0xDC80 to 0xDCFF stand for bytes; other lone low
// surrogates do not.
bool isByteUnit(char16_t unit) {
    return unit >= kByteBase + 0x80 && unit <= kByteBase + 0xFF;
}

} // namespace

std::u16string localPathToUtf16(std::string_view bytes) {
    using namespace utf;
    std::u16string out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        if (p[i] < 0x80) {
            out.push_back(p[i++]);
            continue;
        }
        size_t used = 1;
        bool cut = false;
        const int32_t cp = decodeUtf8(p + i, bytes.size() - i, used, cut);
        if (cp >= 0) {
            appendUtf16(out, static_cast<uint32_t>(cp));
            i += used;
        } else {
            // One unit per byte, so a byte that starts a sequence cut short
            // keeps the byte after it readable.
            out.push_back(static_cast<char16_t>(kByteBase + p[i++]));
        }
    }
    return out;
}

std::string localPathBytes(std::u16string_view path) {
    using namespace utf;
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const char16_t unit = path[i];
        // Pairs must be tested first, because their low half can fall in the byte range: D83D DC80
        // is U+1F480 (0x10000 + 0xF400 + 0x80), not a stray byte 0x80.
        if (isHighSurrogate(unit) && i + 1 < path.size() && isLowSurrogate(path[i + 1])) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (path[i + 1] - 0xDC00u));
            ++i;
        } else if (isByteUnit(unit)) {
            out.push_back(static_cast<char>(unit - kByteBase));
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::filesystem::path localPath(std::u16string_view path) {
    return std::filesystem::path(localPathBytes(path));
}

std::u16string localPathText(std::u16string_view path) {
    return utf8ToUtf16(localPathBytes(path));
}

std::string_view localNamePrefix(std::string_view name, size_t maxBytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    size_t end = 0;
    while (end < name.size()) {
        size_t used = 1;
        if (p[end] >= 0x80) {
            bool cut = false;
            if (utf::decodeUtf8(p + end, name.size() - end, used, cut) < 0) {
                used = 1; // as localPathToUtf16 reads it: one byte, one character
            }
        }
        // With maxBytes 4, "abc" followed by a two-byte character stops at 3, since 3 + 2 exceeds
        // 4. The result is a view into the caller's bytes.
        if (end + used > maxBytes) {
            break;
        }
        end += used;
    }
    return name.substr(0, end);
}

} // namespace platform
