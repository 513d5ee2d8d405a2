#pragma once

// Local file names are bytes; the host's names are UTF-16. A name that is
// UTF-8 reads as its text; each byte of it that is not (as an unpacked
// archive or an old disk can hold) travels as the code unit 0xDC00 + byte,
// which no UTF-8 text produces, so every local path has a UTF-16 form that
// comes back to the same bytes.
//
//   std::u16string wide = platform::localPathToUtf16(entry.path().native());
//   int fd = ::open(platform::localPathBytes(wide).c_str(), O_RDONLY);
//   label->setText(QString::fromStdU16String(platform::localPathText(wide)));
//
// Pure functions; safe on any thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The longest name and the longest path the local file system takes, in bytes
// (the path's terminating NUL aside). A longer one fails in every call that
// takes it, so it is refused before anything looks at its characters.
inline constexpr size_t kMaxLocalNameBytes = 255;
inline constexpr size_t kMaxLocalPathBytes = 4095;

std::u16string localPathToUtf16(std::string_view bytes);
// The bytes again; a lone surrogate that no local byte stands for becomes
// U+FFFD's UTF-8.
std::string localPathBytes(std::u16string_view path);
std::filesystem::path localPath(std::u16string_view path);
// The name as text for people and for the peer: each byte that is not UTF-8
// shows as U+FFFD.
std::u16string localPathText(std::u16string_view path);
// The longest start of a local name that holds at most maxBytes and ends
// between two characters: a UTF-8 sequence stays whole, a byte that is not
// UTF-8 counts as a character of its own.
std::string_view localNamePrefix(std::string_view name, size_t maxBytes);

} // namespace platform
