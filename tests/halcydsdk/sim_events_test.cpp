// The simulated system's events under threads, as the pumps and the state
// waits use them: every set wakes its waiter, none is lost, and a
// manual-reset event releases every thread that waits on it.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halcydsdk/sim/driver.h"
#include "sim_fixture.h"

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

// A wait ended from its own callback cannot be joined there: the next blocking
// unregistration (the library's stop) waits for that thread too, so no
// callback runs on after it, and no thread is left behind.
TEST(SimWaits, WaitEndedFromItsOwnCallbackIsJoinedByTheNextBlockingUnregistration) {
    using namespace sim;
    struct SelfEnding {
        HANDLE wait = nullptr;
        std::atomic<bool> refusedBlocking{false}, unregistered{false}, returned{false};
        static void callback(void *context, bool) {
            auto *self = static_cast<SelfEnding *>(context);
            self->refusedBlocking = !UnregisterWaitBlocking(self->wait);
            self->unregistered = UnregisterWait(self->wait) != FALSE;
            // Still inside the callback when the owner stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            self->returned = true;
        }
    };
    const int before = threadsInProcess();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        HANDLE ending = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        SelfEnding self;
        HANDLE otherWait = nullptr;
        ASSERT_TRUE(RegisterWaitForSingleObject(&self.wait, ending, &SelfEnding::callback, &self, INFINITE,
                                                WT_EXECUTEINWAITTHREAD));
        ASSERT_TRUE(RegisterWaitForSingleObject(
            &otherWait, other, [](void *, bool) {}, nullptr, INFINITE, WT_EXECUTEINWAITTHREAD));
        SetEvent(ending);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!self.unregistered && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(self.unregistered);
        EXPECT_TRUE(self.refusedBlocking) << "a wait cannot wait for its own thread";
        ASSERT_TRUE(UnregisterWaitBlocking(otherWait));
        EXPECT_TRUE(self.returned) << "the ended wait's callback ran on after the owner stopped";
        EXPECT_TRUE(threadsComeDownTo(before))
            << "a wait thread remains: " << threadsInProcess() << ", " << before << " before";
        CloseHandle(ending);
        CloseHandle(other);
    }
}

} // namespace
} // namespace halcyd::test
