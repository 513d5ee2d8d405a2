#pragma once

// A time read back from a file, the registry or a settings store is checked
// before it takes part in any arithmetic or ordering: a damaged copy, or a
// value another writer left, may hold anything (2^63-1 say) that no clock gave.
//
//   if (!xbase::isPlausibleStoredTime(stored, nowUs, xbase::kStoredTimeSlackUs)) {
//       stored = ...;  // the caller's rule for a damaged time
//   }
//
// `now`, `time` and `slack` share one unit, counted from 1970-01-01 UTC.
#include <cstdint>
#include <limits>

namespace xbase {

// Clocks are set back (by hand, or by a sync after a wrong time); a time up to
// a day ahead of the present still counts as one this clock gave.
inline constexpr int64_t kStoredTimeSlackMs = int64_t(24) * 3600 * 1000;
inline constexpr int64_t kStoredTimeSlackUs = kStoredTimeSlackMs * 1000;

// Not before 1970 and at most `slack` past `now`.
inline constexpr bool isPlausibleStoredTime(int64_t time, int64_t now, int64_t slack) {
    const int64_t latest =
        now > std::numeric_limits<int64_t>::max() - slack ? std::numeric_limits<int64_t>::max() : now + slack;
    return time >= 0 && time <= latest;
}

} // namespace xbase
