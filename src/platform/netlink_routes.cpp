#include "platform/netlink_routes.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "platform/text.h"

namespace platform::netlink {

namespace {

// Attributes follow a fixed header; each is length-prefixed and aligned to 4.
template <typename F> void forEachAttribute(const uint8_t *data, size_t size, F &&visit) {
    while (size >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, data, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size) {
            return;
        }
        visit(attribute.rta_type, data + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        const size_t step = RTA_ALIGN(attribute.rta_len);
        if (step >= size) {
            return;
        }
        data += step;
        size -= step;
    }
}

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
    if (type == RTM_DELLINK) {
        state.links.erase(info.ifi_index);
        state.ipv4.erase(info.ifi_index);
        state.ipv6.erase(info.ifi_index);
        for (auto *routes : {&state.default4, &state.default6}) {
            for (auto it = routes->begin(); it != routes->end();) {
                it = it->first == info.ifi_index ? routes->erase(it) : std::next(it);
            }
        }
        return;
    }
    Link &link = state.links[info.ifi_index];
    link.loopback = (info.ifi_flags & IFF_LOOPBACK) != 0;
    link.carrier = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
    forEachAttribute(body + NLMSG_ALIGN(sizeof info), size - std::min(size, NLMSG_ALIGN(sizeof info)),
                     [&](uint16_t attr, const uint8_t *value, size_t length) {
                         if (attr == IFLA_IFNAME && length > 0) {
                             link.name.assign(reinterpret_cast<const char *>(value),
                                              strnlen(reinterpret_cast<const char *>(value), length));
                         }
                     });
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
    const std::string &text = local.empty() ? address : local;
    if (text.empty()) {
        return;
    }
    auto &table = info.ifa_family == AF_INET ? state.ipv4 : state.ipv6;
    const int index = static_cast<int>(info.ifa_index);
    if (type == RTM_NEWADDR) {
        table[index].insert(text);
    } else if (auto it = table.find(index); it != table.end()) {
        it->second.erase(text);
        if (it->second.empty()) {
            table.erase(it);
        }
    }
}

void applyRoute(RoutingState &state, uint16_t type, const uint8_t *body, size_t size) {
    if (size < sizeof(rtmsg)) {
        return;
    }
    rtmsg info;
    std::memcpy(&info, body, sizeof info);
    if ((info.rtm_family != AF_INET && info.rtm_family != AF_INET6) || info.rtm_dst_len != 0 ||
        info.rtm_type != RTN_UNICAST) {
        return;
    }
    uint32_t table = info.rtm_table;
    int outInterface = 0;
    uint32_t metric = 0;
    forEachAttribute(body + NLMSG_ALIGN(sizeof info), size - std::min(size, NLMSG_ALIGN(sizeof info)),
                     [&](uint16_t attr, const uint8_t *value, size_t length) {
                         if (length < 4) {
                             return;
                         }
                         uint32_t v;
                         std::memcpy(&v, value, 4);
                         if (attr == RTA_TABLE) {
                             table = v;
                         } else if (attr == RTA_OIF) {
                             outInterface = static_cast<int>(v);
                         } else if (attr == RTA_PRIORITY) {
                             metric = v;
                         }
                     });
    if (table != RT_TABLE_MAIN || outInterface <= 0) {
        return;
    }
    auto &routes = info.rtm_family == AF_INET ? state.default4 : state.default6;
    if (type == RTM_NEWROUTE) {
        routes.insert({outInterface, metric});
    } else {
        routes.erase({outInterface, metric});
    }
}

bool hasDefaultRoute(const std::set<std::pair<int, uint32_t>> &routes, int index) {
    auto it = routes.lower_bound({index, 0});
    return it != routes.end() && it->first == index;
}

} // namespace

int apply(RoutingState &state, const uint8_t *data, size_t size) {
    int applied = 0;
    while (size >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size) {
            break;
        }
        const uint8_t *body = data + NLMSG_HDRLEN;
        const size_t bodySize = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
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
            applyRoute(state, header.nlmsg_type, body, bodySize);
            ++applied;
            break;
        default:
            break;
        }
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= size) {
            break;
        }
        data += step;
        size -= step;
    }
    return applied;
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
        if (link.carrier) {
            if (state.ipv4.count(index)) {
                network.connectivity |= kConnectivityIpv4Subnet;
            }
            if (state.ipv6.count(index)) {
                network.connectivity |= kConnectivityIpv6Subnet;
            }
            if (hasDefaultRoute(state.default4, index)) {
                network.connectivity |= kConnectivityIpv4Internet;
            }
            if (hasDefaultRoute(state.default6, index)) {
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
