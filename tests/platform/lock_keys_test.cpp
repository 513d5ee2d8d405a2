// The lock keys' toggled state: off without an X display, and only the three
// lock keys ever answer.
#include <gtest/gtest.h>

#include "platform/lock_keys.h"
#include "support/fake_lock_keys.h"

namespace {

TEST(LockKeys, WithoutADisplayEveryKeyIsOffAndAFakeTakesOver) {
    for (int key : {platform::kVkCapital, platform::kVkNumLock, platform::kVkScroll, 0x41}) {
        EXPECT_FALSE(platform::lockKeys().isToggled(key)) << key;
    }
    {
        quillon::test::FakeLockKeys fake;
        fake.set(platform::kVkNumLock, true);
        EXPECT_TRUE(platform::lockKeys().isToggled(platform::kVkNumLock));
        EXPECT_FALSE(platform::lockKeys().isToggled(platform::kVkCapital));
    }
    EXPECT_FALSE(platform::lockKeys().isToggled(platform::kVkNumLock)) << "the host's source is back";
}

} // namespace
