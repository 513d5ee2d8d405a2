// The simulated system's events under threads, as the pumps and the state
// waits use them: every set wakes its waiter, none is lost, and a
// manual-reset event releases every thread that waits on it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halcydsdk/sim/driver.h"

namespace halcyd::test {
namespace {

TEST(SimEvents, PingPongLosesNoWakeUpWhileOthersWaitAndAManualEventReleasesThemAll) {
    using namespace sim;
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE unused = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    constexpr int kRounds = 2000;
    constexpr DWORD kLimitMs = 5000; // only reached when a wake-up is lost
    std::atomic<int> bounced{0}, released{0};
    std::thread partner([&] {
        HANDLE list[2] = {stop, ping};
        while (WaitForMultipleObjects(2, list, FALSE, kLimitMs) == WAIT_OBJECT_0 + 1) {
            ++bounced;
            SetEvent(pong);
        }
    });
    // Threads waiting on other events meanwhile, as the other pump and the
    // state waits do: the stop event alone ends their wait.
    std::vector<std::thread> bystanders;
    for (int i = 0; i < 3; ++i) {
        bystanders.emplace_back([&] {
            HANDLE list[2] = {unused, stop};
            if (WaitForMultipleObjects(2, list, FALSE, 4 * kLimitMs) == WAIT_OBJECT_0 + 1) {
                ++released;
            }
        });
    }
    int answered = 0;
    for (; answered < kRounds; ++answered) {
        SetEvent(ping);
        if (WaitForMultipleObjects(1, &pong, FALSE, kLimitMs) != WAIT_OBJECT_0) {
            break;
        }
    }
    SetEvent(stop);
    partner.join();
    for (auto &t : bystanders) {
        t.join();
    }
    EXPECT_EQ(answered, kRounds) << "a wake-up was lost";
    EXPECT_EQ(bounced.load(), kRounds);
    EXPECT_EQ(released.load(), 3);
    HANDLE again[1] = {stop};
    EXPECT_EQ(WaitForMultipleObjects(1, again, FALSE, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
    for (HANDLE h : {ping, pong, unused, stop}) {
        CloseHandle(h);
    }
}

} // namespace
} // namespace halcyd::test
