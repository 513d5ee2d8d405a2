/*
 * Converts text between UTF-8 and UTF-16 and shapes short strings such as time stamps and version
 * numbers. The two main converters first check that the input is well formed: ill-formed text goes
 * to the replacing conversion, the rest to POCO, and an exception or empty result there falls back
 * to the simpler converters, which stop at the first NUL. Failures are logged and give an empty
 * string.
 */
#include "biz_common/utils/text_utils.h"

#include <chrono>
#include <ctime>
#include <exception>

#include <Poco/UnicodeConverter.h>

#include "base/log/log.h"
#include "xbase/string_conv.h"
#include "xbase/string_format.h"

namespace {

// POCO's UTF-16 unit is a 16-bit integer type of its own; the layout is the same.
const Poco::UTF16Char *asPoco(const char16_t *text) {
    return reinterpret_cast<const Poco::UTF16Char *>(text);
}

std::string upToNul(const std::string &text) {
    // Building from c_str() stops at the first NUL, so "ab\0cd" gives "ab".
    return std::string(text.c_str());
}
std::u16string upToNul(const std::u16string &text) {
    return std::u16string(text.c_str());
}

// POCO's converters mishandle ill-formed text: a lone high surrogate swallows the
// unit after it, a lone low surrogate becomes bytes that are not UTF-8, and an
// ill-formed UTF-8 sequence becomes the non-character U+FFFF. Such text takes the
// replacing conversion instead, where each ill-formed piece becomes U+FFFD and
// nothing around it is lost.
bool hasLoneSurrogate(const std::u16string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A high unit directly followed by a low one is a valid pair, and the extra step skips its
        // second half. D83D DE00 passes; D83D 0041 or DE00 on its own counts as lone.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

bool isWellFormedUtf8(const std::string &text) {
    // Relies on the strict conversion giving nothing for ill-formed input. Empty text would look
    // ill-formed too, so callers must sort it out first, as towstring does.
    return !xbase::utf8ToUtf16(text).empty();
}

} // namespace

std::string tostring(const std::u16string &text) {
    if (text.empty()) {
        return {};
    }
    if (hasLoneSurrogate(text)) {
        return xbase::toNarrowString(text, xbase::kCodePageUtf8);
    }
    std::string result;
    try {
        Poco::UnicodeConverter::convert(asPoco(text.data()), text.size(), result);
    } catch (...) {
        WLOG_ERROR(LogModule::Global) << u"UnicodeConverter::convert failed, str=" << text;
        // Drops partial output, since only an empty result starts the fallback below.
        result.clear();
    }
    if (result.empty()) {
        try {
            result = wstringToString(text);
        } catch (...) {
            WLOG_ERROR(LogModule::Global) << u"wstringToString failed";
        }
    }
    return result;
}

std::u16string towstring(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    if (!isWellFormedUtf8(text)) {
        return xbase::toWideString(text, xbase::kCodePageUtf8);
    }
    std::u16string result;
    try {
        // POCO fills a string of its own unit type, so the units are copied over by count, which
        // keeps embedded NULs.
        Poco::UTF16String converted;
        Poco::UnicodeConverter::convert(text.data(), text.size(), converted);
        result.assign(reinterpret_cast<const char16_t *>(converted.data()), converted.size());
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "UnicodeConverter::convert failed, str=" << text;
        result.clear();
    }
    if (result.empty()) {
        try {
            result = stringToWstring(text);
        } catch (...) {
            WLOG_ERROR(LogModule::Global) << u"stringToWstring failed";
        }
    }
    return result;
}

std::u16string stringToWstring(const std::string &text) {
    // The conversion below takes a bare pointer without a length, so the text is cut at its first
    // NUL beforehand.
    const std::string head = upToNul(text);
    if (head.empty()) {
        return {};
    }
    std::u16string result;
    if (!xbase::toWide(head.c_str(), result, xbase::kCodePageUtf8)) {
        LOG_ERROR(LogModule::Global) << "MultiByteToWideChar failed";
        return {};
    }
    return result;
}

std::string wstringToString(const std::u16string &text) {
    const std::u16string head = upToNul(text);
    if (head.empty()) {
        return {};
    }
    std::string result;
    if (!xbase::toNarrow(head.c_str(), result, xbase::kCodePageUtf8)) {
        LOG_ERROR(LogModule::Global) << "WideCharToMultiByte failed";
        return {};
    }
    return result;
}

std::string wstringToAnsi(const std::u16string &text) {
    return xbase::toNarrowString(text, xbase::kCodePageAnsi);
}

std::string toPrintableString(const std::string &bytes) {
    std::string result = bytes;
    for (char &c : result) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) { // isprint in the "C" locale
            c = '?';
        }
    }
    const size_t first = result.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = result.find_last_not_of(' ');
    return result.substr(first, last - first + 1);
}

std::string getShortVersionString(const std::string &version) {
    size_t pos = std::string::npos;
    for (int dots = 0; dots < 3; ++dots) {
        pos = version.find('.', pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) {
            return version;
        }
    }
    return version.substr(0, pos);
}

namespace utils_detail {

std::u16string formatTimeStamp(int64_t ticksSince1970) {
    // Ticks are 100 ns long. 15000000 ticks give 1 second, and 1500 ms less 1000 ms leaves 500, so
    // the text ends in "01500" for second and milliseconds.
    const int64_t seconds = ticksSince1970 / 10000000;
    const int64_t millis = ticksSince1970 / 10000 - seconds * 1000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime would share one static buffer
    // between threads. The stamp is in local time, so it depends on the machine's time zone.
    if (!localtime_r(&t, &local)) {
        LOG_ERROR(LogModule::Global) << "localtime failed for " << seconds;
        return {};
    }
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
    std::string text(buffer, n);
    text += xbase::formatString("%03d", static_cast<int>(millis));
    // Widening char by char is enough because the text holds only ASCII digits.
    return std::u16string(text.begin(), text.end());
}

} // namespace utils_detail

std::u16string getCurrentTimeString() {
    // The system clock's tick length varies by platform, so the count is brought to 100 ns units,
    // as formatTimeStamp expects.
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return utils_detail::formatTimeStamp(ticks);
}

std::string getPlatformName(int platform) {
    switch (platform) {
    case 1:
        return "Windows";
    case 2:
        return "Android";
    case 3:
        return "iOS";
    case 4:
        return "MacOS";
    case 5:
        return "AndroidTV";
    default:
        return "unknown";
    }
}

std::u16string formatWideString(const std::u16string &format, const char16_t *argument) {
    std::u16string result;
    // The format may hold at most one conversion, and it must take a UTF-16 string, as only this
    // one argument is passed. An empty result from a non-empty format is logged as a failure.
    xbase::appendFormatW(&result, format.c_str(), argument);
    if (result.empty() && !format.empty()) {
        WLOG_ERROR(LogModule::Global) << u"formatWideString failed, format=" << format;
    }
    return result;
}
