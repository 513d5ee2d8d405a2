#pragma once

// Text helpers of the business utilities: UTF-8 <-> UTF-16 conversion, Base64
// of binary data, and small formatting helpers. Narrow strings hold UTF-8 or raw
// bytes, wide strings UTF-16. Nothing here throws: failures are logged (module
// "Global") and give an empty result.

#include <cstdint>
#include <string>

// UTF-16 -> UTF-8 over the whole length (embedded NULs kept).
std::string tostring(const std::u16string &text);
// UTF-8 -> UTF-16 over the whole length (embedded NULs kept).
std::u16string towstring(const std::string &text);
// The same conversions, stopping at the first NUL.
std::u16string stringToWstring(const std::string &text);
std::string wstringToString(const std::u16string &text);
// UTF-16 -> the system ANSI code page, over the whole length.
std::string wstringToAnsi(const std::u16string &text);

// Standard alphabet with "=" padding; CR, LF, space and tab are skipped. Any
// other character outside the alphabet, a length that is not whole groups of
// four, or padding before the end gives an empty result and an error line.
std::string decodeBase64ToBinary(const std::string &base64);
// Standard alphabet with "=" padding and, unless singleLine, a CR LF after
// every 72 characters made of complete groups of three bytes (so after the last
// line too when the input is a multiple of 54 bytes, never after a padded group).
std::string encodeBinaryToBase64(const std::string &bytes, bool singleLine);

// Bytes outside 0x20-0x7E become "?"; leading and trailing spaces are removed.
std::string toPrintableString(const std::string &bytes);
// The text before the third ".", or the whole text.
std::string getShortVersionString(const std::string &version);
// Local time as "%Y%m%d%H%M%S" plus three digits of milliseconds (17 characters).
std::u16string getCurrentTimeString();
// 1 "Windows", 2 "Android", 3 "iOS", 4 "MacOS", 5 "AndroidTV", else "unknown".
std::string getPlatformName(int platform);
// Formats a wide printf format with one UTF-16 string argument for its %s.
std::u16string formatWideString(const std::u16string &format, const char16_t *argument);

namespace utils_detail {
// getCurrentTimeString for a given time in 100-nanosecond ticks since 1970-01-01 UTC.
std::u16string formatTimeStamp(int64_t ticksSince1970);
} // namespace utils_detail
