#pragma once

#include <string>
#include <string_view>

namespace zq_proto::test {

// "0a 02 08 01" -> the four bytes; spaces are ignored. Tests quote wire bytes the
// way they are written down, so the tables stay readable.
std::string fromHex(std::string_view hex);

// The bytes as lower-case hex pairs separated by single spaces.
std::string toHex(std::string_view bytes);

} // namespace zq_proto::test
