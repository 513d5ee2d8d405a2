#pragma once

// A power status for tests: while one lives, GetSystemPowerStatus answers from it.
#include "platform/power_status.h"

namespace quillon::test {

class FakePowerStatus : public platform::PowerStatusSource {
public:
    FakePowerStatus() { platform::setPowerStatusSource(this); }
    ~FakePowerStatus() override { platform::setPowerStatusSource(nullptr); }
    FakePowerStatus(const FakePowerStatus &) = delete;
    FakePowerStatus &operator=(const FakePowerStatus &) = delete;

    bool powerStatus(platform::PowerStatus &out) override {
        if (fail) {
            return false;
        }
        out = status;
        return true;
    }

    platform::PowerStatus status;
    bool fail = false;
};

} // namespace quillon::test
