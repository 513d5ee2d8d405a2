#pragma once

// A log sink that keeps every line it receives (the sink type carries no
// context, so the record is process-wide; tests clear it first).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halcydsdk/logger.h"

namespace halcyd::test {

struct CapturedLine {
    std::int32_t level;
    std::string text;
    std::uint32_t length;
};

// Never destroyed: a logger's thread may hand a line over while the process ends.
inline std::mutex &captureMutex() {
    static auto *m = new std::mutex;
    return *m;
}
inline std::vector<CapturedLine> &captured() {
    static auto *lines = new std::vector<CapturedLine>;
    return *lines;
}
// The process's logger hands its lines over on a thread of its own: what the
// calls before logged has arrived once it is idle.
inline void awaitQueuedLines() {
    SdkLogger::instance().flush(std::chrono::seconds(5));
}
inline void clearCaptured() {
    awaitQueuedLines();
    std::lock_guard<std::mutex> lock(captureMutex());
    captured().clear();
}
inline std::vector<CapturedLine> capturedLines() {
    awaitQueuedLines();
    std::lock_guard<std::mutex> lock(captureMutex());
    return captured();
}
inline void captureSink(std::int32_t level, const char *line, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(captureMutex());
    captured().push_back({level, std::string(line), length});
}
// A line of a library loaded apart (whose logger is not this process's)
// reaches the sink a moment after the call that logged it returned: looked
// for until it came, or for two seconds.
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

// Lines reach the sink in the order they were logged: every line that a
// library loaded apart logged before this call has arrived once the version
// line this call makes it log did (DEBUG must pass the sink's threshold).
inline bool awaitLinesBefore(std::uint32_t (*getSdkVersion)()) {
    auto versionLines = [] {
        std::size_t n = 0;
        for (const auto &l : capturedLines()) {
            n += l.text.find("] sdk version ") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    const std::size_t before = versionLines();
    getSdkVersion();
    // A generous bound: a call of the sink that calls back into the library
    // (a start on a sound server) may take seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (versionLines() == before) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace halcyd::test
