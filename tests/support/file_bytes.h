#pragma once

// Whole-file bytes for tests that prepare fixture files and check what the code wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillon::test {

// The file's bytes; empty when it cannot be read.
inline std::string readBytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file with these bytes, creating its folder when missing.
inline void writeBytes(const std::filesystem::path &file, const std::string &bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace quillon::test
