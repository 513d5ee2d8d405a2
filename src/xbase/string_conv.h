#pragma once

// Text conversion of the base library: Windows code pages to and from UTF-16,
// the three Unicode encoding forms, and encoding sniffers. Wide text is UTF-16 in
// std::u16string. Nothing here logs or throws for bad input.

#include <cstddef>
#include <cstdint>
#include <string>

namespace xbase {

// Code pages are Windows code page identifiers. 0 (the ANSI code page) and 65001
// are UTF-8 here; others (936, 950, 1252, 54936 ...) go through the C library's
// converters. Invalid input becomes U+FFFD (to UTF-16) or "?" (to a code page);
// lone surrogates become U+FFFD in UTF-8.
inline constexpr unsigned int kCodePageAnsi = 0;
inline constexpr unsigned int kCodePageUtf8 = 65001;

std::u16string toWideString(const std::string &text, unsigned int codePage);
// Always true; an unsupported code page gives an empty output.
bool toWide(const std::string &text, std::u16string &out, unsigned int codePage);
// False when the conversion fails (unsupported code page, null text).
bool toWide(const char *text, std::u16string &out, unsigned int codePage);

std::string toNarrowString(const std::u16string &text, unsigned int codePage);
bool toNarrow(const std::u16string &text, std::string &out, unsigned int codePage);
bool toNarrow(const char16_t *text, std::string &out, unsigned int codePage);

// Unicode forms, lenient: unpaired UTF-16 surrogates pass through as code points;
// UTF-32 surrogates and values above U+10FFFF become U+FFFD in UTF-16; a UTF-32
// value above U+10FFFF empties a UTF-8 result; any ill-formed or cut UTF-8 input,
// and UTF-16 input ending in a high surrogate, give an empty result.
std::u32string utf16ToUtf32(const char16_t *text, size_t length);
std::u32string utf16ToUtf32(const std::u16string &text);
std::string utf16ToUtf8(const char16_t *text, size_t length);
std::string utf16ToUtf8(const std::u16string &text);
std::u16string utf32ToUtf16(const char32_t *text, size_t length);
std::u16string utf32ToUtf16(const std::u32string &text);
std::string utf32ToUtf8(const char32_t *text, size_t length);
std::string utf32ToUtf8(const std::u32string &text);
std::u16string utf8ToUtf16(const char *text, size_t length);
std::u16string utf8ToUtf16(const std::string &text);
std::u32string utf8ToUtf32(const char *text, size_t length);
std::u32string utf8ToUtf32(const std::string &text);

// True when every byte belongs to a sequence of the encoding.
bool isUtf8(const unsigned char *data, uint32_t length);
bool isGbk(const unsigned char *data, uint32_t length);
bool isGb2312(const unsigned char *data, uint32_t length);
bool isBig5(const unsigned char *data, uint32_t length);

} // namespace xbase
