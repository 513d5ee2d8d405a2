#pragma once

// A log sink that keeps every line it receives (the sink type carries no
// context, so the record is process-wide; tests clear it first).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace halcyd::test {

struct CapturedLine {
    std::int32_t level;
    std::string text;
    std::uint32_t length;
};

inline std::mutex &captureMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<CapturedLine> &captured() {
    static std::vector<CapturedLine> lines;
    return lines;
}
inline void clearCaptured() {
    std::lock_guard<std::mutex> lock(captureMutex());
    captured().clear();
}
inline std::vector<CapturedLine> capturedLines() {
    std::lock_guard<std::mutex> lock(captureMutex());
    return captured();
}
inline void captureSink(std::int32_t level, const char *line, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(captureMutex());
    captured().push_back({level, std::string(line), length});
}
inline bool anyLineContains(const std::string &part, std::int32_t level = -100) {
    for (const auto &l : capturedLines()) {
        if (l.text.find(part) != std::string::npos && (level == -100 || l.level == level)) {
            return true;
        }
    }
    return false;
}

} // namespace halcyd::test
