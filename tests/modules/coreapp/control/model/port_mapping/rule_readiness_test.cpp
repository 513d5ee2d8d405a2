/*
 * Checks over real loopback sockets how a readiness set reports sockets that can be read or
 * written. Each cycle names its sockets through watch() and then calls wait(), which returns the
 * ready ones split by direction. The tests pin down the order of the results, that a socket not
 * named again drops out, and how a reset peer shows up.
 */
#include "modules/coreapp/control/model/port_mapping/rule_readiness.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

namespace {

using port_mapping::RuleReadiness;

// A connected loopback pair: `near` is what the set watches, `far` the other end.
struct Pair {
    Pair() {
        Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
        // The listen backlog completes this connect before anything accepts, so one thread can
        // build both ends; port 0 lets the system pick a free port.
        near.connect(server.address());
        far = server.acceptConnection();
    }
    Poco::Net::StreamSocket near;
    Poco::Net::StreamSocket far;
};

// Seconds, then microseconds: 0.2 s.
const Poco::Timespan kShortWait(0, 200000);

TEST(RuleReadiness, ReportsEachDirectionAskedForInTheOrderOfTheCycle) {
    Pair a, b, c;
    a.far.sendBytes("x", 1);
    c.far.sendBytes("y", 1);
    RuleReadiness readiness;
    // Named c, b, a, against creation order, so results sorted by age or descriptor would likely
    // fail.
    readiness.watch(c.near, RuleReadiness::kRead | RuleReadiness::kWrite);
    readiness.watch(b.near, RuleReadiness::kWrite);
    readiness.watch(a.near, RuleReadiness::kRead);
    const RuleReadiness::Ready ready = readiness.wait(kShortWait);
    ASSERT_EQ(ready.readable.size(), 2u);
    EXPECT_EQ(ready.readable[0], c.near);
    EXPECT_EQ(ready.readable[1], a.near);
    ASSERT_EQ(ready.writable.size(), 2u);
    // a could be written too but asked only for reading, so just c and b appear.
    EXPECT_EQ(ready.writable[0], c.near);
    EXPECT_EQ(ready.writable[1], b.near);
}

TEST(RuleReadiness, TheSetFollowsWhatEachCycleNames) {
    Pair a, b;
    b.far.sendBytes("x", 1);
    RuleReadiness readiness;
    readiness.watch(a.near, RuleReadiness::kRead | RuleReadiness::kWrite);
    readiness.watch(b.near, RuleReadiness::kRead);
    EXPECT_EQ(readiness.wait(kShortWait).readable.size(), 1u);
    EXPECT_EQ(readiness.watchedCount(), 2u);

    // b is no longer named and a is watched for nothing: both leave, and b's
    // unread byte is not reported.
    readiness.watch(a.near, 0);
    const RuleReadiness::Ready idle = readiness.wait(Poco::Timespan(0, 20000));
    EXPECT_TRUE(idle.readable.empty());
    EXPECT_TRUE(idle.writable.empty());
    EXPECT_EQ(readiness.watchedCount(), 0u);

    // a comes back for reading only: writable no more, readable once bytes come.
    a.far.sendBytes("y", 1);
    readiness.watch(a.near, RuleReadiness::kRead);
    const RuleReadiness::Ready back = readiness.wait(kShortWait);
    ASSERT_EQ(back.readable.size(), 1u);
    EXPECT_EQ(back.readable[0], a.near);
    EXPECT_TRUE(back.writable.empty());
}

TEST(RuleReadiness, AResetCountsAsReadyInTheDirectionWatched) {
    for (const int mode : {RuleReadiness::kRead, RuleReadiness::kWrite}) {
        Pair p;
        // Linger of zero makes close() send a reset instead of an orderly FIN.
        p.far.setLinger(true, 0);
        p.far.close();
        RuleReadiness readiness;
        readiness.watch(p.near, mode);
        const RuleReadiness::Ready ready = readiness.wait(kShortWait);
        // The direction not watched must stay empty, even though the reset affects both.
        EXPECT_EQ(ready.readable.size(), mode == RuleReadiness::kRead ? 1u : 0u) << mode;
        EXPECT_EQ(ready.writable.size(), mode == RuleReadiness::kWrite ? 1u : 0u) << mode;
    }
}

} // namespace
