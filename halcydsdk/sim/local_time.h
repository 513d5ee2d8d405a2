#pragma once

// Calendar time without the C library's time-zone lock. localtime_r and
// gmtime_r take that lock, and a child forked without exec while another
// thread of its parent held it (the host's own clock, a line of the
// library's) finds it held for ever: every log line's time stamp would hang
// there, even the one its exit writes. So the local offset is learned from
// the C library only in the process that loaded the system, when it loads and
// each time the offset changes (a daylight-saving switch), together with the
// moment of its next change; every time stamp is then plain arithmetic on
// what was learned. A forked child never asks the C library: it goes on
// with what its parent had learned, which holds up to the switch after next.
//
//   SYSTEMTIME now = localTimeIn(learnZone(utcSeconds), utcMs);
#include <cstdint>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

// The offset from UTC in force at one moment, and its next change.
struct ZoneSpan {
    std::int64_t offset = 0;      // seconds east of UTC
    std::int64_t changesAt = 0;   // UTC seconds when the next offset begins
    std::int64_t offsetAfter = 0; // and that offset
};

// Asks the C library about the time zone at `utcSeconds` and the year after it
// (a switch found within that year is pinned to the second). Takes its lock.
ZoneSpan learnZone(std::int64_t utcSeconds);
// The local time of a UTC moment in milliseconds, by the span.
SYSTEMTIME localTimeIn(const ZoneSpan &zone, std::int64_t utcMs);
// The calendar fields of milliseconds since 1970 (proleptic Gregorian, no zone).
SYSTEMTIME calendarTime(std::int64_t ms);
// The local time now: arithmetic on the zone the loading process learned,
// learned again there once it has changed; never the C library's lock in a
// forked child.
SYSTEMTIME localTimeNow();

} // namespace halcyd::sim
