#pragma once

// Waits, without running events, until a condition holds or the time is up:
// for the selection tests, whose threads have no event loop. The time only
// guards against a hang; how long the wait takes is the load's.
//
//   ASSERT_TRUE(quillon::test::waitForSelection([&] { return offers.load() == 1; }, 10000));
#include <chrono>
#include <thread>

namespace quillon::test {

template <typename Condition> bool waitForSelection(Condition condition, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quillon::test
