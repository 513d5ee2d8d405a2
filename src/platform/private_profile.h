#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The simulated host's private-profile (INI) functions, with the rules that
// settings files written by the host's own tools rely on:
// - section and key names compare ASCII case-insensitively; blanks around
//   names and values are trimmed; the first matching section, and the first
//   matching key in it, win; lines starting with ';' are comments;
// - one pair of enclosing quotes ("..." or '...') is removed from a value read;
// - results are cut to the caller's buffer size (UTF-16 units, terminator
//   included) as the host does;
// - writes keep every other line of the file as it was, create the file and
//   the section when missing, never create folders, and replace the file in
//   one step under a cross-process lock.
// The file is UTF-8 (the host's ANSI code page); a byte-order mark is kept.
// Every function sets getLastError(): 0 on success, 2 when the file, section
// or key was not found, 3 when the folder is missing, 87 for refused input.

using OptionalText = std::optional<std::u16string_view>;

// GetPrivateProfileString. `buffer` receives what the host would place in a
// buffer of `bufferSize` units, terminators included:
// - section and key given: the value (or the default with its trailing blanks
//   removed), cut to bufferSize-1 units; returns the units copied;
// - key absent: the key names of the section, each NUL-terminated, plus a
//   final NUL; section absent: the section names likewise. When they do not
//   fit, the list is cut, ends with two NULs, and bufferSize-2 is returned.
uint32_t getPrivateProfileString(OptionalText section, OptionalText key, OptionalText defaultValue,
                                 std::u16string &buffer, uint32_t bufferSize, const std::filesystem::path &file);

// GetPrivateProfileSectionNames: as getPrivateProfileString with no section.
uint32_t getPrivateProfileSectionNames(std::u16string &buffer, uint32_t bufferSize, const std::filesystem::path &file);

// GetPrivateProfileInt: the default when the key is missing or empty, else the
// value read as the host reads integers: optional blanks and sign, then a
// decimal number or one with a 0x, 0o or 0b prefix, up to the first other
// character ("12ab" gives 12, "ab" gives 0, "-1" gives -1); wraps at 32 bits.
int32_t getPrivateProfileInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue,
                             const std::filesystem::path &file);

// WritePrivateProfileString: sets the key (value given), deletes the key
// (value absent) or deletes the whole section (key absent). Deleting from a
// missing file or section succeeds without creating anything. Names holding
// line breaks or with blanks at either end, a key holding '=' or starting with
// '[' or ';', a section holding ']', and values holding line breaks are refused
// (false, 87): they would not read back as written or would change other
// entries of the file.
bool writePrivateProfileString(std::u16string_view section, OptionalText key, OptionalText value,
                               const std::filesystem::path &file);

// Convenience forms without buffer limits.
std::vector<std::u16string> privateProfileSectionNames(const std::filesystem::path &file);
std::vector<std::u16string> privateProfileKeyNames(std::u16string_view section, const std::filesystem::path &file);

// Splits a NUL-separated list as returned above, stopping at the first empty name.
std::vector<std::u16string> splitProfileList(std::u16string_view buffer);

} // namespace platform
