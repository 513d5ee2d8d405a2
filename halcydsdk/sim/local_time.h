#pragma once

// Calendar time without the C library's time-zone lock. localtime_r and
// gmtime_r take that lock, and a child forked without exec while another
// thread of its parent held it (the host's own clock, a line of the
// library's) finds it held for ever: every log line's time stamp would hang
// there, even the one its exit writes. So the zone is learned from the C
// library only in the process that loaded the system: when it loads, when
// the host changes TZ (followed at the next time stamp, as the C library's
// localtime does), and once what was learned runs out. Learning takes the
// zone's offset and every switch of it for years ahead; every time stamp is
// then plain arithmetic on that. A forked child never asks the C library: it
// goes on with what its parent had learned, right for as many years.
//
//   SYSTEMTIME now = localTimeIn(learnZone(utcSeconds), utcMs);
#include <cstdint>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

// How far ahead the zone's switches are learned.
constexpr std::int64_t kZoneLookAheadDays = 20 * 366;

// The offset from UTC in force from a day before one moment, and its
// switches after that (earlier moments count with that offset).
struct ZoneSpan {
    struct Switch {
        std::int64_t at = 0;     // UTC seconds when the offset begins
        std::int64_t offset = 0; // seconds east of UTC
    };
    // Two a year for the look-ahead, with room for zones that switch more.
    static constexpr int kMostSwitches = 128;

    std::int64_t from = 0;        // UTC seconds: a day before the moment it was learned at
    std::int64_t offset = 0;      // seconds east of UTC
    std::int64_t changesAt = 0;   // UTC seconds when the next offset begins (`until` when none does)
    std::int64_t offsetAfter = 0; // and that offset
    // Every switch from changesAt on, in order, up to `until`: what was
    // learned holds to there, and the last offset is kept past it.
    int switches = 0;
    Switch list[kMostSwitches];
    std::int64_t until = 0;
};

// Asks the C library about the time zone from a day before `utcSeconds` to
// kZoneLookAheadDays after it, each switch pinned to the second. Takes its lock.
ZoneSpan learnZone(std::int64_t utcSeconds);
// The local time of a UTC moment in milliseconds, by the span.
SYSTEMTIME localTimeIn(const ZoneSpan &zone, std::int64_t utcMs);
// The calendar fields of milliseconds since 1970 (proleptic Gregorian, no zone).
SYSTEMTIME calendarTime(std::int64_t ms);
// The local time of the UTC moment `utcMs`, taken as now: arithmetic on the
// zone the loading process learned, learned again there when TZ changed or
// the moment lies outside what was learned; never the C library's lock in a
// forked child. (A clock of the caller's: tests move it.)
SYSTEMTIME localTimeAt(std::int64_t utcMs);
// localTimeAt the system clock's now.
SYSTEMTIME localTimeNow();

} // namespace halcyd::sim
