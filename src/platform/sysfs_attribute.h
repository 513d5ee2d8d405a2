#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

// A sysfs attribute is one short line: its text without surrounding white
// space, or empty when the file cannot be read or its line is longer than
// maxSize (not what the kernel writes there).
std::string readSysfsAttribute(const std::filesystem::path &file, size_t maxSize);

} // namespace platform
