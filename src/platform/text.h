#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 <-> UTF-16 for the layer and everything above it. Ill-formed UTF-8
// becomes one U+FFFD per maximal ill-formed subpart, a lone surrogate becomes
// U+FFFD; a leading U+FEFF or U+FFFE is text like any other (no byte-order mark
// is read, skipped or written).
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Text as the host keeps it in registry values and clipboard formats: UTF-16
// code units as little-endian bytes, with a terminating zero unit when asked;
// and back, an odd last byte dropped (zero units are kept).
std::string utf16Bytes(std::u16string_view text, bool terminate);
std::u16string fromUtf16Bytes(std::string_view bytes);
// Those bytes as UTF-8 up to the first zero unit (the text a terminated
// clipboard block holds), without an intermediate UTF-16 string: the same text
// as utf16ToUtf8 of fromUtf16Bytes cut at its first zero.
std::string utf16BytesToUtf8(std::string_view bytes);
// UTF-8 straight to those bytes, sized once: the same bytes as utf16Bytes of
// utf8ToUtf16, without the intermediate UTF-16 string (a 32 MiB text becomes
// its 64 MiB form and nothing more).
std::string utf8ToUtf16Bytes(std::string_view text, bool terminate);

// The pieces of those conversions, for the code-page conversions above the layer.
namespace utf {
inline constexpr char32_t kReplacement = 0xFFFD;
inline bool isHighSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool isLowSurrogate(uint32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
// Decodes one well-formed UTF-8 sequence. On failure returns -1 with `used` the
// length of the maximal ill-formed subpart (at least 1) and `cut` set when the
// input ended inside a sequence that was well-formed so far.
int32_t decodeUtf8(const unsigned char *p, size_t n, size_t &used, bool &cut);
void appendUtf8(std::string &out, uint32_t cp);
void appendUtf16(std::u16string &out, uint32_t cp);
} // namespace utf

// ASCII-only case folding, the rule the simulated host uses for registry and
// INI names: "A".."Z" fold, every other code unit compares as it is.
bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
std::u16string toLowerAscii(std::u16string_view text);
std::string toLowerAscii(std::string_view text);

} // namespace platform
