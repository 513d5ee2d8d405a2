// Calendar time without the C library's time-zone lock: the arithmetic
// agrees with the C library, and the zone learned from it carries its next
// daylight-saving switch, so that a forked child that never asks the C
// library again stamps the right local time on both sides of that switch.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "halcydsdk/sim/local_time.h"

namespace halcyd::test::local_time {
namespace {

using halcyd::SYSTEMTIME;

std::tm tmOf(const SYSTEMTIME &t) {
    std::tm tm{};
    tm.tm_year = t.wYear - 1900;
    tm.tm_mon = t.wMonth - 1;
    tm.tm_mday = t.wDay;
    tm.tm_hour = t.wHour;
    tm.tm_min = t.wMinute;
    tm.tm_sec = t.wSecond;
    tm.tm_wday = t.wDayOfWeek;
    return tm;
}

void expectSame(const std::tm &expected, const SYSTEMTIME &got, std::int64_t at) {
    const std::tm tm = tmOf(got);
    EXPECT_EQ(tm.tm_year, expected.tm_year) << at;
    EXPECT_EQ(tm.tm_mon, expected.tm_mon) << at;
    EXPECT_EQ(tm.tm_mday, expected.tm_mday) << at;
    EXPECT_EQ(tm.tm_hour, expected.tm_hour) << at;
    EXPECT_EQ(tm.tm_min, expected.tm_min) << at;
    EXPECT_EQ(tm.tm_sec, expected.tm_sec) << at;
    EXPECT_EQ(tm.tm_wday, expected.tm_wday) << at;
}

// The process's TZ for a scope.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone) {
        if (const char *old = std::getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(LocalTime, CalendarFieldsAgreeWithTheCLibrary) {
    // The epoch, before it, leap days, a century that is no leap year, one that is.
    for (const std::int64_t seconds : {0LL, -1LL, 951782400LL, 951868799LL, 1709164800LL, 1709251199LL, 4107542400LL,
                                       4107628799LL, 946684799LL, -2208988800LL, 1705311005LL, 253402300799LL}) {
        for (const std::int64_t ms : {0LL, 999LL}) {
            const std::time_t t = static_cast<std::time_t>(seconds);
            std::tm utc{};
            ASSERT_NE(gmtime_r(&t, &utc), nullptr);
            const SYSTEMTIME got = sim::calendarTime(seconds * 1000 + ms);
            expectSame(utc, got, seconds);
            EXPECT_EQ(got.wMilliseconds, ms) << seconds;
        }
    }
}

TEST(LocalTime, ZoneCarriesItsNextSwitchToTheSecond) {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::int64_t january = 1705311005; // 2024-01-15 09:30:05 UTC
    const sim::ZoneSpan span = sim::learnZone(january);
    EXPECT_EQ(span.offset, 3600);
    EXPECT_EQ(span.offsetAfter, 7200);
    EXPECT_EQ(span.changesAt, 1711846800); // 2024-03-31 01:00:00 UTC
    // Stamped by the span alone, as a forked child does, on both sides of the switch.
    for (const std::int64_t at : {january, span.changesAt - 1, span.changesAt, span.changesAt + 86400 * 30}) {
        const std::time_t t = static_cast<std::time_t>(at);
        std::tm local{};
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        expectSame(local, sim::localTimeIn(span, at * 1000 + 250), at);
    }
}

TEST(LocalTime, ZoneWithoutSwitchesIsAskedAgainAfterTheLookAhead) {
    ZoneScope zone("JST-9");
    const sim::ZoneSpan span = sim::learnZone(1705311005);
    EXPECT_EQ(span.offset, 9 * 3600);
    EXPECT_EQ(span.offsetAfter, 9 * 3600);
    EXPECT_GT(span.changesAt, 1705311005 + 300LL * 86400);
}

TEST(LocalTime, NowIsTheCLibrarysLocalTime) {
    // Within a second of each other, allowing for the moment between the reads.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const SYSTEMTIME now = sim::localTimeNow();
        std::tm local{};
        localtime_r(&before, &local);
        std::tm got = tmOf(now);
        got.tm_isdst = local.tm_isdst;
        std::tm expected = local;
        if (timegm(&got) - timegm(&expected) <= 1 && timegm(&got) >= timegm(&expected)) {
            SUCCEED();
            return;
        }
    }
    ADD_FAILURE() << "the local time differs from the C library's";
}

} // namespace
} // namespace halcyd::test::local_time
