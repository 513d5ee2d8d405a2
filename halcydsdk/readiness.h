#pragma once

// Why the virtual endpoints are missing: the device node and every endpoint of
// the device are looked at within 200 ms and classified.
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
};

const char *readinessStateText(std::int32_t state);
ReadinessReport evaluateEndpointReadiness();
std::uint32_t checkEndpointReadiness();
void logReadinessReport(const ReadinessReport &report);
void logReadinessHints(const ReadinessReport &report);
std::u16string formatEndpointList(const std::vector<EndpointEntry> &entries);

} // namespace halcyd
