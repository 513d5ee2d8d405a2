#pragma once

// What the process holds right now, read from /proc: its threads and the
// bytes of its memory in RAM. For counting what repeated work leaves behind
// against a baseline taken before it.
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

namespace quillon::test {

inline size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

inline size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace quillon::test
