#pragma once

// Audio hardware that cannot be reached, as a sound server that is away: every
// question fails. Tests derive from it to add what they watch.
#include <cstdint>
#include <string>

#include "halcydsdk/sim/hardware.h"

namespace halcyd::test {

class UnreachableHardware : public sim::AudioHardware {
public:
    // ERROR_NOT_READY, as the sound server answers while it is away.
    static constexpr DWORD kNotReady = 21;

    bool snapshot(sim::HardwareSnapshot &) override { return false; }
    DWORD installVirtualDevice() override { return kNotReady; }
    DWORD removeVirtualDevice() override { return kNotReady; }
    bool defaults(std::u16string (&)[2]) override { return false; }
    HRESULT setDefaultEndpoint(std::int32_t, const std::u16string &) override { return E_FAIL; }
    bool openChannel(std::int32_t) override { return false; }
    void closeChannel(std::int32_t) override {}
    bool streamOpen(std::int32_t) override { return false; }
    bool status(std::int32_t, sim::HardwareTransfer &) override { return false; }
    bool transfer(std::int32_t, std::uint8_t *, std::int64_t, sim::HardwareTransfer &) override { return false; }
};

} // namespace halcyd::test
