#pragma once

// A log sink that keeps every line it receives (the sink type carries no
// context, so the record is process-wide; tests clear it first).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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
// A line of the library reaches the sink a moment after the call that logged
// it returned when another thread was handing lines over then: looked for
// until it came, or for two seconds.
inline bool anyLineContains(const std::string &part, std::int32_t level = -100) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        for (const auto &l : capturedLines()) {
            if (l.text.find(part) != std::string::npos && (level == -100 || l.level == level)) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace halcyd::test
