#pragma once

// The driver check before start: leave the driver alone, update it, install
// it from the package beside the host, or give up with a code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd {

struct VirtualDeviceState {
    bool present = false;
    bool started = false;
    std::u16string serviceName;
};

bool queryVirtualDevice(VirtualDeviceState &state, DWORD *status = nullptr, DWORD *problem = nullptr);
std::optional<std::u16string> getServiceBinaryPath(const std::u16string &serviceName);
std::u16string normalizeServiceImagePath(const std::u16string &path);
bool readServiceParameter(const std::u16string &serviceName, const std::u16string &valueName, std::vector<BYTE> &bytes,
                          DWORD &type);
bool isDriverInitPending(const std::u16string &serviceName);
// Whether a package file exists; any failure other than absence is logged and
// counts as absent, it never throws.
bool packageFileExists(const std::u16string &path);

} // namespace halcyd
