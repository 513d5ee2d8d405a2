#pragma once

// Why the virtual endpoints are missing: the device node and every endpoint of
// the device are looked at within 200 ms and classified. Ready means both
// virtual endpoints were seen active and none disabled; a device or endpoint
// that is absent, or could not be looked at, is not ready (the endpoint wait
// at start goes on waiting for it), a disabled one is reported as such.
#include <cstdint>
#include <string>
#include <vector>

namespace halcyd {

enum ReadinessState : std::int32_t {
    NotInstalled = 0,
    ParentDisabled = 1,
    EndpointDisabled = 2,
    EndpointNotPresent = 3,
    UnknownReadiness = 4,
};

struct EndpointEntry {
    std::int32_t flow;
    std::u16string name;
};

struct ReadinessReport {
    std::int32_t state = UnknownReadiness;
    std::vector<EndpointEntry> disabledEndpoints;
    std::vector<EndpointEntry> missingEndpoints;
    std::uint32_t devnodeStatus = 0;
    std::uint32_t devnodeProblem = 0;
    std::int32_t scanResult = 0;
    std::uint64_t elapsedMs = 0;
    // An active endpoint of the device was seen, per flow (render, capture).
    bool active[2] = {false, false};
};

const char *readinessStateText(std::int32_t state);
ReadinessReport evaluateEndpointReadiness();
// 0 when ready; the code of a disabled device or endpoint; else kErrGeneral.
// The state found goes to `state` when given.
std::uint32_t checkEndpointReadiness(std::int32_t *state = nullptr);
void logReadinessReport(const ReadinessReport &report);
void logReadinessHints(const ReadinessReport &report);
std::u16string formatEndpointList(const std::vector<EndpointEntry> &entries);

} // namespace halcyd
