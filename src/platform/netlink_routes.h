#pragma once

// What the routing socket tells about interfaces and addresses, and what the
// kernel answers when asked for its route to a public address, folded into one
// state from which the network list is computed. Decoding is separate from the
// socket so that recorded messages and answers can be replayed.
//
// The kernel announces no deletion of the IPv4 routes it flushes when an
// address goes or a link goes down, and a full-tunnel VPN or a policy table
// routes without any default route in the main table; so internet connectivity
// is never derived from route notices. Any notice is only a cue to ask the
// kernel again, per interface, whether it routes a public address out by it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/network_list.h"

namespace platform::netlink {

struct Link {
    std::string name;
    bool loopback = false;
    bool carrier = false;
};

struct RoutingState {
    std::map<int, Link> links;                       // by interface index
    // Addresses with their prefix ("10.0.0.5/24") by interface index.
    std::map<int, std::set<std::string>> ipv4, ipv6;
    // Interfaces by which the kernel routes the public address of the family,
    // as last asked (see publicRouteRequest).
    std::set<int> internet4, internet6;
};

// Applies every complete message of a buffer read from the routing socket.
// Truncated messages end the buffer, messages of other types and ones too
// short for their header are skipped. Returns the number applied; route, rule
// and next-hop notices count (they change what the kernel would route) but
// change nothing in the state themselves.
int apply(RoutingState &state, const uint8_t *data, size_t size);

// Addresses of the public internet that no private network claims; the kernel's
// routes to them stand for its routes to the internet.
inline constexpr const char *kPublicIpv4 = "198.41.0.4";
inline constexpr const char *kPublicIpv6 = "2001:503:ba3e::2:30";

// The request that asks the kernel for its route to the public address of
// `family` (AF_INET or AF_INET6) out by interface `interfaceIndex`, with the
// rules and tables it would use.
std::vector<uint8_t> publicRouteRequest(int family, int interfaceIndex, uint32_t sequence);

enum class RouteAnswer {
    None,      // the buffer holds no answer to the request
    Routed,    // the kernel routes the address out by the interface
    NotRouted, // no route, an error, or a route out by another interface
};
// Reads the answer to the request `sequence` from a buffer read from the
// socket it was sent on; messages of other requests are skipped.
RouteAnswer routeAnswer(const uint8_t *data, size_t size, uint32_t sequence, int interfaceIndex);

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
