#pragma once

// A large text for copy and paste tests: lines of a length prime to a
// transfer's pieces, so a lost or repeated piece shows in the result.
#include <cstddef>
#include <string>

namespace quillon::test {

inline std::string largeLinedText(size_t size) {
    std::string line;
    for (int at = 0; at < 4092; ++at) {
        line += static_cast<char>('a' + at * 7 % 26);
    }
    line += '\n';
    std::string large;
    large.reserve(size);
    while (large.size() + line.size() <= size) {
        large += line;
    }
    large.append(size - large.size(), 'z');
    return large;
}

} // namespace quillon::test
