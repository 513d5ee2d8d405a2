#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Replaces the file's content in one step: the bytes go to a temporary file in
// the same folder, are flushed, and the temporary file is renamed over the
// target. Readers see the old or the new content, never a partial one. On
// failure the target is untouched and errno is returned (0 on success).
int writeFileAtomically(const std::filesystem::path &file, std::string_view bytes);

// Reads a whole file. Returns false (errno in *err when given) when it cannot be read.
bool readWholeFile(const std::filesystem::path &file, std::string &out, int *err = nullptr);

} // namespace platform
