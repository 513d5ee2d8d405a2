#pragma once

// A test executable that is about to run out of the test runner's time is
// taken for a hang: shortly before the runner would kill it without a word,
// the watchdog prints the stack of every thread and ends the executable, so
// that a hang seen only on a busy machine says where it waits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillon::test {

class HangWatchdog : public ::testing::EmptyTestEventListener {
public:
    // The test runner's scripts give each executable its limit in
    // QUILLON_TEST_HANG_LIMIT_S, a little under the runner's own time-out for
    // it. Without that variable (a test run by hand, under a debugger) there is
    // no watchdog: nullptr.
    static HangWatchdog *fromEnvironment();

    explicit HangWatchdog(std::chrono::seconds limit);
    ~HangWatchdog() override;
    HangWatchdog(const HangWatchdog &) = delete;
    HangWatchdog &operator=(const HangWatchdog &) = delete;

    void OnTestStart(const ::testing::TestInfo &info) override;
    void OnTestEnd(const ::testing::TestInfo &info) override;

private:
    using Clock = std::chrono::steady_clock;
    void run();

    const std::chrono::seconds limit_;
    // The runner's time counts for the whole executable, not per test.
    const Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string test_; // empty between tests
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};

} // namespace quillon::test
