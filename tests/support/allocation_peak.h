#pragma once

// The most heap memory live at once while a piece of code runs, above what was
// live when it started: shows that a refusal happens before a large buffer is
// taken, not after. Counted through the address sanitizer's allocation hooks,
// so it counts only in the sanitizer build (the test build); elsewhere
// available() is false.
//
//   quillon::test::AllocationPeak peak;
//   convert(tinyFileClaimingGigabytes);
//   EXPECT_LT(peak.bytes(), 8u << 20);
//
// One measure at a time per process; allocations of every thread count, so
// the code measured should be the only thing running.
#include <cstddef>

namespace quillon::test {

class AllocationPeak {
public:
    AllocationPeak();
    ~AllocationPeak();
    AllocationPeak(const AllocationPeak &) = delete;
    AllocationPeak &operator=(const AllocationPeak &) = delete;

    static bool available();
    // The peak so far, in bytes.
    size_t bytes() const;
};

} // namespace quillon::test
