/*
 * Reads the system clock as microseconds since 1601 and measures elapsed time from a start value.
 */
#include "base/multitask/process_clock.h"

#include <chrono>

namespace Common {

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDeltaMicros = 11644473600LL * 1000000LL;
} // namespace

int64_t getSystemTimeMicros() {
    auto since1970 =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return since1970 + kEpochDeltaMicros;
}

int64_t getElapsedMicros() {
    // Set once, by whichever thread calls first; setting the clock back can make later results
    // negative.
    static const int64_t origin = getSystemTimeMicros();
    return getSystemTimeMicros() - origin;
}

} // namespace Common
