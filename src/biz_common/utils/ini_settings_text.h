#pragma once

#include <string>

#include "biz_common/utils/text_utils.h"

// Older spelling of the UTF-8 / UTF-16 conversions used with IniSettings; new
// code calls tostring / towstring directly.
namespace IniText {

inline std::string toUtf8(const std::u16string &text) {
    return tostring(text);
}

inline std::u16string toUtf16(const std::string &text) {
    return towstring(text);
}

} // namespace IniText
