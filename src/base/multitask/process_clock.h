#pragma once

#include <cstdint>

namespace Common {

// Wall-clock microseconds since 1601-01-01 UTC (the Windows file-time epoch).
int64_t getSystemTimeMicros();

// Microseconds since the first call in this process, on the wall clock: it
// moves when the system time is set.
int64_t getElapsedMicros();

} // namespace Common
