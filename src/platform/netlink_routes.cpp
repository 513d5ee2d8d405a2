/*
 * Turns raw rtnetlink bytes into entries of a RoutingState, and that state into networks and the
 * changes between two lists. apply walks the messages of a buffer and hands link and address ones
 * to helpers that read their attributes. publicRouteRequest and routeAnswer are the two ends of
 * one question, matched by sequence number; the caller records the outcome in internet4 and
 * internet6, which networksOf then reads with the rest. No lock is taken here, so a state must not
 * be used by two threads at once.
 */
#include "platform/netlink_routes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <utility>

#include "platform/text.h"

namespace platform::netlink {

namespace {

// Attributes follow a fixed header; each is length-prefixed and aligned to 4.
template <typename F> void forEachAttribute(const uint8_t *data, size_t size, F &&visit) {
    while (size >= sizeof(rtattr)) {
        rtattr attribute;
        // Copied out instead of cast, because the bytes need not be aligned for an rtattr.
        std::memcpy(&attribute, data, sizeof attribute);
        // A length below the header size would never advance the walk, and one above the remaining
        // size would let visit read past the buffer; both end it.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size) {
            return;
        }
        visit(attribute.rta_type, data + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        // The length leaves out the padding: rta_len 7 means a 3-byte value, and the next
        // attribute starts 8 bytes on. The last one may come without its padding, so the test
        // below also keeps the unsigned size from wrapping.
        const size_t step = RTA_ALIGN(attribute.rta_len);
        if (step >= size) {
            return;
        }
        data += step;
        size -= step;
    }
}

// Gives an empty string when the length does not fit the family, which applyAddress treats as no
// address at all.
std::string addressText(int family, const uint8_t *data, size_t size) {
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        if (::inet_ntop(family, data, text, sizeof text)) {
            return text;
        }
    }
    return {};
}

void applyLink(RoutingState &state, uint16_t type, const uint8_t *body, size_t size) {
    if (size < sizeof(ifinfomsg)) {
        return;
    }
    ifinfomsg info;
    std::memcpy(&info, body, sizeof info);
    // Everything keyed by the index goes with the link; otherwise a later interface given the same
    // index would inherit its addresses and routes.
    if (type == RTM_DELLINK) {
        state.links.erase(info.ifi_index);
        state.ipv4.erase(info.ifi_index);
        state.ipv6.erase(info.ifi_index);
        state.internet4.erase(info.ifi_index);
        state.internet6.erase(info.ifi_index);
        return;
    }
    // Creates the link or updates the one known, so a notice without a name attribute keeps the
    // earlier name.
    Link &link = state.links[info.ifi_index];
    link.loopback = (info.ifi_flags & IFF_LOOPBACK) != 0;
    // IFF_UP says the interface was switched on, IFF_RUNNING that it is operational; a cable
    // pulled from an enabled card clears just the second.
    link.carrier = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
    // The min keeps the subtraction from wrapping when the body ends before the aligned header
    // does; the walk then gets size 0 and reads nothing.
    forEachAttribute(body + NLMSG_ALIGN(sizeof info), size - std::min(size, NLMSG_ALIGN(sizeof info)),
                     [&](uint16_t attr, const uint8_t *value, size_t length) {
                         if (attr == IFLA_IFNAME && length > 0) {
                             // Stops at the terminating zero if there is one, and at the
                             // attribute's end if not.
                             link.name.assign(reinterpret_cast<const char *>(value),
                                              strnlen(reinterpret_cast<const char *>(value), length));
                         }
                     });
    // The name must not stay empty, since networksOf derives the network's id from it. Index 7
    // without a name becomes "if7".
    if (link.name.empty()) {
        link.name = "if" + std::to_string(info.ifi_index);
    }
}

void applyAddress(RoutingState &state, uint16_t type, const uint8_t *body, size_t size) {
    if (size < sizeof(ifaddrmsg)) {
        return;
    }
    ifaddrmsg info;
    std::memcpy(&info, body, sizeof info);
    // Link-local and host addresses reach no subnet beyond the wire.
    if ((info.ifa_family != AF_INET && info.ifa_family != AF_INET6) || info.ifa_scope >= RT_SCOPE_LINK) {
        return;
    }
    std::string local, address;
    forEachAttribute(body + NLMSG_ALIGN(sizeof info), size - std::min(size, NLMSG_ALIGN(sizeof info)),
                     [&](uint16_t attr, const uint8_t *value, size_t length) {
                         if (attr == IFA_LOCAL) {
                             local = addressText(info.ifa_family, value, length);
                         } else if (attr == IFA_ADDRESS) {
                             address = addressText(info.ifa_family, value, length);
                         }
                     });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins; IPv6 addresses commonly come with IFA_ADDRESS alone.
    const std::string &text = local.empty() ? address : local;
    if (text.empty()) {
        return;
    }
    // One address may be held under several prefixes (a subnet inside
    // another), each added and deleted on its own.
    const std::string key = text + "/" + std::to_string(info.ifa_prefixlen);
    auto &table = info.ifa_family == AF_INET ? state.ipv4 : state.ipv6;
    const int index = static_cast<int>(info.ifa_index);
    if (type == RTM_NEWADDR) {
        // A set, so the same address announced twice, by a dump and by a notice, is held once and
        // one deletion removes it.
        table[index].insert(key);
    } else if (auto it = table.find(index); it != table.end()) {
        it->second.erase(key);
        // An empty set must not stay behind: networksOf takes the mere presence of the index as
        // having an address. With two addresses, the first deletion keeps the entry and the second
        // removes it.
        if (it->second.empty()) {
            table.erase(it);
        }
    }
}

// Calls `visit` with the header and body of every complete message of a
// buffer; a truncated message ends it.
template <typename F> void forEachMessage(const uint8_t *data, size_t size, F &&visit) {
    while (size >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        // The same two checks as for attributes: too short would loop forever, too long means the
        // message was cut off.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size) {
            return;
        }
        visit(header, data + NLMSG_HDRLEN, header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN));
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= size) {
            return;
        }
        data += step;
        size -= step;
    }
}

// Expects the message to end on a 4-byte boundary and leaves it so. rta_len counts header and
// value without the padding: a 4-byte value gives 8, a 16-byte one 20.
void appendAttribute(std::vector<uint8_t> &message, uint16_t type, const void *value, size_t size) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    const auto *head = reinterpret_cast<const uint8_t *>(&attribute);
    message.insert(message.end(), head, head + sizeof attribute);
    const auto *bytes = static_cast<const uint8_t *>(value);
    message.insert(message.end(), bytes, bytes + size);
    message.resize(RTA_ALIGN(message.size()), 0);
}

RouteAnswer answerOf(const uint8_t *body, size_t size, int interfaceIndex) {
    if (size < sizeof(rtmsg)) {
        return RouteAnswer::NotRouted;
    }
    rtmsg info;
    std::memcpy(&info, body, sizeof info);
    // The header field has one byte, too small for table numbers above 255; the RTA_TABLE
    // attribute carries the full number and replaces it.
    uint32_t table = info.rtm_table;
    int outInterface = 0;
    forEachAttribute(body + NLMSG_ALIGN(sizeof info), size - std::min(size, NLMSG_ALIGN(sizeof info)),
                     [&](uint16_t attr, const uint8_t *value, size_t length) {
                         // Both attributes read below are 32-bit numbers; anything shorter cannot
                         // hold one.
                         if (length < 4) {
                             return;
                         }
                         uint32_t v;
                         std::memcpy(&v, value, 4);
                         if (attr == RTA_TABLE) {
                             table = v;
                         } else if (attr == RTA_OIF) {
                             outInterface = static_cast<int>(v);
                         }
                     });
    // Asked for a route out by an interface that has none, the IPv4 side
    // assumes the address is on the link and answers without a table.
    const bool routed = info.rtm_type == RTN_UNICAST && table != RT_TABLE_UNSPEC && outInterface == interfaceIndex;
    return routed ? RouteAnswer::Routed : RouteAnswer::NotRouted;
}

} // namespace

int apply(RoutingState &state, const uint8_t *data, size_t size) {
    int applied = 0;
    // The count tells the caller whether to ask for routes again. A link-local address counts too,
    // though applyAddress leaves the state as it was; that costs one more question and no wrong
    // result.
    forEachMessage(data, size, [&](const nlmsghdr &header, const uint8_t *body, size_t bodySize) {
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            applyLink(state, header.nlmsg_type, body, bodySize);
            ++applied;
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            applyAddress(state, header.nlmsg_type, body, bodySize);
            ++applied;
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
        case RTM_NEWRULE:
        case RTM_DELRULE:
        case RTM_NEWNEXTHOP:
        case RTM_DELNEXTHOP:
            ++applied;
            break;
        default:
            break;
        }
    });
    return applied;
}

std::vector<uint8_t> publicRouteRequest(int family, int interfaceIndex, uint32_t sequence) {
    const bool v4 = family == AF_INET;
    // Sized for IPv6; for IPv4 inet_pton fills the first 4 bytes, and just those are sent.
    uint8_t address[16] = {};
    ::inet_pton(v4 ? AF_INET : AF_INET6, v4 ? kPublicIpv4 : kPublicIpv6, address);
    nlmsghdr header{};
    header.nlmsg_type = RTM_GETROUTE;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = sequence;
    rtmsg info{};
    info.rtm_family = static_cast<unsigned char>(v4 ? AF_INET : AF_INET6);
    // The full prefix length asks about this one address, not about a subnet.
    info.rtm_dst_len = v4 ? 32 : 128;
    // Without it the IPv4 answer names the main table whatever was used.
    info.rtm_flags = RTM_F_LOOKUP_TABLE;
    // Leaves room for the header, which is copied in last because its length field needs the
    // finished size: 16 + 12 + 8 + 8 = 44 bytes for IPv4, and 56 for IPv6 with its 16-byte
    // address.
    std::vector<uint8_t> message(NLMSG_HDRLEN, 0);
    const auto *body = reinterpret_cast<const uint8_t *>(&info);
    message.insert(message.end(), body, body + sizeof info);
    message.resize(NLMSG_ALIGN(message.size()), 0);
    appendAttribute(message, RTA_DST, address, v4 ? 4 : 16);
    const uint32_t oif = static_cast<uint32_t>(interfaceIndex);
    appendAttribute(message, RTA_OIF, &oif, sizeof oif);
    header.nlmsg_len = static_cast<uint32_t>(message.size());
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

RouteAnswer routeAnswer(const uint8_t *data, size_t size, uint32_t sequence, int interfaceIndex) {
    RouteAnswer answer = RouteAnswer::None;
    forEachMessage(data, size, [&](const nlmsghdr &header, const uint8_t *body, size_t bodySize) {
        // forEachMessage cannot be stopped early, so once the first matching message has decided,
        // the rest are passed over here.
        if (answer != RouteAnswer::None || header.nlmsg_seq != sequence) {
            return;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            // Unreachable, prohibited, no such interface: all mean no route.
            answer = RouteAnswer::NotRouted;
        } else if (header.nlmsg_type == RTM_NEWROUTE) {
            answer = answerOf(body, bodySize, interfaceIndex);
        }
    });
    return answer;
}

std::vector<NetworkProperties> networksOf(const RoutingState &state) {
    std::vector<NetworkProperties> out;
    for (const auto &[index, link] : state.links) {
        if (link.loopback) {
            continue;
        }
        NetworkProperties network;
        network.id = networkIdForInterface(link.name);
        network.name = utf8ToUtf16(link.name);
        network.description = network.name;
        // A link without carrier stays in the list but gets no connectivity flags, whatever
        // addresses are still recorded for it. Pulling a cable thus shows as a connectivity
        // change, not as a deletion.
        if (link.carrier) {
            if (state.ipv4.count(index)) {
                network.connectivity |= kConnectivityIpv4Subnet;
            }
            if (state.ipv6.count(index)) {
                network.connectivity |= kConnectivityIpv6Subnet;
            }
            if (state.internet4.count(index)) {
                network.connectivity |= kConnectivityIpv4Internet;
            }
            if (state.internet6.count(index)) {
                network.connectivity |= kConnectivityIpv6Internet;
            }
        }
        network.connectedToInternet =
            (network.connectivity & (kConnectivityIpv4Internet | kConnectivityIpv6Internet)) != 0;
        out.push_back(std::move(network));
    }
    return out;
}

std::vector<NetworkChange> differences(const std::vector<NetworkProperties> &before,
                                       const std::vector<NetworkProperties> &after) {
    // Networks are matched by id, which comes from the interface name. An interface renamed from
    // eth0 to wan0 is therefore reported as one deletion and one addition.
    auto find = [](const std::vector<NetworkProperties> &list, const Guid &id) -> const NetworkProperties * {
        for (const auto &n : list) {
            if (n.id == id) {
                return &n;
            }
        }
        return nullptr;
    };
    std::vector<NetworkChange> changes;
    for (const auto &old : before) {
        if (!find(after, old.id)) {
            // The network is gone from the new list, so the change carries its last known
            // connectivity.
            changes.push_back({NetworkChange::Kind::Deleted, old.id, old.connectivity});
        }
    }
    for (const auto &now : after) {
        const NetworkProperties *old = find(before, now.id);
        if (!old) {
            changes.push_back({NetworkChange::Kind::Added, now.id, now.connectivity});
        } else if (old->connectivity != now.connectivity) {
            changes.push_back({NetworkChange::Kind::ConnectivityChanged, now.id, now.connectivity});
        }
    }
    return changes;
}

} // namespace platform::netlink
