#include "biz_common/utils/text_utils.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>

#include <openssl/evp.h>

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
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

bool isWellFormedUtf8(const std::string &text) {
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

namespace {

// The wire form: CR LF after every full line of 72 characters, a line being
// 18 complete groups of three bytes; a final incomplete group never ends a line.
constexpr size_t kBase64LineBytes = 54;
constexpr size_t kBase64LineChars = 72;

bool isBase64Space(char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// Decodes whole groups of four characters into out; false for a character
// outside the alphabet.
bool decodeGroups(const char *text, size_t length, char *out) {
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out),
                                        reinterpret_cast<const unsigned char *>(text), static_cast<int>(length));
    return written == static_cast<int>(length / 4 * 3);
}

} // namespace

std::string decodeBase64ToBinary(const std::string &base64) {
    const char *reason =
        base64.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ? "text too long" : nullptr;
    // Padding only ends the text: after the first "=" come at most one more and blanks.
    size_t padding = 0;
    const size_t firstPad = base64.find('=');
    if (firstPad != std::string::npos) {
        for (size_t i = firstPad; i < base64.size() && reason == nullptr; ++i) {
            if (base64[i] == '=') {
                ++padding;
            } else if (!isBase64Space(base64[i])) {
                reason = "padding inside the text";
            }
        }
        if (padding > 2) {
            reason = "padding inside the text";
        }
    }
    // The runs between line breaks are decoded in place in the output; a group
    // split by a blank is gathered first.
    std::string bytes(base64.size() / 4 * 3 + 3, '\0');
    size_t done = 0;
    char group[4];
    size_t grouped = 0;
    size_t chars = 0;
    const char *it = base64.data();
    const char *const end = it + base64.size();
    while (it != end && reason == nullptr) {
        it = std::find_if_not(it, end, isBase64Space);
        const char *runEnd = std::find_if(it, end, isBase64Space);
        chars += static_cast<size_t>(runEnd - it);
        while (grouped > 0 && grouped < 4 && it != runEnd) {
            group[grouped++] = *it++;
        }
        if (grouped == 4) {
            reason = decodeGroups(group, 4, &bytes[done]) ? nullptr : "character outside the alphabet";
            done += 3;
            grouped = 0;
        }
        const size_t whole = static_cast<size_t>(runEnd - it) / 4 * 4;
        if (reason == nullptr && whole > 0) {
            reason = decodeGroups(it, whole, &bytes[done]) ? nullptr : "character outside the alphabet";
            done += whole / 4 * 3;
            it += whole;
        }
        while (it != runEnd) {
            group[grouped++] = *it++;
        }
    }
    if (reason == nullptr && grouped != 0) {
        reason = "length is not a multiple of 4";
    }
    if (reason != nullptr) {
        LOG_ERROR(LogModule::Global) << "Base64 decoding failed: " << reason << " (" << chars << " characters)";
        return {};
    }
    bytes.resize(done - padding);
    return bytes;
}

std::string encodeBinaryToBase64(const std::string &bytes, bool singleLine) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) / 4 * 3) {
        if (!bytes.empty()) {
            LOG_ERROR(LogModule::Global) << "Base64 encoding failed: " << bytes.size() << " bytes is too long";
        }
        return {};
    }
    const size_t chars = (bytes.size() + 2) / 3 * 4;
    const size_t lineBreaks = singleLine ? 0 : bytes.size() / kBase64LineBytes;
    std::string text;
    // One byte more for the NUL that EVP_EncodeBlock writes after each call.
    text.resize(chars + 2 * lineBreaks + 1);
    auto *out = reinterpret_cast<unsigned char *>(text.data());
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    if (singleLine) {
        EVP_EncodeBlock(out, in, static_cast<int>(bytes.size()));
    } else {
        size_t done = 0;
        for (size_t line = 0; line < lineBreaks; ++line, done += kBase64LineBytes) {
            EVP_EncodeBlock(out, in + done, static_cast<int>(kBase64LineBytes));
            out[kBase64LineChars] = '\r';
            out[kBase64LineChars + 1] = '\n';
            out += kBase64LineChars + 2;
        }
        EVP_EncodeBlock(out, in + done, static_cast<int>(bytes.size() - done));
    }
    text.resize(text.size() - 1);
    return text;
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
    const int64_t seconds = ticksSince1970 / 10000000;
    const int64_t millis = ticksSince1970 / 10000 - seconds * 1000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        LOG_ERROR(LogModule::Global) << "localtime failed for " << seconds;
        return {};
    }
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
    std::string text(buffer, n);
    text += xbase::formatString("%03d", static_cast<int>(millis));
    return std::u16string(text.begin(), text.end());
}

} // namespace utils_detail

std::u16string getCurrentTimeString() {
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
    xbase::appendFormatW(&result, format.c_str(), argument);
    if (result.empty() && !format.empty()) {
        WLOG_ERROR(LogModule::Global) << u"formatWideString failed, format=" << format;
    }
    return result;
}
