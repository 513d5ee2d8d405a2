#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One network adapter as the host's adapter list (GetAdaptersInfo) shows it.
struct NetworkAdapter {
    std::string name;
    std::array<uint8_t, 8> address{}; // hardware address, addressLength bytes used
    uint32_t addressLength = 0;
    std::string ipv4; // the first IPv4 address, "0.0.0.0" when it has none
};

// The list of adapters (loopback excluded), in the system's order. Tests
// replace it with a fake (tests/support/fake_system.h).
class NetworkAdapterSource {
public:
    virtual ~NetworkAdapterSource() = default;
    // False when the list cannot be read.
    virtual bool adapters(std::vector<NetworkAdapter> &out) = 0;
};

NetworkAdapterSource &networkAdapters();
// Replaces the source (not owned); null restores the one reading getifaddrs.
void setNetworkAdapterSource(NetworkAdapterSource *source);

} // namespace platform
