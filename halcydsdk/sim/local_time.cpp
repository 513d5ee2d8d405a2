#include "halcydsdk/sim/local_time.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace halcyd::sim {

namespace {

constexpr std::int64_t kDay = 86400;
// How far ahead a change of the offset is looked for; none there: looked for
// again when that time has passed.
constexpr std::int64_t kLookAheadDays = 400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

bool offsetAt(std::int64_t utcSeconds, std::int64_t &offset) {
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        return false;
    }
    offset = local.tm_gmtoff;
    return true;
}

// Published spans: written only by the loading process, read by any thread
// without a lock (a forked child inherits them as they were). A few slots, so
// that a reader never sees one being written.
ZoneSpan g_spans[4];
std::atomic<int> g_current{-1};
// The process that may ask the C library: the one that loaded the system.
const pid_t g_owner = ::getpid();
std::mutex g_learning; // never taken in a forked child

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void publish(const ZoneSpan &span) {
    const int next = (g_current.load() + 1) % 4;
    g_spans[next] = span;
    g_current.store(next);
}

// Learned at load, in the loading process.
const bool g_learnedAtLoad = [] {
    publish(learnZone(floorDiv(nowMs(), 1000)));
    return true;
}();

} // namespace

ZoneSpan learnZone(std::int64_t utcSeconds) {
    ZoneSpan span;
    if (!offsetAt(utcSeconds, span.offset)) {
        span.changesAt = utcSeconds + kDay; // asked again tomorrow
        span.offsetAfter = span.offset;
        return span;
    }
    span.changesAt = utcSeconds + kLookAheadDays * kDay;
    span.offsetAfter = span.offset;
    for (std::int64_t day = 1; day <= kLookAheadDays; ++day) {
        std::int64_t later = 0;
        if (!offsetAt(utcSeconds + day * kDay, later) || later == span.offset) {
            continue;
        }
        // The change lies within this day: the second it begins.
        std::int64_t before = utcSeconds + (day - 1) * kDay, after = utcSeconds + day * kDay;
        while (after - before > 1) {
            const std::int64_t middle = before + (after - before) / 2;
            std::int64_t there = 0;
            if (offsetAt(middle, there) && there == span.offset) {
                before = middle;
            } else {
                after = middle;
            }
        }
        span.changesAt = after;
        span.offsetAfter = later;
        break;
    }
    return span;
}

SYSTEMTIME calendarTime(std::int64_t ms) {
    // Days to a civil date, counted in 400-year eras from 0000-03-01.
    const std::int64_t days = floorDiv(ms, kDay * 1000);
    const std::int64_t inDay = ms - days * kDay * 1000;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    SYSTEMTIME out{};
    out.wYear = static_cast<WORD>(year);
    out.wMonth = static_cast<WORD>(month);
    out.wDayOfWeek = static_cast<WORD>(days + 4 - floorDiv(days + 4, 7) * 7); // 1970-01-01 was a Thursday
    out.wDay = static_cast<WORD>(day);
    out.wHour = static_cast<WORD>(inDay / 3'600'000);
    out.wMinute = static_cast<WORD>(inDay / 60'000 % 60);
    out.wSecond = static_cast<WORD>(inDay / 1000 % 60);
    out.wMilliseconds = static_cast<WORD>(inDay % 1000);
    return out;
}

SYSTEMTIME localTimeIn(const ZoneSpan &zone, std::int64_t utcMs) {
    const std::int64_t seconds = floorDiv(utcMs, 1000);
    return calendarTime(utcMs + (seconds < zone.changesAt ? zone.offset : zone.offsetAfter) * 1000);
}

SYSTEMTIME localTimeNow() {
    (void)g_learnedAtLoad;
    const std::int64_t ms = nowMs();
    const std::int64_t seconds = floorDiv(ms, 1000);
    int current = g_current.load();
    if (current >= 0 && seconds >= g_spans[current].changesAt && ::getpid() == g_owner) {
        // Past the change: learned anew, by one thread; the others go on with
        // the span they have, whose offset after the change is right.
        std::unique_lock<std::mutex> learning(g_learning, std::try_to_lock);
        if (learning.owns_lock() && seconds >= g_spans[g_current.load()].changesAt) {
            publish(learnZone(seconds));
        }
        current = g_current.load();
    }
    return current >= 0 ? localTimeIn(g_spans[current], ms) : calendarTime(ms);
}

} // namespace halcyd::sim
