/*
 * These tests drive the UDP echo check over loopback sockets, mostly through NetworkCheckerManager
 * and partly by calling UdpEchoPinger directly. In the usual path check() starts a task,
 * ResultWaiter blocks until the result event arrives from the checker, and the test compares
 * reported loss and round trip with what a UdpEchoServer saw. The server's own counts and time
 * bounds are the reference, so timing assertions do not depend on an idle machine. The later tests
 * cover refused starts, the arithmetic of MeanRtt and Statistics, and a completion callback that
 * throws.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <Poco/Delegate.h>
#include <gtest/gtest.h>

#include "biz_common/network_manager/networkcheckermanager.h"
#include "biz_common/network_manager/udpechopinger.h"
#include "support/udp_echo_server.h"

using network::NetworkCheckerManager;
using network::PingCheckGroup;
using network::PingCheckTask;
using network::PingCheckTaskResult;
using network::UdpEchoPinger;
using network::UdpEchoTarget;
using quillon::test::UdpEchoServer;

namespace {

// Collects the checker's results; waits are bounded far above a check's length.
class ResultWaiter {
public:
    // Subscribes for the lifetime of the object. The waiter must exist before StartPingCheck is
    // called, or an early result could be missed, and must be destroyed before the checker it
    // refers to.
    explicit ResultWaiter(NetworkCheckerManager &checker) : checker_(checker) {
        checker_.pingCheckTaskResultEvent += Poco::delegate(this, &ResultWaiter::onResult);
    }
    // Removal works because Poco compares delegates by object and method, so this freshly built
    // one matches the one added in the constructor.
    ~ResultWaiter() { checker_.pingCheckTaskResultEvent -= Poco::delegate(this, &ResultWaiter::onResult); }

    // The predicate is tested before the first sleep and after each wake-up, so a result that
    // arrived earlier counts and a spurious wake-up does not. Returns false if fewer than count
    // results came in time.
    bool waitFor(size_t count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return results_.size() >= count; });
    }
    // Returns a copy made under the lock, since a later push_back may move the vector's elements.
    // An index with no result throws std::out_of_range.
    PingCheckTaskResult at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.at(i);
    }

private:
    // Runs on whichever thread raises the event, so the vector is changed under the same mutex
    // that the waiting test thread uses for its predicate.
    void onResult(const void *, const PingCheckTaskResult &result) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
        wake_.notify_all();
    }

    NetworkCheckerManager &checker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<PingCheckTaskResult> results_;
};

// Runs one task to its end and returns its first result. The waiter is declared after the checker
// and is therefore destroyed first, unsubscribing while the checker still exists. The function
// returns a value, so it cannot use ASSERT macros; when no result comes, at(0) throws and the test
// fails there.
PingCheckTaskResult check(const PingCheckTask &task) {
    NetworkCheckerManager checker;
    ResultWaiter waiter(checker);
    EXPECT_TRUE(checker.StartPingCheck(task));
    EXPECT_TRUE(waiter.waitFor(1));
    return waiter.at(0);
}

// The average in milliseconds, leaving out one shortest and one longest of six
// or more as the check does with its round trips; -1 for none.
double trimmedMeanMs(std::vector<int64_t> micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.size() >= 6) {
        // After sorting, the extremes are the first and last elements, so {1, 10, 10, 10, 10, 100}
        // keeps the four tens. With five values nothing is dropped.
        micros = std::vector<int64_t>(micros.begin() + 1, micros.end() - 1);
    }
    if (micros.empty()) {
        return -1;
    }
    // The 0.0 start value makes the sum a double; an integer start would cut off fractions while
    // adding.
    return std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size()) / 1000.0;
}

// The round trip a check reports for an echo service must be the true one
// within 3 ms (a trip under one millisecond counts as one). A busy machine may
// stop a thread anywhere; the service's bounds on each trip hold regardless.
void expectRoundTripOf(const UdpEchoServer &echo, int32_t rtt) {
    // Each trip has a lower and an upper bound in microseconds, and averaging the two sets
    // separately gives the range the reported value must fall in. Bounds averaging 100 ms and 104
    // ms admit 97 to 107. For trips averaging 0.2 ms the upper limit is 1 + 3 = 4, because the
    // check reports at least 1.
    std::vector<int64_t> least, most;
    for (const auto &trip : echo.trips()) {
        least.push_back(trip.leastMicros);
        most.push_back(trip.mostMicros);
    }
    EXPECT_GE(rtt, trimmedMeanMs(least) - 3);
    EXPECT_LE(rtt, std::max(1.0, trimmedMeanMs(most)) + 3);
}

// Builds a destination for the tests that bypass check(). The result fields keep their defaults,
// which the Statistics test relies on for its rows without replies.
UdpEchoTarget target(const std::string &host, uint16_t port) {
    UdpEchoTarget t;
    t.host = host;
    t.port = port;
    t.flags = network::kUdpEchoTargetProbe;
    return t;
}

} // namespace

TEST(UdpEchoPingTest, ServerBehaviourGivesItsLossAndRoundTrip) {
    struct Case {
        const char *name;
        UdpEchoServer::Mode mode;
        int delayMs;
        double loss;
        bool measured;
        // Probes the server must have seen.
        int leastReceived;
    };
    // Three of six answers give a loss of 0.5, and a duplicate does not push the loss below 0. A
    // reply that is too late, too short, from the wrong address or with an unknown counter is the
    // same as no reply, hence 1.0 with no round trip.
    const Case cases[] = {
        {"echo", UdpEchoServer::Mode::Echo, 0, 0.0, true, 6},
        {"every other dropped", UdpEchoServer::Mode::DropEveryOther, 0, 0.5, true, 6},
        {"every reply late", UdpEchoServer::Mode::Delay, 600, 1.0, false, 6},
        {"duplicated replies", UdpEchoServer::Mode::Duplicate, 0, 0.0, true, 6},
        {"answers from another address", UdpEchoServer::Mode::AnswerFromOtherAddress, 0, 1.0, false, 6},
        {"short answers", UdpEchoServer::Mode::Short, 0, 1.0, false, 6},
        {"answers carrying a counter never sent", UdpEchoServer::Mode::Forge, 0, 1.0, false, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpEchoServer echo({c.mode, c.delayMs});
        const PingCheckTaskResult result = check(PingCheckTask{"t1", {PingCheckGroup{0, echo.port(), {"127.0.0.1"}}}});
        // The asserts leave the test before results[0] is indexed, so a missing entry is a failure
        // and not a read past the end.
        ASSERT_EQ(result.task_id, "t1");
        ASSERT_EQ(result.results.size(), 1u);
        EXPECT_EQ(result.results[0].host, "127.0.0.1");
        EXPECT_EQ(result.results[0].port, echo.port());
        EXPECT_DOUBLE_EQ(result.results[0].loss, c.loss);
        if (c.measured) {
            EXPECT_GE(result.results[0].rtt, 1);
            EXPECT_LT(result.results[0].rtt, UdpEchoPinger::kLateMs);
        } else {
            EXPECT_EQ(result.results[0].rtt, -1);
        }
        // Together the two bounds demand exactly six probes, since leastReceived is 6 in each row.
        // A lost answer must not cause an extra probe.
        EXPECT_GE(echo.received(), c.leastReceived);
        EXPECT_LE(echo.received(), 6);
    }
}

TEST(UdpEchoPingTest, RepeatedAndFloodedRepliesCountOncePerProbeAndCutNoOtherHostsWaitShort) {
    // Beside each host that answers too often, an honest host that holds every
    // answer 100 ms: the replies of the first must not end the wait for its.
    constexpr int kHonestDelayMs = 100;
    struct Case {
        const char *name;
        UdpEchoServer::Options options;
        double loss;
    };
    // The first row yields six replies, as many as six answered probes would, but they all belong
    // to one probe, so the loss is still 5/6. Counting datagrams would report 0 and end the wait
    // early.
    const Case cases[] = {
        {"one probe in six answered, six times over", {UdpEchoServer::Mode::Echo, 0, "127.0.0.2", "", 6, 6}, 5.0 / 6},
        {"every reply three times", {UdpEchoServer::Mode::Echo, 0, "127.0.0.2", "", 1, 3}, 0.0},
        {"copies of one reply flooded", {UdpEchoServer::Mode::Flood, 0, "127.0.0.2", "", 1, 400}, 5.0 / 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpEchoServer noisy(c.options);
        UdpEchoServer honest({UdpEchoServer::Mode::Delay, kHonestDelayMs, "127.0.0.3"});
        // Results come back in the order of the groups, so index 0 is the noisy host and index 1
        // the honest one.
        const PingCheckTaskResult result = check(PingCheckTask{
            "t", {PingCheckGroup{0, noisy.port(), {"127.0.0.2"}}, PingCheckGroup{0, honest.port(), {"127.0.0.3"}}}});
        ASSERT_EQ(result.results.size(), 2u);
        EXPECT_EQ(noisy.received(), 6);
        EXPECT_EQ(honest.received(), 6);
        // The tolerance admits a loss kept in whole percent, such as 0.83 for 5/6, while one probe
        // more or less would shift it by about 0.17.
        EXPECT_NEAR(result.results[0].loss, c.loss, 0.05);
        EXPECT_NEAR(result.results[1].loss, 0.0, 0.05);
        expectRoundTripOf(noisy, result.results[0].rtt);
        expectRoundTripOf(honest, result.results[1].rtt);
        // Confirms from the server's own clock that the answers really were held back; without the
        // delay the case would say nothing about a wait cut short.
        EXPECT_GE(trimmedMeanMs(honest.heldMicros()), kHonestDelayMs);
    }
}

TEST(UdpEchoPingTest, OneDestinationGetsSixProbesAndTheLoopEndsAtSixReplies) {
    UdpEchoServer echo;
    std::vector<UdpEchoTarget> targets{target("127.0.0.1", echo.port())};
    UdpEchoPinger pinger;
    const auto begin = std::chrono::steady_clock::now();
    // Called directly on this thread, so ping() has filled the target when it returns and the
    // elapsed time covers the whole loop.
    pinger.ping(targets, 25, 10, 6, 5000, -1);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(echo.received(), 6);
    // Here the loss is a whole percentage from 0 to 100, unlike the fraction from 0 to 1 in a
    // task's result.
    EXPECT_EQ(targets[0].loss_percent, 0);
    EXPECT_GE(targets[0].avg, 1);
    // The window is 500 ms; six replies end it long before.
    EXPECT_LT(took, std::chrono::milliseconds(450));
}

// Two groups name the same address with different ports. The second server gets nothing, yet both
// groups have an entry: each keeps its own port and shares the single measurement, so the round
// trips are equal.
TEST(UdpEchoPingTest, AnAddressInTwoGroupsIsProbedOnceWithTheFirstGroupsPort) {
    UdpEchoServer first;
    UdpEchoServer second;
    const PingCheckTaskResult result = check(PingCheckTask{
        "t2", {PingCheckGroup{0, first.port(), {"127.0.0.1"}}, PingCheckGroup{0, second.port(), {"127.0.0.1"}}}});
    ASSERT_EQ(result.results.size(), 2u);
    EXPECT_EQ(first.received(), 6);
    EXPECT_EQ(second.received(), 0);
    EXPECT_EQ(result.results[0].port, first.port());
    EXPECT_EQ(result.results[1].port, second.port());
    EXPECT_EQ(result.results[0].rtt, result.results[1].rtt);
    EXPECT_DOUBLE_EQ(result.results[0].loss, 0.0);
    EXPECT_DOUBLE_EQ(result.results[1].loss, 0.0);
}

// Unusable hosts keep their place in the result instead of being dropped: 4 + 1 + 1 + 1 = 7
// entries. They include an IPv6 literal, a name and an address with five parts. The ports 0, 70000
// and -5 lie outside 1 to 65535; cut to 16 bits, 70000 would silently become 4464.
TEST(UdpEchoPingTest, HostsThatCannotBeProbedAreReportedUnmeasured) {
    UdpEchoServer echo;
    const int port = echo.port();
    const PingCheckTaskResult result = check(PingCheckTask{
        "t3",
        {PingCheckGroup{0, port, {"::1", "localhost", "127.0.0.1.5", ""}}, PingCheckGroup{0, 0, {"127.0.0.1"}},
         PingCheckGroup{0, 70000, {"127.0.0.1"}}, PingCheckGroup{0, -5, {"127.0.0.1"}}}});
    ASSERT_EQ(result.results.size(), 7u);
    for (const auto &host : result.results) {
        SCOPED_TRACE(host.host);
        EXPECT_EQ(host.rtt, -1);
        EXPECT_DOUBLE_EQ(host.loss, 1.0);
    }
    // The echo service listens on a valid port, so a host name that was resolved and probed after
    // all would show up here.
    EXPECT_EQ(echo.received(), 0);
}

TEST(UdpEchoPingTest, AnEmptyTaskWaitsOneWindowAndReportsNothing) {
    const auto begin = std::chrono::steady_clock::now();
    const PingCheckTaskResult result = check(PingCheckTask{"empty", {}});
    // The bound sits slightly under the 500 ms window to allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(490));
    EXPECT_EQ(result.task_id, "empty");
    EXPECT_TRUE(result.results.empty());
}

TEST(UdpEchoPingTest, ARefusedDestinationDoesNotStarveTheOthers) {
    // Without broadcast permission every send to it fails at once.
    UdpEchoServer echo;
    // The refused address comes first, so its failed sends precede those to the good host, which
    // must still receive all six probes.
    const PingCheckTaskResult result =
        check(PingCheckTask{"t4", {PingCheckGroup{0, echo.port(), {"255.255.255.255", "127.0.0.1"}}}});
    ASSERT_EQ(result.results.size(), 2u);
    EXPECT_EQ(result.results[0].rtt, -1);
    EXPECT_DOUBLE_EQ(result.results[0].loss, 1.0);
    EXPECT_GE(result.results[1].rtt, 1);
    EXPECT_DOUBLE_EQ(result.results[1].loss, 0.0);
    EXPECT_EQ(echo.received(), 6);
}

// The first task is empty but occupies the only pool thread for a whole window, so the second
// start finds none free. It is told by the return value, and the first task still delivers its
// result.
TEST(UdpEchoPingTest, StartIsRefusedWhenThePoolHasNoFreeThread) {
    NetworkCheckerManager checker(1);
    ResultWaiter waiter(checker);
    EXPECT_TRUE(checker.StartPingCheck(PingCheckTask{"first", {}}));
    EXPECT_FALSE(checker.StartPingCheck(PingCheckTask{"second", {}}));
    ASSERT_TRUE(waiter.waitFor(1));
    EXPECT_EQ(waiter.at(0).task_id, "first");
}

TEST(UdpEchoPingTest, MeanRttLeavesOutOneMinimumAndOneMaximumFromSixValues) {
    struct Case {
        std::vector<int32_t> rtts;
        bool trim;
        int32_t mean;
    };
    // The mean is an integer division that drops the fraction: 141 / 6 is 23.5 and gives 23, and
    // 29 / 6 gives 4. No values at all give -1.
    const Case cases[] = {
        {{}, true, -1},
        {{5}, true, 5},
        {{1, 2, 3, 4, 5}, true, 3},            // fewer than six: all
        {{1, 10, 10, 10, 10, 100}, true, 10},  // outliers out
        {{1, 10, 10, 10, 10, 100}, false, 23}, // 141 / 6
        {{7, 7, 7, 7, 7, 7}, true, 7},         // minimum and maximum are one element
        {{3, 4, 4, 4, 4, 4, 9, 9}, true, 4},   // only the first maximum goes: 29 / 6
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UdpEchoPinger::MeanRtt(c.rtts, c.trim), c.mean) << ::testing::PrintToString(c.rtts);
    }
}

TEST(UdpEchoPingTest, StatisticsFromRoundTripsAndProbesSent) {
    struct Case {
        std::vector<int32_t> rtts;
        int32_t sent;
        int32_t avg, min, max, variance, loss;
    };
    // Loss is 100 minus the truncated share of replies, so 5 of 7 gives 100 - 71 = 29. Eight
    // replies to six probes would come to -33 and are held at 0. Minimum and maximum are taken
    // after the outliers are removed, hence 10 and 12 in the fourth row.
    const Case cases[] = {
        {{}, 0, -1, -1, -1, -1, 100},                    // nothing sent: unchanged
        {{}, 6, -1, -1, -1, -1, 100},                    // every probe lost
        {{2, 4, 6}, 6, 4, 2, 6, 2, 50},                  // (4 + 0 + 4) / 3
        {{1, 10, 10, 12, 10, 100}, 6, 10, 10, 12, 1, 0}, // outliers out: 10,10,12,10 -> avg 10, var 4 / 4
        {{5, 5, 5, 5, 5, 5, 5, 5}, 6, 5, 5, 5, 0, 0},    // more replies than probes
        {{3, 3, 3, 3, 3}, 7, 3, 3, 3, 0, 29},            // 100 - 500 / 7
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rtts) + " sent " + std::to_string(c.sent));
        // A fresh target for each row, because the first two expect fields that still hold their
        // defaults.
        UdpEchoTarget t = target("10.0.0.1", 1);
        UdpEchoPinger::Statistics(t, c.rtts, c.sent);
        EXPECT_EQ(t.avg, c.avg);
        EXPECT_EQ(t.min, c.min);
        EXPECT_EQ(t.max, c.max);
        EXPECT_EQ(t.variance, c.variance);
        EXPECT_EQ(t.loss_percent, c.loss);
    }
}

TEST(UdpEchoPingTest, AThrowingCompletionIsCaughtAndTheRunnableStillEnds) {
    int calls = 0;
    // The runnable deletes itself; a leak or a second deletion would show under the sanitizers.
    auto *runnable = new network::NetworkCheckPingRunnable(
        PingCheckTask{"throws", {PingCheckGroup{0, 0, {"10.0.0.1"}}}}, [&](const PingCheckTaskResult &result) {
            // Counted before the throw, so the final check can tell a callback that ran and threw
            // from one that was not called. The host has port 0 and cannot be probed but still
            // yields one result.
            ++calls;
            EXPECT_EQ(result.results.size(), 1u);
            throw std::runtime_error("subscriber failed");
        });
    // The callback runs inside this call, which is why capturing the local counter by reference
    // works. The pointer dangles afterwards and must not be used or deleted.
    runnable->run();
    EXPECT_EQ(calls, 1);
}
