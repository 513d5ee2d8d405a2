#pragma once

// A test that runs far longer than any test here needs is taken for a hang:
// the watchdog prints the stack of every thread of the test executable and
// ends it. A hang that shows only on a busy machine then says where it waits,
// instead of being killed without a word by the test runner's time-out.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillon::test {

class HangWatchdog : public ::testing::EmptyTestEventListener {
public:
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
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string test_; // empty between tests
    Clock::time_point deadline_ = Clock::time_point::max();
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillon::test
