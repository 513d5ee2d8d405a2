/*
 * Holds a table from virtual key to toggled state and serves it through the platform's lock key
 * source for the object's lifetime; a mutex lets the test set keys while another thread queries
 * them.
 */
#pragma once

// Lock keys whose toggled state the test sets.
#include <map>
#include <mutex>

#include "platform/lock_keys.h"

namespace quillon::test {

class FakeLockKeys : public platform::LockKeySource {
public:
    FakeLockKeys() { platform::setLockKeySource(this); }
    ~FakeLockKeys() override { platform::setLockKeySource(nullptr); }
    FakeLockKeys(const FakeLockKeys &) = delete;
    FakeLockKeys &operator=(const FakeLockKeys &) = delete;

    void set(int virtualKey, bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        toggled_[virtualKey] = on;
    }
    bool isToggled(int virtualKey) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = toggled_.find(virtualKey);
        // A key the test has not set counts as off.
        return it != toggled_.end() && it->second;
    }

private:
    std::mutex mutex_;
    std::map<int, bool> toggled_;
};

} // namespace quillon::test
