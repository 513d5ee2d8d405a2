#pragma once

#include <cstdint>

namespace OrvoGuest {

// A cloud PC's balance alert, pushed by the server to the main model and by the
// peer to a control session. Both raise this one record, so a file that sees
// both events never meets two different types of one name.
struct CloudDeviceBalanceAlertInfo {
    int32_t minuteThreshold = 0; // only the peer's alert carries it
    int32_t alertBalance = 0;
};

} // namespace OrvoGuest
