/*
 * Checks callbacks that stop running once their owner is destroyed or their flag cancelled, and
 * pointers that turn null when their object goes. The callback tests wrap lambdas, end the owner
 * or the flag, and then call the wrappers again while counting the runs. The guard tests destroy
 * objects in a chosen order and read the slots that pointed at them.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "xbase/guard_object.h"
#include "xbase/weak_callback.h"

namespace {

// Has two separate lifetimes to wrap with: the base class covers the whole object, while poll can
// be cancelled on its own as the owner lives on.
struct Owner : xbase::SupportWeakCallback {
    int calls = 0;
    int add(int a, int b) {
        ++calls;
        return a + b;
    }
    xbase::WeakCallbackFlag poll;
};

TEST(WeakCallback, RunsWhileOwnerLivesAndReportsExpiryAfter) {
    auto owner = std::make_unique<Owner>();
    Owner *raw = owner.get();
    std::function<int(int, int)> sum = owner->toWeakCallback([raw](int a, int b) { return raw->add(a, b); });
    auto check = owner->toWeakCallback([] { return true; });
    std::function<void()> touch = owner->toWeakCallback([raw] { raw->calls += 10; });
    EXPECT_EQ(sum(2, 3), 5);
    EXPECT_TRUE(check());
    touch();
    // One from add plus the 10 that touch adds.
    EXPECT_EQ(owner->calls, 11);
    EXPECT_FALSE(check.expired());

    owner.reset();
    // Expired: nothing runs (the owner is gone, so touching it would be a use after free
    // that the sanitizer reports) and the result is value-initialised.
    EXPECT_EQ(sum(2, 3), 0);
    EXPECT_FALSE(check());
    touch();
    EXPECT_TRUE(check.expired());
}

TEST(WeakCallbackFlag, CancelExpiresOnlyItsOwnCallbacksAndHasUsedFollows) {
    Owner owner;
    EXPECT_FALSE(owner.poll.hasUsed());
    int ownRuns = 0, memberRuns = 0;
    auto own = owner.toWeakCallback([&] { ++ownRuns; });
    auto early = owner.poll.toWeakCallback([&] { ++memberRuns; });
    EXPECT_TRUE(owner.poll.hasUsed());
    owner.poll.cancel();
    // Cancelling also takes back the used state that wrapping early had set.
    EXPECT_FALSE(owner.poll.hasUsed());
    auto late = owner.poll.toWeakCallback([&] { ++memberRuns; });
    early();
    own();
    late();
    EXPECT_EQ(ownRuns, 1);
    // The one run is late's: it was wrapped after the cancel, early before it.
    EXPECT_EQ(memberRuns, 1);
    EXPECT_TRUE(early.expired());
    // A new flag never revives an expired callback.
    early();
    EXPECT_EQ(memberRuns, 1);
}

TEST(WeakCallbackFlag, DoublyWrappedCallbackNeedsBothFlags) {
    struct Case {
        bool cancelMember;
        bool destroyOwner;
        bool runs;
    };
    // In the last row member is still live, so outer does call inner; inner finds its owner gone
    // and returns a value-initialised bool, which is the false that outer hands on.
    const Case cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        auto owner = std::make_unique<Owner>();
        xbase::WeakCallbackFlag member; // outlives the owner in this table
        int runs = 0;
        auto inner = owner->toWeakCallback([&runs] {
            ++runs;
            return true;
        });
        auto outer = member.toWeakCallback(inner);
        if (c.cancelMember) {
            member.cancel();
        }
        if (c.destroyOwner) {
            owner.reset();
        }
        EXPECT_EQ(outer(), c.runs);
        EXPECT_EQ(runs, c.runs ? 1 : 0);
    }
}

struct Guarded : xbase::GuardObject {
    int value = 3;
};

TEST(GuardObject, DestructionClearsItsSlotsOnly) {
    auto first = std::make_unique<Guarded>();
    auto second = std::make_unique<Guarded>();
    // Two slots watch the first object, so clearing has to reach more than one entry.
    xbase::GuardPtr<Guarded> a(first.get()), b(first.get()), c(second.get());
    EXPECT_EQ(a->value, 3);
    first.reset();
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), second.get());
    { Guarded unwatched; } // no entries: nothing to clear
    EXPECT_EQ(c.get(), second.get());
}

TEST(GuardObject, ReassignedSlotFollowsItsNewObject) {
    auto first = std::make_unique<Guarded>();
    auto second = std::make_unique<Guarded>();
    xbase::GuardPtr<Guarded> slot(first.get());
    // The assignment has to take the slot off the first object; left registered there, it would be
    // nulled by first.reset() while pointing at second.
    slot = second.get();
    first.reset();
    EXPECT_EQ(slot.get(), second.get());
    {
        xbase::GuardPtr<Guarded> copy(slot);
        EXPECT_EQ(copy.get(), second.get());
    } // a destroyed slot leaves the registry
    second.reset();
    EXPECT_FALSE(slot);
}

} // namespace
