/*
 * Expects the first elapsed reading to fall below one second, the next not to go back, and system
 * time to count from 1601.
 */
#include <gtest/gtest.h>

#include "base/multitask/process_clock.h"

TEST(ProcessClock, ElapsedStartsNearZeroAndSystemTimeUses1601Epoch) {
    int64_t first = Common::getElapsedMicros();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 1000000);
    EXPECT_GE(Common::getElapsedMicros(), first);
    // 2020-01-01 in microseconds since 1601 is 13,222,310,400 s.
    EXPECT_GT(Common::getSystemTimeMicros(), 13222310400LL * 1000000LL);
}
