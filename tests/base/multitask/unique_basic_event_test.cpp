/*
 * Registers Poco delegates on a UniqueBasicEvent through add and +=, then counts the calls that
 * one notify makes, so a duplicate registration would show up as an extra call. Listener records
 * calls per receiver, and g_freeCalls does the same for the free function.
 */
#include <thread>
#include <vector>

#include <Poco/Delegate.h>
#include <Poco/FunctionDelegate.h>
#include <gtest/gtest.h>

#include "base/multitask/unique_basic_event.h"

namespace {

struct Listener {
    std::vector<int> seen;
    int voidCalls = 0;
    void onValue(const void *, int &value) { seen.push_back(value); }
    void onVoid(const void *) { ++voidCalls; }
};

int g_freeCalls = 0;
void freeHandler(const void *, int &) {
    ++g_freeCalls;
}

TEST(UniqueBasicEvent, DuplicateDelegateIsCalledOnceAndItsHandleIsNull) {
    UniqueBasicEvent<int> event;
    Listener a, b;
    EXPECT_NE(event.add(Poco::delegate(&a, &Listener::onValue)), nullptr);
    // A duplicate add is reported by a null handle; the += lines below discard that answer, so
    // only the counts after notify can judge them.
    EXPECT_EQ(event.add(Poco::delegate(&a, &Listener::onValue)), nullptr);
    event += Poco::delegate(&a, &Listener::onValue);
    event += Poco::delegate(&b, &Listener::onValue); // another receiver registers
    g_freeCalls = 0;
    event += Poco::delegate(&freeHandler);
    event += Poco::delegate(&freeHandler);
    int value = 7;
    event.notify(this, value);
    EXPECT_EQ(a.seen, std::vector<int>{7});
    EXPECT_EQ(b.seen, std::vector<int>{7});
    EXPECT_EQ(g_freeCalls, 1);
}

TEST(UniqueBasicEvent, RemovedDelegateCanBeAddedAgainAndNullHandleRemovesNothing) {
    UniqueBasicEvent<int> event;
    Listener a;
    event.remove(nullptr);
    int value = 1;
    event.notify(this, value); // no delegates: nothing happens
    event += Poco::delegate(&a, &Listener::onValue);
    event.remove(nullptr);
    // Removal goes by an equal, newly built delegate instead of the handle, and it must also lift
    // the duplicate check so that the next add gets a handle again.
    event -= Poco::delegate(&a, &Listener::onValue);
    EXPECT_TRUE(event.empty());
    EXPECT_NE(event.add(Poco::delegate(&a, &Listener::onValue)), nullptr);
    event.notify(this, value);
    EXPECT_EQ(a.seen, std::vector<int>{1});
}

TEST(UniqueBasicEvent, VoidEventAndConcurrentAddsRegisterOnce) {
    UniqueBasicEvent<void> event;
    Listener a;
    // Eight threads make 800 registrations of one equal delegate; if the duplicate check and the
    // insertion were separate steps, two could slip in and voidCalls would exceed 1.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k) {
                event += Poco::delegate(&a, &Listener::onVoid);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    event.notify(this);
    EXPECT_EQ(a.voidCalls, 1);
}

} // namespace
