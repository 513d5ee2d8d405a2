/*
 * Turns spaced hex text into raw bytes and back, throwing std::invalid_argument on a non-hex
 * character or an unpaired digit.
 */
#include "hex.h"

#include <stdexcept>

namespace zq_proto::test {

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}
} // namespace

std::string fromHex(std::string_view hex) {
    std::string out;
    // Holds -1 between pairs, else the first digit's value: "1f" stores 1, then pushes 1 * 16 + 15
    // = 31.
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        const int n = nibble(c);
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<char>(high * 16 + n));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would make b >> 4 a negative index into digits.
    for (unsigned char b : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

} // namespace zq_proto::test
