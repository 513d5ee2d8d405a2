#pragma once

// The toggled state of the three lock keys, as the low bit of the host's key
// state reports it. Under an X display (Xvfb included) it is the keyboard's
// XKB indicator; with no display (the offscreen platform) every key is off.
// Tests install a fake (tests/support/fake_lock_keys.h).
namespace platform {

// Virtual-key codes of the lock keys.
constexpr int kVkCapital = 0x14;
constexpr int kVkNumLock = 0x90;
constexpr int kVkScroll = 0x91;

class LockKeySource {
public:
    virtual ~LockKeySource() = default;
    // False for a key that is not one of the three.
    virtual bool isToggled(int virtualKey) = 0;
};

LockKeySource &lockKeys();
// Replaces the source (not owned); null restores the host's.
void setLockKeySource(LockKeySource *source);

} // namespace platform
