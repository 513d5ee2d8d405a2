#pragma once

// Steps that a machine's routes go through, played with `ip` inside a private
// network namespace (support/network_namespace.h): a wired and a Wi-Fi
// interface with default routes, and a VPN interface, each a veth whose peer
// stays without addresses. Each step names the internet connectivity bits the
// network list owes every interface once it has settled, and how many
// speed-check requests the network monitor owes for the step (a network's
// internet flag changed while the machine reaches the internet).
//
//   PrivateNetworkNamespace ns;
//   ASSERT_TRUE(ns.run(quillon::test::kRouteSetup)) << ns.lastOutput();
//   for (const auto &step : quillon::test::routeSteps()) { ns.run(step.commands); ... }
#include <cstdint>
#include <vector>

namespace quillon::test {

inline constexpr const char *kWiredInterface = "qwan0";
inline constexpr const char *kWifiInterface = "qwifi0";
inline constexpr const char *kVpnInterface = "qvpn0";

inline constexpr int32_t kInternet4 = 0x40;
inline constexpr int32_t kInternet6 = 0x400;

inline constexpr const char *kRouteSetup =
    "ip link add qwan0 type veth peer name qwan0p && ip link add qwifi0 type veth peer name qwifi0p && "
    "ip link add qvpn0 type veth peer name qvpn0p && "
    "for i in qwan0 qwan0p qwifi0 qwifi0p qvpn0 qvpn0p; do ip link set $i up || exit 1; done && "
    "ip addr add 10.1.0.2/24 dev qwan0 && ip route add default via 10.1.0.1 dev qwan0 metric 100 && "
    "ip addr add 10.2.0.2/24 dev qwifi0 && ip route add default via 10.2.0.1 dev qwifi0 metric 600";

struct RouteStep {
    const char *name;
    const char *commands;
    // Internet bits of the wired, Wi-Fi and VPN interfaces once settled.
    int32_t wired, wifi, vpn;
    int speedChecks;
};

// The state right after kRouteSetup.
inline constexpr RouteStep kRouteStart{"set up", "", kInternet4, kInternet4, 0, 0};

inline std::vector<RouteStep> routeSteps() {
    return {
        // The kernel flushes the Wi-Fi default route with the address and
        // announces no deletion of it.
        {"Wi-Fi loses its lease", "ip addr del 10.2.0.2/24 dev qwifi0", kInternet4, 0, 0, 1},
        {"the lease comes back",
         "ip addr add 10.2.0.2/24 dev qwifi0 && ip route add default via 10.2.0.1 dev qwifi0 metric 600", kInternet4,
         kInternet4, 0, 1},
        {"Wi-Fi link goes down", "ip link set qwifi0 down", kInternet4, 0, 0, 1},
        // Its default route went with the link and nothing puts it back.
        {"Wi-Fi link comes up again", "ip link set qwifi0 up", kInternet4, 0, 0, 0},
        {"Wi-Fi default route added again", "ip route add default via 10.2.0.1 dev qwifi0 metric 600", kInternet4,
         kInternet4, 0, 1},
        // Carrier loss keeps the route in the table; the link carries nothing.
        {"wired carrier lost", "ip link set qwan0p down", 0, kInternet4, 0, 1},
        {"wired carrier back", "ip link set qwan0p up", kInternet4, kInternet4, 0, 1},
        {"wired address removed", "ip addr del 10.1.0.2/24 dev qwan0", 0, kInternet4, 0, 1},
        // The last way out goes: the machine has no internet, nobody is asked to measure.
        {"Wi-Fi default route deleted", "ip route del default dev qwifi0", 0, 0, 0, 0},
        {"full-tunnel VPN as the only way out",
         "ip addr add 10.8.0.2/32 dev qvpn0 && ip route add 0.0.0.0/1 dev qvpn0 && ip route add 128.0.0.0/1 dev qvpn0",
         0, 0, kInternet4, 1},
        {"VPN routes removed", "ip route del 0.0.0.0/1 dev qvpn0 && ip route del 128.0.0.0/1 dev qvpn0", 0, 0, 0, 0},
        // A table no rule points at routes nothing.
        {"VPN default route in a policy table", "ip route add default dev qvpn0 table 100", 0, 0, 0, 0},
        {"a rule points at the policy table", "ip rule add lookup 100 pref 100", 0, 0, kInternet4, 1},
        {"IPv6 on the wired interface",
         "ip -6 addr add 2001:db8:1::2/64 dev qwan0 nodad && ip -6 route add default via 2001:db8:1::1 dev qwan0",
         kInternet6, 0, kInternet4, 1},
        {"the rule removed", "ip rule del lookup 100 pref 100", kInternet6, 0, 0, 1},
        {"IPv6 default route deleted", "ip -6 route del default dev qwan0", 0, 0, 0, 0},
    };
}

} // namespace quillon::test
