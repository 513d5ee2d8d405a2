#pragma once

// Path text helpers of the base library: no file system access. Both the
// backslash and the slash separate components.
#include <list>
#include <string>

namespace xbase {

using PathComponents = std::list<std::u16string>;

// The separator list: backslash, then slash.
inline constexpr char16_t kPathSeparators[] = u"\\/";

bool isPathSeparator(char16_t c);
bool pathStartsWithSeparator(const std::u16string &path);
bool pathEndsWithSeparator(const std::u16string &path);
// The directory part with its final separator; false for paths of fewer than
// two characters and when no separator follows the first character.
bool getPathDirectory(const std::u16string &path, std::u16string &directory);
// The part after the last backslash (after the last slash only when there is
// no backslash); false for an empty path or one ending in that separator.
bool getPathFileName(const std::u16string &path, std::u16string &fileName);
bool replacePathFileName(const std::u16string &path, const std::u16string &newName, std::u16string &result);
// From the file name's last dot, dot included.
bool getPathExtension(const std::u16string &path, std::u16string &extension);
// Components, each one that a separator followed ending in one backslash.
bool splitPathComponents(const char16_t *path, const char16_t *separators, PathComponents &components);
// Slashes become backslashes, then each pair of backslashes becomes one (one pass).
std::u16string normalizePathSeparators(const std::u16string &path);

} // namespace xbase
