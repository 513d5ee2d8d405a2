#pragma once

// Shared by the fuzz targets: each process works in a sysroot of its own in a
// temporary folder, so that files the parsers read or write never touch the
// user's, and the inputs that a target feeds through a file land there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quillon::fuzz {

// Creates the process's sysroot once and points QUILLON_SYSROOT at it.
inline const std::filesystem::path &sysroot() {
    static const std::filesystem::path root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-fuzz-XXXXXX").string();
        const char *made = mkdtemp(pattern.data());
        const std::filesystem::path dir = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
        setenv("QUILLON_SYSROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

inline std::filesystem::path writeInput(const std::string &name, std::string_view bytes) {
    const std::filesystem::path path = sysroot() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string_view asText(const uint8_t *data, size_t size) {
    return std::string_view(reinterpret_cast<const char *>(data), size);
}

} // namespace quillon::fuzz
