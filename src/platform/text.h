#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 <-> UTF-16 for the layer's own use (registry strings, private-profile
// files). Invalid sequences become U+FFFD rather than failing.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// ASCII-only case folding, the rule the simulated host uses for registry and
// INI names: "A".."Z" fold, every other code unit compares as it is.
bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
std::u16string toLowerAscii(std::u16string_view text);
std::string toLowerAscii(std::string_view text);

} // namespace platform
