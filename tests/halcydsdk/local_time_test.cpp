// Calendar time without the C library's time-zone lock: the arithmetic
// agrees with the C library, and the zone learned from it carries its
// daylight-saving switches for years ahead, so that a forked child that never
// asks the C library again stamps the right local time for years; the process
// that loaded the library follows a change of TZ as the C library does.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halcydsdk/sim/local_time.h"
#include "sim_fixture.h"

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
        setEnvironment("TZ", zone);
        tzset();
    }
    ~ZoneScope() {
        if (had_) {
            setEnvironment("TZ", old_.c_str());
        } else {
            setEnvironment("TZ", nullptr);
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

// The C library's local time of a UTC moment.
std::tm cLocal(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// Zones whose offsets switch: two a year by a POSIX rule and by the zone's
// file, half an hour (Lord Howe), and four times a year around Ramadan
// (Casablanca, whose switches come a month apart).
const char *const kSwitchingZones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "Australia/Lord_Howe",
                                       "Africa/Casablanca", "America/New_York"};
constexpr std::int64_t kJanuary2024 = 1705311005; // 2024-01-15 09:30:05 UTC
constexpr std::int64_t kHour = 3600, kDay = 86400;

// What a forked child has of the zone is what its parent learned: stamped by
// that alone, every moment of the years after agrees with the C library,
// however many switches lie between.
TEST(LocalTime, ZoneLearnedOnceStaysRightForYears) {
    for (const char *name : kSwitchingZones) {
        SCOPED_TRACE(name);
        ZoneScope zone(name);
        const sim::ZoneSpan span = sim::learnZone(kJanuary2024);
        int wrong = 0;
        std::vector<std::int64_t> switches; // each within the hour before
        std::int64_t offset = cLocal(kJanuary2024).tm_gmtoff;
        for (std::int64_t at = kJanuary2024; at < kJanuary2024 + 19 * 365 * kDay && wrong < 5; at += kHour) {
            const std::tm local = cLocal(at);
            if (local.tm_gmtoff != offset) {
                switches.push_back(at);
            }
            offset = local.tm_gmtoff;
            const std::tm got = tmOf(sim::localTimeIn(span, at * 1000 + 250));
            if (got.tm_hour != local.tm_hour || got.tm_min != local.tm_min || got.tm_mday != local.tm_mday) {
                ADD_FAILURE() << "at " << at << " after " << switches.size() << " switches: " << got.tm_hour << ":"
                              << got.tm_min << " instead of " << local.tm_hour << ":" << local.tm_min;
                ++wrong;
            }
        }
        EXPECT_GE(switches.size(), 19u) << "the zone switches";
        // To the second on both sides of each switch.
        for (const std::int64_t hour : switches) {
            std::int64_t before = hour - kHour, after = hour;
            const std::int64_t old = cLocal(before).tm_gmtoff;
            while (after - before > 1) {
                const std::int64_t middle = before + (after - before) / 2;
                (cLocal(middle).tm_gmtoff == old ? before : after) = middle;
            }
            for (const std::int64_t moment : {before, after}) {
                expectSame(cLocal(moment), sim::localTimeIn(span, moment * 1000), moment);
            }
        }
    }
}

// A forked child never asks the C library; under a clock moved across the
// years ahead, its time stamps agree with the C library's all the same (read
// by the parent, which may). The parent had followed the host's TZ, set after
// the library loaded.
TEST(LocalTime, ForkedChildStampsTheRightTimeForYearsUnderAMovedClock) {
    for (const char *name : {"Europe/Berlin", "Africa/Casablanca"}) {
        SCOPED_TRACE(name);
        ZoneScope zone(name);
        const std::int64_t now = std::time(nullptr);
        (void)sim::localTimeAt(now * 1000); // a stamp of the host's, as its log lines make
        std::vector<std::int64_t> moments;
        for (std::int64_t at = now; at < now + 19 * 365 * kDay; at += 7 * kHour) {
            moments.push_back(at);
        }
        std::vector<SYSTEMTIME> stamped(moments.size());
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            for (std::size_t i = 0; i < moments.size(); ++i) {
                stamped[i] = sim::localTimeAt(moments[i] * 1000);
            }
            const char *bytes = reinterpret_cast<const char *>(stamped.data());
            std::size_t left = stamped.size() * sizeof(SYSTEMTIME);
            while (left > 0) {
                const ssize_t n = ::write(pipe[1], bytes, left);
                if (n <= 0) {
                    ::_exit(1);
                }
                bytes += n;
                left -= static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(pipe[1]);
        char *bytes = reinterpret_cast<char *>(stamped.data());
        std::size_t got = 0;
        for (ssize_t n = 1; n > 0 && got<stamped.size() * sizeof(SYSTEMTIME); got += n> 0 ? n : 0) {
            n = ::read(pipe[0], bytes + got, stamped.size() * sizeof(SYSTEMTIME) - got);
        }
        ::close(pipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(got, stamped.size() * sizeof(SYSTEMTIME));
        int wrong = 0;
        for (std::size_t i = 0; i < moments.size() && wrong < 5; ++i) {
            const std::tm local = cLocal(moments[i]), stamp = tmOf(stamped[i]);
            if (stamp.tm_hour != local.tm_hour || stamp.tm_mday != local.tm_mday || stamp.tm_min != local.tm_min) {
                ADD_FAILURE() << "at " << moments[i] << ": " << stamp.tm_hour << ":" << stamp.tm_min << " instead of "
                              << local.tm_hour << ":" << local.tm_min;
                ++wrong;
            }
        }
        // The parent itself, under the clock moved past what was learned, learns again.
        for (const std::int64_t at : {now + 25 * 365 * kDay, now + 25 * 365 * kDay + 180 * kDay, now}) {
            expectSame(cLocal(at), sim::localTimeAt(at * 1000), at);
        }
    }
}

// A host that sets TZ after the library loaded (and calls tzset) is
// followed at the next stamp, also by the clock's now.
TEST(LocalTime, HostsChangeOfTheZoneIsFollowed) {
    for (const char *name : {"Asia/Tokyo", "Europe/Berlin", "NPT-5:45", "America/St_Johns", "UTC0", "Bad/Zone"}) {
        SCOPED_TRACE(name);
        ZoneScope zone(name);
        for (const std::int64_t at : {kJanuary2024, kJanuary2024 + 180 * kDay}) {
            expectSame(cLocal(at), sim::localTimeAt(at * 1000), at);
        }
        // Within a second, allowing for the moment between the reads.
        const std::time_t before = std::time(nullptr);
        std::tm got = tmOf(sim::localTimeNow());
        std::tm expected = cLocal(before);
        got.tm_isdst = expected.tm_isdst;
        const auto ahead = timegm(&got) - timegm(&expected);
        EXPECT_TRUE(ahead >= 0 && ahead <= 1) << ahead << " s";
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
