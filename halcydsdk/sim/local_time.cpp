#include "halcydsdk/sim/local_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace halcyd::sim {

namespace {

constexpr std::int64_t kDay = 86400;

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

// Which TZ a zone was learned under: whether it was set, and its text's hash.
struct ZoneKey {
    bool set = false;
    std::uint64_t hash = 0;
    bool operator==(const ZoneKey &other) const { return set == other.set && hash == other.hash; }
};

// Reads the environment as the C library's localtime does, without a lock.
ZoneKey zoneKeyNow() {
    ZoneKey key;
    const char *tz = std::getenv("TZ");
    if (tz == nullptr) {
        return key;
    }
    key.set = true;
    key.hash = 14695981039346656037ull; // FNV-1a
    for (const char *c = tz; *c != 0; ++c) {
        key.hash = (key.hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    return key;
}

struct Learned {
    ZoneSpan span;
    ZoneKey key;
};

// Published zones: written only by the loading process, read by any thread
// without a lock (a forked child inherits them as they were). A few slots, so
// that a reader never sees one being written.
Learned g_learned[4];
std::atomic<int> g_current{-1};
// The process that may ask the C library: the one that loaded the system.
const pid_t g_owner = ::getpid();
std::mutex g_learning; // never taken in a forked child

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Mutex held (or at load).
void learnAndPublish(std::int64_t utcSeconds) {
    const int next = (g_current.load() + 1) % 4;
    g_learned[next].key = zoneKeyNow();
    ::tzset(); // the C library's localtime_r alone follows no change of TZ
    g_learned[next].span = learnZone(utcSeconds);
    g_current.store(next);
}

// Learned at load, in the loading process.
const bool g_learnedAtLoad = [] {
    learnAndPublish(floorDiv(nowMs(), 1000));
    return true;
}();

} // namespace

ZoneSpan learnZone(std::int64_t utcSeconds) {
    ZoneSpan span;
    // From a day before: a clock read just before the moment (another
    // thread's), or a small step back of the clock, is covered too.
    span.from = utcSeconds - kDay;
    if (!offsetAt(span.from, span.offset)) {
        span.until = span.changesAt = utcSeconds + kDay; // asked again tomorrow
        span.offsetAfter = span.offset;
        return span;
    }
    span.until = utcSeconds + kZoneLookAheadDays * kDay;
    std::int64_t current = span.offset;
    for (std::int64_t before = span.from; before < span.until; before += kDay) {
        std::int64_t after = std::min(before + kDay, span.until), later = 0;
        if (!offsetAt(after, later) || later == current) {
            continue;
        }
        if (span.switches == ZoneSpan::kMostSwitches) {
            span.until = before; // learned again from there
            break;
        }
        // The switch lies within this day: the second it begins.
        while (after - before > 1) {
            const std::int64_t middle = before + (after - before) / 2;
            std::int64_t there = 0;
            if (offsetAt(middle, there) && there == current) {
                before = middle;
            } else {
                after = middle;
            }
        }
        span.list[span.switches++] = {after, later};
        current = later;
        before = after - kDay; // the next day's scan begins at the switch
    }
    span.changesAt = span.switches > 0 ? span.list[0].at : span.until;
    span.offsetAfter = span.switches > 0 ? span.list[0].offset : span.offset;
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
    // The last switch at or before the moment; none: the offset learned with.
    const ZoneSpan::Switch *end = zone.list + zone.switches;
    const ZoneSpan::Switch *after = std::upper_bound(
        zone.list, end, seconds, [](std::int64_t at, const ZoneSpan::Switch &each) { return at < each.at; });
    const std::int64_t offset = after == zone.list ? zone.offset : (after - 1)->offset;
    return calendarTime(utcMs + offset * 1000);
}

SYSTEMTIME localTimeAt(std::int64_t utcMs) {
    (void)g_learnedAtLoad;
    const std::int64_t seconds = floorDiv(utcMs, 1000);
    const auto outdated = [seconds](const Learned &learned) {
        return seconds >= learned.span.until || seconds < learned.span.from || !(zoneKeyNow() == learned.key);
    };
    int current = g_current.load();
    if (current >= 0 && ::getpid() == g_owner && outdated(g_learned[current])) {
        // Learned anew, by one thread; the others go on with what they have
        // meanwhile.
        std::unique_lock<std::mutex> learning(g_learning, std::try_to_lock);
        if (learning.owns_lock() && outdated(g_learned[g_current.load()])) {
            learnAndPublish(seconds);
        }
        current = g_current.load();
    }
    return current >= 0 ? localTimeIn(g_learned[current].span, utcMs) : calendarTime(utcMs);
}

SYSTEMTIME localTimeNow() {
    return localTimeAt(nowMs());
}

} // namespace halcyd::sim
