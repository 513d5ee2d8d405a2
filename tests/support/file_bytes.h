#pragma once

// Whole-file bytes for tests that prepare fixture files and check what the code wrote.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillon::test {

// The file's bytes; empty when it cannot be read. A regular file is read in
// one piece into a string of its size: growing a string stream to a copy of
// tens of MiB moved and faulted in its memory again at every doubling, seconds
// of CPU per read under the sanitizers. Files whose size says nothing (/proc)
// are read to their end after that.
inline std::string readBytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::error_code error;
    std::uintmax_t size = 0;
    if (std::filesystem::is_regular_file(file, error)) {
        size = std::filesystem::file_size(file, error);
    }
    std::string bytes(error ? 0 : static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in) {
        std::ostringstream rest;
        rest << in.rdbuf();
        bytes += rest.str();
    }
    return bytes;
}

// Replaces the file with these bytes, creating its folder when missing.
inline void writeBytes(const std::filesystem::path &file, const std::string &bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace quillon::test
