/*
 * Counts the occurrences of a repeated condition and lets one through whenever the current gap has
 * passed since the last.
 */
#include "base/log/log_pacer.h"

#include <algorithm>
#include <chrono>

int64_t LogPacer::steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A gap of 0 would stay 0 when doubled, hence the minimum of 1.
LogPacer::LogPacer(int64_t firstGapMs, int64_t maxGapMs, Clock clock)
    : firstGapMs_(std::max<int64_t>(1, firstGapMs)), maxGapMs_(std::max(firstGapMs_, maxGapMs)),
      clock_(std::move(clock)), gapMs_(firstGapMs_) {}

bool LogPacer::shouldLog() {
    const int64_t now = clock_();
    ++held_;
    if (logged_ && now - lastLineMs_ < gapMs_) {
        return false;
    }
    // With gaps from 2000, lines at 0 and 2000 put the next at 6000.
    if (logged_) {
        // Doubled from the gap just waited, so the pace keeps slowing.
        gapMs_ = std::min(maxGapMs_, gapMs_ * 2);
    }
    logged_ = true;
    lastLineMs_ = now;
    sinceLastLine_ = held_;
    held_ = 0;
    return true;
}

void LogPacer::reset() {
    logged_ = false;
    gapMs_ = firstGapMs_;
    held_ = 0;
    sinceLastLine_ = 0;
}
