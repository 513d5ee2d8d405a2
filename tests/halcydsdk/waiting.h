#pragma once

// Waiting on real time, bounded, for what other threads and processes do.
#include <chrono>
#include <thread>

namespace halcyd::test {

// Waits until the condition holds, at most `limit`; polled, as a condition
// may ask the sound server (a process start each time).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds for all of `span` (polled), never sleeping through it blind.
template <class Condition> bool holdsFor(Condition condition, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

} // namespace halcyd::test
