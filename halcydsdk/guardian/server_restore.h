#pragma once

// Puts the sound server back after a host that ended with the virtual device
// loaded: each direction whose default is still the virtual device gets the
// saved default back (when the server still has it), then the device's
// modules are unloaded and the microphone's FIFO folder removed.
#include <string>

#include "halcydsdk/guardian/host_watch.h"

namespace halcyd::guardian {

struct RestoreOutcome {
    bool reached = false; // the server answered
    int defaultsRestored = 0;
    int modulesUnloaded = 0;
    std::string error; // the first failure, empty when none
};

// Every request is bounded by `timeoutMs`; the server is never started.
RestoreOutcome restoreServer(const HostOrders &orders, int timeoutMs);

} // namespace halcyd::guardian
