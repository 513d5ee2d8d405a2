#pragma once

// printf-style formatting into growing strings. Texts of up to 33,554,431 code
// units are produced; a longer text, or a formatting error, appends nothing.
//
// The wide forms take UTF-16 format strings with the Windows wide-printf
// meanings: %s and %ls are UTF-16 strings (const char16_t *), %hs and %S are
// narrow UTF-8 strings (const char *), %c is a UTF-16 unit, %hc a narrow char.
// Width and precision of strings count UTF-16 units. %n is refused.

#include <cstdarg>
#include <string>

namespace xbase {

inline constexpr size_t kMaxFormattedUnits = 33554432; // including the terminator

void appendFormat(std::string *target, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendFormatV(std::string *target, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
std::string formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string &formatTo(std::string &target, const char *format, ...) __attribute__((format(printf, 2, 3)));
void formatToV(std::string &target, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

void appendFormatW(std::u16string *target, const char16_t *format, ...);
void appendFormatVW(std::u16string *target, const char16_t *format, va_list args);
std::u16string formatWString(const char16_t *format, ...);
std::u16string &formatToW(std::u16string &target, const char16_t *format, ...);
void formatToVW(std::u16string &target, const char16_t *format, va_list args);

namespace detail {
// The appending forms with the limit (terminator included) as a parameter, so
// that tests reach it with texts of a few KiB. The limit is 1 Ki units times a
// power of two, like the doubling buffer that meets it.
void appendFormatV(std::string *target, size_t maxUnits, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void appendFormatVW(std::u16string *target, size_t maxUnits, const char16_t *format, va_list args);
} // namespace detail

} // namespace xbase
