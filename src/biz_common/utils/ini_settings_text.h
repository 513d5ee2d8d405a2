#pragma once

#include <string>

#include <Poco/UnicodeConverter.h>

// UTF-8 / UTF-16 conversion for the INI store. Characters that cannot be
// converted are replaced one by one; a conversion that throws gives an empty text.
namespace IniText {

inline std::string toUtf8(const std::u16string &text) {
    try {
        Poco::UTF16String utf16(text.begin(), text.end());
        std::string out;
        Poco::UnicodeConverter::convert(utf16, out);
        return out;
    } catch (...) {
        return {};
    }
}

inline std::u16string toUtf16(const std::string &text) {
    try {
        Poco::UTF16String utf16;
        Poco::UnicodeConverter::convert(text, utf16);
        return std::u16string(utf16.begin(), utf16.end());
    } catch (...) {
        return {};
    }
}

} // namespace IniText
