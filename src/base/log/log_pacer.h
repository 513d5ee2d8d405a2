#pragma once

// Paces the log line of a condition that is checked again and again (a
// service that is not there, asked every second): the first occurrence is
// logged, later ones only after a gap that doubles each time, up to a cap, so
// a condition that lasts a day leaves a few dozen lines instead of one per
// check. Each logged line can say how many occurrences it stands for.
//
//   LogPacer pacer(2000, 3600000);
//   if (pacer.shouldLog()) {
//       LOG_INFO(LogModule::ClientIpc) << "still waiting (" << pacer.sinceLastLine() << " checks)";
//   }
//   ...
//   pacer.reset();   // the condition ended: its next occurrence is logged at once
//
// Not thread-safe: one owner thread. Tests pass a clock of their own.
#include <cstdint>
#include <functional>

class LogPacer {
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<int64_t()>;

    static int64_t steadyMillis();

    // firstGapMs: the gap after the first line; each later gap doubles, up to maxGapMs.
    LogPacer(int64_t firstGapMs, int64_t maxGapMs, Clock clock = &LogPacer::steadyMillis);

    // One occurrence: true when it is to be logged.
    bool shouldLog();
    // Occurrences the line that shouldLog just allowed stands for (itself and
    // the ones held back before it).
    uint64_t sinceLastLine() const { return sinceLastLine_; }
    // The gap before the next line may be logged.
    int64_t nextGapMs() const { return gapMs_; }
    // The condition ended: the next occurrence is logged at once and the gaps start again.
    void reset();

private:
    int64_t firstGapMs_;
    int64_t maxGapMs_;
    Clock clock_;
    bool logged_ = false;
    int64_t lastLineMs_ = 0;
    int64_t gapMs_;
    uint64_t held_ = 0;
    uint64_t sinceLastLine_ = 0;
};
