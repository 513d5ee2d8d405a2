// The pacing of a repeated log line, on a clock the test moves.
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log_pacer.h"

namespace {

struct FakeClock {
    int64_t now = 0;
    LogPacer::Clock clock() {
        return [this] { return now; };
    }
};

// One occurrence per second for the given seconds: the seconds at which a line was allowed.
std::vector<int64_t> loggedSeconds(LogPacer &pacer, FakeClock &time, int64_t seconds) {
    std::vector<int64_t> logged;
    for (int64_t s = 0; s < seconds; ++s) {
        time.now = s * 1000;
        if (pacer.shouldLog()) {
            logged.push_back(s);
        }
    }
    return logged;
}

TEST(LogPacer, SaysItOnceThenAtDoublingGapsUpToTheCap) {
    FakeClock time;
    LogPacer pacer(2000, 16000, time.clock());
    const std::vector<int64_t> logged = loggedSeconds(pacer, time, 80);
    // Gaps of 2, 4, 8 and 16 s, then 16 s for good.
    EXPECT_EQ(logged, (std::vector<int64_t>{0, 2, 6, 14, 30, 46, 62, 78}));
}

TEST(LogPacer, ADayOfChecksEverySecondLeavesAFewDozenLines) {
    FakeClock time;
    LogPacer pacer(2000, 3600000, time.clock());
    const std::vector<int64_t> logged = loggedSeconds(pacer, time, 86400);
    EXPECT_EQ(logged.front(), 0);
    EXPECT_GE(logged.size(), 30u);
    EXPECT_LE(logged.size(), 40u);
    // Never more than the cap between two lines, once the gaps have grown to it.
    for (size_t i = 1; i < logged.size(); ++i) {
        EXPECT_LE(logged[i] - logged[i - 1], 3600) << i;
    }
}

TEST(LogPacer, EachLineCountsTheOccurrencesItStandsFor) {
    FakeClock time;
    LogPacer pacer(2000, 60000, time.clock());
    ASSERT_TRUE(pacer.shouldLog());
    EXPECT_EQ(pacer.sinceLastLine(), 1u);
    EXPECT_EQ(pacer.nextGapMs(), 2000);
    time.now = 1000;
    EXPECT_FALSE(pacer.shouldLog());
    time.now = 2000;
    ASSERT_TRUE(pacer.shouldLog());
    EXPECT_EQ(pacer.sinceLastLine(), 2u); // the one held back and this one
    EXPECT_EQ(pacer.nextGapMs(), 4000);
}

TEST(LogPacer, AfterTheConditionEndsTheNextOccurrenceIsLoggedAtOnceAndTheGapsStartAgain) {
    FakeClock time;
    LogPacer pacer(2000, 60000, time.clock());
    loggedSeconds(pacer, time, 40);
    EXPECT_GT(pacer.nextGapMs(), 2000);
    pacer.reset();
    time.now = 40500;
    EXPECT_TRUE(pacer.shouldLog());
    EXPECT_EQ(pacer.sinceLastLine(), 1u);
    EXPECT_EQ(pacer.nextGapMs(), 2000);
    time.now = 41500;
    EXPECT_FALSE(pacer.shouldLog());
}

// A clock that stands still (or a burst of calls) is not a reason to log again.
TEST(LogPacer, OccurrencesWithinOneGapAreHeldBack) {
    FakeClock time;
    LogPacer pacer(1000, 8000, time.clock());
    EXPECT_TRUE(pacer.shouldLog());
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(pacer.shouldLog());
    }
    time.now = 1000;
    EXPECT_TRUE(pacer.shouldLog());
    EXPECT_EQ(pacer.sinceLastLine(), 1001u);
}

} // namespace
