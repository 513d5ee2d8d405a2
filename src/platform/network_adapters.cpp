/*
 * Builds the adapter list from getifaddrs, merging the several entries the system gives for one
 * interface into one adapter. networkAdapters returns the replacement source if one is set and the
 * built-in one otherwise. The built-in source keeps no state between calls, so each call reads the
 * system anew.
 */
#include "platform/network_adapters.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

namespace {

class IfaddrsSource : public NetworkAdapterSource {
public:
    bool adapters(std::vector<NetworkAdapter> &out) override {
        out.clear();
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) {
            return false;
        }
        // Finds the adapter by name or appends one without an address. The reference holds until
        // the next append, so callers use it at once. An eth0 with one packet entry and two IPv4
        // entries ends as a single adapter.
        auto entry = [&out](const char *name) -> NetworkAdapter & {
            for (auto &a : out) {
                if (a.name == name) {
                    return a;
                }
            }
            NetworkAdapter a;
            a.name = name;
            a.ipv4 = "0.0.0.0";
            out.push_back(a);
            return out.back();
        };
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            // An interface without an address of some kind can have a null ifa_addr.
            if (!i->ifa_name || !i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) {
                continue;
            }
            if (i->ifa_addr->sa_family == AF_PACKET) {
                const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
                NetworkAdapter &a = entry(i->ifa_name);
                // Capped at the 8 bytes that both arrays hold, since the reported length can be
                // larger, as with InfiniBand's 20.
                a.addressLength = std::min<uint32_t>(ll->sll_halen, 8);
                std::memcpy(a.address.data(), ll->sll_addr, a.addressLength);
            } else if (i->ifa_addr->sa_family == AF_INET) {
                NetworkAdapter &a = entry(i->ifa_name);
                // Later IPv4 addresses of the same adapter are passed over.
                if (a.ipv4 == "0.0.0.0") {
                    char text[INET_ADDRSTRLEN] = {};
                    const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
                    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                        a.ipv4 = text;
                    }
                }
            }
        }
        freeifaddrs(list);
        return true;
    }
};

IfaddrsSource g_ifaddrs;
// Atomic, so the source can be swapped while another thread asks for it.
std::atomic<NetworkAdapterSource *> g_adapterOverride{nullptr};

} // namespace

NetworkAdapterSource &networkAdapters() {
    NetworkAdapterSource *s = g_adapterOverride.load();
    return s ? *s : g_ifaddrs;
}

void setNetworkAdapterSource(NetworkAdapterSource *source) {
    g_adapterOverride.store(source);
}

} // namespace platform
