#pragma once

// Finding files the way the host's file system finds them: names compare
// without regard to the case of ASCII letters.
#include <filesystem>

namespace platform {

// The existing path below `base` that `relative` names, each component matched
// without regard to ASCII case (an exact match wins, then the first match in
// name order). Empty when a component is missing or a folder cannot be read.
std::filesystem::path findPathIgnoringCase(const std::filesystem::path &base, const std::filesystem::path &relative);

} // namespace platform
