/*
 * Reads the first line of a file and trims both ends; an unreadable or empty file and an overlong
 * line all give an empty string.
 */
#include "platform/sysfs_attribute.h"

#include <cctype>
#include <fstream>

namespace platform {

std::string readSysfsAttribute(const std::filesystem::path &file, size_t maxSize) {
    std::ifstream in(file);
    std::string line;
    // The limit applies before trimming, so surrounding blanks count.
    if (!in || !std::getline(in, line) || line.size() > maxSize) {
        return {};
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) {
        ++first;
    }
    return line.substr(first);
}

} // namespace platform
