#pragma once

// What the routing socket tells about interfaces, addresses and default
// routes, folded into one state from which the network list is computed.
// Decoding is separate from the socket so that recorded messages can be
// replayed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/network_list.h"

namespace platform::netlink {

struct Link {
    std::string name;
    bool loopback = false;
    bool carrier = false;
};

struct RoutingState {
    std::map<int, Link> links;                             // by interface index
    std::map<int, std::set<std::string>> ipv4, ipv6;       // addresses by interface index
    std::set<std::pair<int, uint32_t>> default4, default6; // (interface, metric) of default routes
};

// Applies every complete message of a buffer read from the routing socket.
// Truncated messages end the buffer, messages of other types and ones too
// short for their header are skipped. Returns the number applied.
int apply(RoutingState &state, const uint8_t *data, size_t size);

// One network per interface other than loopback, ordered by interface index.
std::vector<NetworkProperties> networksOf(const RoutingState &state);

// What the list's subscribers are told when it goes from `before` to `after`:
// deletions first, then additions and connectivity changes in list order.
struct NetworkChange {
    enum class Kind { Added, Deleted, ConnectivityChanged };
    Kind kind;
    Guid id;
    int32_t connectivity = 0;
};
std::vector<NetworkChange> differences(const std::vector<NetworkProperties> &before,
                                       const std::vector<NetworkProperties> &after);

} // namespace platform::netlink
