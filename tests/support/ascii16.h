#pragma once

// ASCII text of a test (names, temporary paths) widened for the APIs that
// take UTF-16; only for text that is ASCII by construction.
#include <string>

namespace quillon::test {

inline std::u16string u16(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace quillon::test
