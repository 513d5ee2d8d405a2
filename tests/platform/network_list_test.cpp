/*
 * Tests the network list, the netlink parsing beneath it and the UDP socket wrapper, from recorded
 * bytes up to a live kernel. NetlinkRecording builds byte sequences that the NetlinkRoutesTest
 * cases feed to the parsing functions, with no socket involved. The NetworkListTest cases use a
 * real list: one reads this machine's interfaces, the others change links in a private network
 * namespace and poll the list or wait on RecordingNetworkSink. A namespace must be entered before
 * the list is created, and a test is skipped where that is not permitted. The UdpSocketTest cases
 * send datagrams over loopback.
 */
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/netlink_routes.h"
#include "platform/network_list.h"
#include "platform/udp_socket.h"
#include "support/namespace_route_steps.h"
#include "support/network_namespace.h"

namespace {

// Builds routing-socket messages as the kernel sends them, so that recorded
// sequences of link, address and route changes can be replayed.
class NetlinkRecording {
public:
    // Each message method runs begin, then its attributes, then end, and returns the recording
    // itself, so calls chain and the messages lie in the buffer in call order. The name is stored
    // with its terminating zero: "eth0" takes five bytes and is padded to eight.
    NetlinkRecording &link(uint16_t type, int index, const char *name, unsigned flags) {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        begin(type, &info, sizeof info);
        attribute(IFLA_IFNAME, name, std::strlen(name) + 1);
        return end();
    }
    // The prefix is part of what identifies an address. A deletion has to carry the same prefix as
    // the addition it undoes, which the test with two prefixes relies on.
    NetlinkRecording &address(uint16_t type, int index, int family, const char *text,
                              unsigned char scope = RT_SCOPE_UNIVERSE, unsigned char prefix = 24) {
        ifaddrmsg info{};
        info.ifa_family = static_cast<unsigned char>(family);
        info.ifa_prefixlen = prefix;
        info.ifa_index = static_cast<unsigned>(index);
        info.ifa_scope = scope;
        begin(type, &info, sizeof info);
        // Sized for IPv6; an IPv4 address fills the first four bytes and the attribute below
        // copies just those.
        unsigned char raw[16];
        inet_pton(family, text, raw);
        attribute(IFA_ADDRESS, raw, family == AF_INET ? 4 : 16);
        return end();
    }
    // A route notice as the kernel announces a change of a table.
    NetlinkRecording &defaultRoute(uint16_t type, int index, int family, uint32_t metric = 0) {
        rtmsg info{};
        info.rtm_family = static_cast<unsigned char>(family);
        info.rtm_table = RT_TABLE_MAIN;
        info.rtm_type = RTN_UNICAST;
        begin(type, &info, sizeof info);
        const uint32_t oif = static_cast<uint32_t>(index);
        attribute(RTA_OIF, &oif, 4);
        attribute(RTA_PRIORITY, &metric, 4);
        return end();
    }
    // The kernel's answer to a route request: the route it would use.
    // `table` 0 is what the answer that assumes an on-link destination names.
    NetlinkRecording &routeAnswer(uint32_t sequence, int family, unsigned char type, uint32_t table, int oif) {
        rtmsg info{};
        info.rtm_family = static_cast<unsigned char>(family);
        info.rtm_dst_len = family == AF_INET ? 32 : 128;
        // rtm_table is one byte wide, so a table number from 256 up cannot be held in it. Table
        // 1000 gives RT_TABLE_COMPAT here and 1000 in the RTA_TABLE attribute, while table 254
        // appears as 254 in both.
        info.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_COMPAT);
        info.rtm_type = type;
        begin(RTM_NEWROUTE, &info, sizeof info, sequence);
        attribute(RTA_TABLE, &table, 4);
        const uint32_t out = static_cast<uint32_t>(oif);
        attribute(RTA_OIF, &out, 4);
        return end();
    }
    // Takes a positive errno value and stores it negated, as netlink does: ENETUNREACH goes in as
    // -ENETUNREACH.
    NetlinkRecording &error(uint32_t sequence, int code) {
        nlmsgerr body{};
        body.error = -code;
        begin(NLMSG_ERROR, &body, sizeof body, sequence);
        return end();
    }
    // Appends the bytes as they are, with no header, length or padding. A caller that wants
    // another message to follow must pass a block whose size is a multiple of four, otherwise the
    // next header starts off its alignment.
    NetlinkRecording &raw(std::vector<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A reference into the recording: adding another message may move the storage, so iterators
    // taken from it must be used before that.
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    // Opens a message with its length still zero, because the attributes that follow decide it.
    // start_ remembers where the header lies so that end can fill the length in. Sequence 0 is
    // used for notices, which answer no request.
    void begin(uint16_t type, const void *body, size_t size, uint32_t sequence = 0) {
        start_ = bytes_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence;
        append(&header, sizeof header);
        append(body, size);
        pad();
    }
    void attribute(uint16_t type, const void *value, size_t size) {
        rtattr a{};
        a.rta_type = type;
        // rta_len counts the attribute header and the value but not the padding after it. A 4-byte
        // value gives 8, and the 5 bytes of "eth0" give 9 although the attribute occupies 12.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        append(&a, sizeof a);
        append(value, size);
        pad();
    }
    // Writes the length over the start of the header, where nlmsg_len is the first field. An
    // address message for IPv4 comes to 16 bytes of header, 8 of body and 8 of attribute, so 32 is
    // stored.
    NetlinkRecording &end() {
        const uint32_t length = static_cast<uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &length, sizeof length);
        return *this;
    }
    void append(const void *data, size_t size) {
        const auto *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    // Rounds the whole buffer up to a multiple of four, not the current message. The two agree as
    // long as the message began on such a boundary.
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0); }

    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

// IFF_RUNNING is the flag these recordings use for carrier. A link with IFF_UP alone is switched
// on but has no carrier, and is expected to have no connectivity.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Records what the live list reports.
class RecordingNetworkSink : public platform::ComObject<platform::INetworkEvents> {
public:
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::INetworkEvents>(this, iid, out, platform::IID_INetworkEvents);
    }
    // Additions and deletions share one list with connectivity changes by taking -1 and -2, which
    // no combination of the connectivity bits used here produces.
    platform::HRESULT NetworkAdded(platform::Guid id) override { return note(id, -1); }
    platform::HRESULT NetworkDeleted(platform::Guid id) override { return note(id, -2); }
    platform::HRESULT NetworkConnectivityChanged(platform::Guid id, int32_t connectivity) override {
        return note(id, connectivity);
    }
    // Property changes are not noted, so they neither satisfy waitFor nor raise count.
    platform::HRESULT NetworkPropertyChanged(platform::Guid, int32_t) override { return platform::S_OK; }

    // Waits until `id` was reported with `value` (-1 added, -2 deleted, else connectivity).
    bool waitFor(const platform::Guid &id, int32_t value) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto &n : notices_) {
                if (n.first == id && n.second == value) {
                    return true;
                }
            }
            return false;
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_.size();
    }

private:
    // Adds the notice under the mutex that waitFor holds while it tests its condition, so a waiter
    // either sees the new entry or is already waiting when the wake-up comes.
    platform::HRESULT note(const platform::Guid &id, int32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.emplace_back(id, value);
        wake_.notify_all();
        return platform::S_OK;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::pair<platform::Guid, int32_t>> notices_;
};

// Runs in a child process with a network namespace of its own, so the
// machine's networks are not touched. Exit code 77: not possible here.
int liveListScript() {
    // Has to come before the list is created: a socket belongs to the namespace in which it was
    // opened, and a list made earlier would go on hearing about the machine's own network. It
    // needs a privilege that an ordinary user usually lacks.
    if (::unshare(CLONE_NEWNET) != 0) {
        return 77;
    }
    auto list = platform::createNetworkList();
    if (!list) {
        return 10;
    }
    auto *sink = new RecordingNetworkSink;
    uint32_t cookie = 0;
    // Subscribes before the first link is made, so that the additions of qv0 and qv1 below arrive
    // as notices.
    list->advise(sink, cookie);
    if (std::system("ip link add qv0 type veth peer name qv1 >/dev/null 2>&1") != 0) {
        sink->Release();
        return 77;
    }
    const platform::Guid qv0 = platform::networkIdForInterface("qv0");
    // Each failing step has its own number, from 11 to 18, and the first failure ends the chain.
    // The exit code is the child's way of telling the parent how far it came.
    int code = 0;
    if (!sink->waitFor(qv0, -1) || !sink->waitFor(platform::networkIdForInterface("qv1"), -1)) {
        code = 11;
    } else if (std::system("ip link set qv1 up && ip link set qv0 up && ip addr add 10.9.0.1/24 dev qv0 && "
                           "ip route add default via 10.9.0.2 dev qv0") != 0) {
        code = 12;
    } else if (!sink->waitFor(qv0, platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv4Internet)) {
        code = 13;
    } else {
        bool online = false;
        list->isConnectedToInternet(online);
        if (!online) {
            code = 14;
        } else if (std::system("ip route del default") != 0 || !sink->waitFor(qv0, platform::kConnectivityIpv4Subnet)) {
            code = 15;
        } else if (list->unadvise(cookie) != platform::S_OK) {
            code = 16;
        } else {
            // Taken after unadvise has returned. Deleting qv0 would normally cause a notice, and
            // the pause gives one time to arrive, so an unchanged count means the subscription has
            // ended.
            const size_t before = sink->count();
            std::system("ip link del qv0");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            platform::NetworkProperties gone;
            if (sink->count() != before) {
                code = 17; // nothing arrives once unsubscribed
            } else if (list->getNetwork(qv0, gone) != platform::S_FALSE) {
                code = 18;
            }
        }
    }
    // The list is destroyed before the script gives up its own reference, so the sink outlives
    // anything the list might still do with it.
    list.reset();
    sink->Release();
    return code;
}

// Returns a pointer into the given vector, valid until that vector is changed or reassigned, or
// null when no network has the name.
const platform::NetworkProperties *named(const std::vector<platform::NetworkProperties> &list, const char16_t *name) {
    for (const auto &n : list) {
        if (n.name == name) {
            return &n;
        }
    }
    return nullptr;
}

constexpr int32_t kInternetBits = platform::kConnectivityIpv4Internet | platform::kConnectivityIpv6Internet;

// The internet bits of every network the list reports, by interface name.
std::map<std::string, int32_t> internetBitsOf(platform::NetworkList &list) {
    std::vector<platform::NetworkProperties> networks;
    list.getNetworks(networks);
    std::map<std::string, int32_t> bits;
    for (const auto &n : networks) {
        // Narrows each UTF-16 unit to one char, which keeps ASCII names such as those of the test
        // interfaces intact. The mask drops the subnet bits, so a network with an address but no
        // way out maps to 0 and is still present.
        bits[std::string(n.name.begin(), n.name.end())] = n.connectivity & kInternetBits;
    }
    return bits;
}

// The interfaces whose link has carrier, from one listing of ip.
std::set<std::string> linksWithCarrier(quillon::test::PrivateNetworkNamespace &ns) {
    std::set<std::string> up;
    if (!ns.run("ip -o link show")) {
        return up;
    }
    std::istringstream lines(ns.lastOutput());
    std::string line;
    while (std::getline(lines, line)) {
        // "3: qwan0@qwan0p: <BROADCAST,MULTICAST,UP,LOWER_UP> ..."
        const size_t nameBegin = line.find(": ");
        // For the sample line nameBegin is 1 and nameEnd is 8, the place of the '@', so the name
        // is the 8 - 1 - 2 = 5 characters of "qwan0". Stopping at '@' or ':' covers links with and
        // without a peer. If ": " is missing, npos + 2 wraps round to 1 and the test below rejects
        // the line.
        const size_t nameEnd = line.find_first_of("@:", nameBegin + 2);
        if (nameBegin != std::string::npos && nameEnd != std::string::npos &&
            line.find("LOWER_UP") != std::string::npos) {
            up.insert(line.substr(nameBegin + 2, nameEnd - nameBegin - 2));
        }
    }
    return up;
}

const char *ipFamily(int family) {
    return family == AF_INET ? "ip -4" : "ip -6";
}
const char *publicAddress(int family) {
    return family == AF_INET ? platform::netlink::kPublicIpv4 : platform::netlink::kPublicIpv6;
}

// What `ip route get` says of the interface: whether the kernel routes the
// public address out by it from one of its tables, per family, while the link
// has carrier.
int32_t kernelInternetBits(quillon::test::PrivateNetworkNamespace &ns, const std::string &interface,
                           const std::set<std::string> &carrier) {
    if (!carrier.count(interface)) {
        return 0;
    }
    int32_t bits = 0;
    for (int family : {AF_INET, AF_INET6}) {
        const bool routed =
            ns.run(std::string(ipFamily(family)) + " -d -j route get " + publicAddress(family) + " oif " + interface) &&
            ns.lastOutput().find("\"table\":") != std::string::npos &&
            ns.lastOutput().find("\"dev\":\"" + interface + "\"") != std::string::npos;
        if (routed) {
            bits |= family == AF_INET ? platform::kConnectivityIpv4Internet : platform::kConnectivityIpv6Internet;
        }
    }
    return bits;
}

// The interface by which `ip route get` of the public address leaves, or "".
std::string kernelRouteDevice(quillon::test::PrivateNetworkNamespace &ns, int family) {
    if (!ns.run(std::string(ipFamily(family)) + " route get " + publicAddress(family))) {
        return "";
    }
    const std::string &text = ns.lastOutput();
    const size_t at = text.find(" dev ");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the five characters of " dev ". From "... dev qwan0 src ..." the text up to the next
    // space is "qwan0"; when no space follows, substr takes the rest of the output.
    const size_t begin = at + 5;
    return text.substr(begin, text.find(' ', begin) - begin);
}

} // namespace

TEST(NetlinkRoutesTest, RecordedChangesGiveEachInterfaceItsConnectivity) {
    using platform::netlink::apply;
    using platform::netlink::networksOf;
    platform::netlink::RoutingState state;
    NetlinkRecording boot;
    boot.link(RTM_NEWLINK, 1, "lo", kUp | IFF_LOOPBACK)
        .link(RTM_NEWLINK, 2, "eth0", kUp)
        .link(RTM_NEWLINK, 3, "wlan0", IFF_UP)
        .address(RTM_NEWADDR, 2, AF_INET, "192.168.1.20")
        .address(RTM_NEWADDR, 2, AF_INET6, "fe80::1", RT_SCOPE_LINK)
        .address(RTM_NEWADDR, 3, AF_INET, "10.0.0.5");
    // The return value counts the messages taken in: three links and three addresses. The loopback
    // link is counted too and is left out later, by networksOf.
    EXPECT_EQ(apply(state, boot.bytes().data(), boot.bytes().size()), 6);
    auto list = networksOf(state);
    ASSERT_EQ(list.size(), 2u); // no loopback
    // Exactly the IPv4 subnet bit. The fe80:: address has link scope and earns eth0 no IPv6 subnet
    // bit.
    EXPECT_EQ(named(list, u"eth0")->connectivity, platform::kConnectivityIpv4Subnet);
    EXPECT_EQ(named(list, u"eth0")->description, u"eth0");
    EXPECT_EQ(named(list, u"wlan0")->connectivity, 0); // no carrier
    EXPECT_FALSE(named(list, u"eth0")->connectedToInternet);
    EXPECT_EQ(named(list, u"eth0")->id, platform::networkIdForInterface("eth0"));

    // Internet connectivity is what the kernel answered about its routes to a
    // public address; route notices only say that it may have changed.
    struct Step {
        const char *name;
        NetlinkRecording change;
        std::set<int> internet4, internet6;
        int32_t eth0;
    };
    std::vector<Step> steps;
    // The address gives the subnet bit 0x10. The announced route adds nothing, because internet4
    // is still empty; the next step fills it in without any message and 0x40 appears.
    steps.push_back({"a default route is announced, nothing asked yet",
                     NetlinkRecording().defaultRoute(RTM_NEWROUTE, 2, AF_INET),
                     {},
                     {},
                     0x10});
    steps.push_back({"the kernel routes out by eth0", NetlinkRecording(), {2}, {}, 0x10 | 0x40});
    steps.push_back({"global IPv6 address, routed out by eth0",
                     NetlinkRecording().address(RTM_NEWADDR, 2, AF_INET6, "2001:db8::5"),
                     {2},
                     {2},
                     0x10 | 0x40 | 0x100 | 0x400});
    // The kernel's flush after an address removal is not announced; the
    // announced deletion of the address changes no internet bit by itself.
    steps.push_back({"IPv4 address removed",
                     NetlinkRecording().address(RTM_DELADDR, 2, AF_INET, "192.168.1.20"),
                     {2},
                     {2},
                     0x40 | 0x100 | 0x400});
    steps.push_back({"IPv4 no longer routed", NetlinkRecording(), {}, {2}, 0x100 | 0x400});
    steps.push_back({"link down: no carrier, no connectivity whatever the routes",
                     NetlinkRecording().link(RTM_NEWLINK, 2, "eth0", IFF_UP),
                     {2},
                     {2},
                     0});
    // No address is announced again, yet 0x100 returns: losing carrier hides the connectivity of a
    // link but does not forget its addresses.
    steps.push_back({"link up again", NetlinkRecording().link(RTM_NEWLINK, 2, "eth0", kUp), {}, {2}, 0x100 | 0x400});
    // Index 3 is wlan0, which never got IFF_RUNNING, so its route counts for nothing. eth0 is in
    // neither set and falls back to the subnet bit of its IPv6 address.
    steps.push_back({"wlan0 routed but without carrier", NetlinkRecording(), {3}, {}, 0x100});
    for (Step &step : steps) {
        SCOPED_TRACE(step.name);
        apply(state, step.change.bytes().data(), step.change.bytes().size());
        // Set by hand in place of the kernel's answers, and after apply, so that the values of the
        // step are the ones networksOf combines with the links and addresses.
        state.internet4 = step.internet4;
        state.internet6 = step.internet6;
        list = networksOf(state);
        ASSERT_NE(named(list, u"eth0"), nullptr);
        EXPECT_EQ(named(list, u"eth0")->connectivity, step.eth0);
        // 0x440 is the two internet bits together, 0x40 for IPv4 and 0x400 for IPv6; either is
        // enough.
        EXPECT_EQ(named(list, u"eth0")->connectedToInternet, (step.eth0 & 0x440) != 0);
        EXPECT_EQ(named(list, u"wlan0")->connectivity, 0);
    }

    // The last step left index 3 here. Putting index 2 back gives the deletion of eth0 an entry to
    // remove, which apply has to do along with the link.
    state.internet4 = {2};
    NetlinkRecording removal;
    removal.link(RTM_DELLINK, 2, "eth0", 0);
    apply(state, removal.bytes().data(), removal.bytes().size());
    list = networksOf(state);
    EXPECT_EQ(named(list, u"eth0"), nullptr);
    EXPECT_TRUE(state.internet4.empty());
    EXPECT_TRUE(state.internet6.empty());
}

TEST(NetlinkRoutesTest, RouteNoticesOfEveryKindAreCountedAsChanges) {
    platform::netlink::RoutingState state;
    std::vector<uint8_t> notices;
    for (uint16_t type : {RTM_NEWROUTE, RTM_DELROUTE, RTM_NEWRULE, RTM_DELRULE, RTM_NEWNEXTHOP, RTM_DELNEXTHOP}) {
        nlmsghdr header{};
        // The body is left zero and has the size of an rtmsg for each type, 12 bytes after a
        // 16-byte header. What matters is the message type: the six are counted as changes but put
        // nothing into the state.
        header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        header.nlmsg_type = type;
        std::vector<uint8_t> message(NLMSG_ALIGN(header.nlmsg_len), 0);
        std::memcpy(message.data(), &header, sizeof header);
        notices.insert(notices.end(), message.begin(), message.end());
    }
    EXPECT_EQ(platform::netlink::apply(state, notices.data(), notices.size()), 6);
    EXPECT_TRUE(state.links.empty());
    EXPECT_TRUE(state.internet4.empty());
}

TEST(NetlinkRoutesTest, ThePublicRouteRequestAsksForOneInterfacesRoute) {
    struct Case {
        int family;
        const char *address;
        size_t addressSize;
    };
    for (const Case &c :
         {Case{AF_INET, platform::netlink::kPublicIpv4, 4}, Case{AF_INET6, platform::netlink::kPublicIpv6, 16}}) {
        SCOPED_TRACE(c.address);
        // The arguments after the family are the interface index 7 and the sequence number 42,
        // both looked for in the request below.
        const std::vector<uint8_t> request = platform::netlink::publicRouteRequest(c.family, 7, 42);
        nlmsghdr header;
        ASSERT_GE(request.size(), NLMSG_LENGTH(sizeof(rtmsg)));
        std::memcpy(&header, request.data(), sizeof header);
        EXPECT_EQ(header.nlmsg_len, request.size());
        EXPECT_EQ(header.nlmsg_type, RTM_GETROUTE);
        EXPECT_EQ(header.nlmsg_seq, 42u);
        // With the dump flags the kernel would list its routes instead of looking up the one for
        // this address.
        EXPECT_EQ(header.nlmsg_flags & NLM_F_DUMP, 0);
        rtmsg info;
        std::memcpy(&info, request.data() + NLMSG_HDRLEN, sizeof info);
        EXPECT_EQ(info.rtm_family, c.family);
        EXPECT_EQ(info.rtm_dst_len, c.addressSize * 8);
        // Without it an IPv4 answer names the main table for any route.
        EXPECT_TRUE(info.rtm_flags & RTM_F_LOOKUP_TABLE);
        unsigned char expected[16];
        ASSERT_EQ(inet_pton(c.family, c.address, expected), 1);
        std::map<uint16_t, std::vector<uint8_t>> attributes;
        // Attributes begin after the 16-byte header and the 12-byte route body, at offset 28. They
        // are collected by type, so the test does not depend on their order.
        size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof info);
        while (offset + sizeof(rtattr) <= request.size()) {
            rtattr a;
            std::memcpy(&a, request.data() + offset, sizeof a);
            // A length below the size of the attribute header would make the copied range run
            // backwards, and a zero would leave the offset where it is and the loop without an
            // end.
            ASSERT_GE(a.rta_len, sizeof a);
            attributes[a.rta_type].assign(request.begin() + static_cast<long>(offset + RTA_LENGTH(0)),
                                          request.begin() + static_cast<long>(offset + a.rta_len));
            offset += RTA_ALIGN(a.rta_len);
        }
        // Looking up a missing type yields an empty vector, so an absent attribute fails the
        // comparison. The address is compared in network byte order, as inet_pton writes it, and
        // the index below in the byte order of the machine.
        EXPECT_EQ(attributes[RTA_DST], std::vector<uint8_t>(expected, expected + c.addressSize));
        const uint32_t seven = 7;
        EXPECT_EQ(attributes[RTA_OIF], std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&seven),
                                                            reinterpret_cast<const uint8_t *>(&seven) + 4));
    }
}

// The recordings are read as answers to request 5 about interface 2. Routed and NotRouted are
// verdicts on that request; None means the bytes hold no complete answer to it.
TEST(NetlinkRoutesTest, RecordedAnswersSayWhetherThePublicAddressLeavesByTheInterface) {
    using Answer = platform::netlink::RouteAnswer;
    struct Case {
        const char *name;
        NetlinkRecording answer;
        Answer expected;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"main table", NetlinkRecording().routeAnswer(5, AF_INET, RTN_UNICAST, RT_TABLE_MAIN, 2), Answer::Routed});
    // Table 1000 does not fit the one-byte field, so this also covers a table number carried by
    // the attribute. A route counts whichever table it comes from.
    cases.push_back({"policy table", NetlinkRecording().routeAnswer(5, AF_INET, RTN_UNICAST, 1000, 2), Answer::Routed});
    cases.push_back(
        {"IPv6", NetlinkRecording().routeAnswer(5, AF_INET6, RTN_UNICAST, RT_TABLE_MAIN, 2), Answer::Routed});
    // With no route out by the interface the IPv4 side assumes the address is
    // on the link and answers without a table.
    cases.push_back(
        {"assumed on the link", NetlinkRecording().routeAnswer(5, AF_INET, RTN_UNICAST, 0, 2), Answer::NotRouted});
    cases.push_back({"out by another interface",
                     NetlinkRecording().routeAnswer(5, AF_INET6, RTN_UNICAST, RT_TABLE_MAIN, 3), Answer::NotRouted});
    cases.push_back({"not a unicast route",
                     NetlinkRecording().routeAnswer(5, AF_INET, RTN_UNREACHABLE, RT_TABLE_MAIN, 2), Answer::NotRouted});
    cases.push_back({"unreachable", NetlinkRecording().error(5, ENETUNREACH), Answer::NotRouted});
    cases.push_back(
        {"answer to another request", NetlinkRecording().routeAnswer(4, AF_INET, RTN_UNICAST, 254, 2), Answer::None});
    // The error belongs to request 4 and must be passed over instead of ending the search; the
    // route after it answers request 5.
    cases.push_back({"a late answer before this one",
                     NetlinkRecording().error(4, ENETUNREACH).routeAnswer(5, AF_INET, RTN_UNICAST, 254, 2),
                     Answer::Routed});
    NetlinkRecording cut;
    cut.routeAnswer(5, AF_INET, RTN_UNICAST, 254, 2);
    // The message is 44 bytes long and 40 are given while its header still says 44. It is
    // incomplete and must not be taken for an answer, although its sequence number matches.
    cases.push_back({"cut short", NetlinkRecording().raw({cut.bytes().begin(), cut.bytes().end() - 4}), Answer::None});
    nlmsghdr shortHeader{};
    // Complete by its own length of 20 bytes and with the right sequence number, but its 4 bytes
    // of body cannot hold the 12 of an rtmsg. So it does answer the request, without naming a
    // route.
    shortHeader.nlmsg_len = NLMSG_LENGTH(4);
    shortHeader.nlmsg_type = RTM_NEWROUTE;
    shortHeader.nlmsg_seq = 5;
    std::vector<uint8_t> shortBody(NLMSG_ALIGN(shortHeader.nlmsg_len), 0);
    std::memcpy(shortBody.data(), &shortHeader, sizeof shortHeader);
    cases.push_back({"body too short for a route", NetlinkRecording().raw(shortBody), Answer::NotRouted});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::netlink::routeAnswer(c.answer.bytes().data(), c.answer.bytes().size(), 5, 2), c.expected);
    }
}

TEST(NetlinkRoutesTest, TruncatedAndUnknownMessagesAreSkipped) {
    platform::netlink::RoutingState state;
    NetlinkRecording good;
    good.link(RTM_NEWLINK, 4, "eth1", kUp);
    // An unknown type between two good messages, a body too short for its
    // header, and a last message cut in the middle.
    nlmsghdr unknown{};
    unknown.nlmsg_len = NLMSG_LENGTH(4);
    unknown.nlmsg_type = 0x7F;
    std::vector<uint8_t> unknownBytes(NLMSG_ALIGN(unknown.nlmsg_len), 0xEE);
    std::memcpy(unknownBytes.data(), &unknown, sizeof unknown);
    nlmsghdr shortLink{};
    shortLink.nlmsg_len = NLMSG_LENGTH(2);
    shortLink.nlmsg_type = RTM_NEWLINK;
    // The header says 18 bytes and the block has 20. A reader has to round the length up to find
    // the next message; going on by 18 would misread the good link that follows.
    std::vector<uint8_t> shortBytes(NLMSG_ALIGN(shortLink.nlmsg_len), 0);
    std::memcpy(shortBytes.data(), &shortLink, sizeof shortLink);
    NetlinkRecording recording;
    // The good link comes after both odd messages, so finding it shows that they were stepped over
    // and did not end the reading. The cut message has to be last, since its length reaches past
    // the end of the bytes.
    recording.raw(unknownBytes).raw(shortBytes).raw(good.bytes());
    NetlinkRecording cut;
    cut.address(RTM_NEWADDR, 4, AF_INET, "10.1.1.1");
    // Takes 6 bytes off a 32-byte message, which leaves the last two bytes of the attribute header
    // and the address itself missing. No IPv4 address may be recorded from it.
    std::vector<uint8_t> cutBytes(cut.bytes().begin(), cut.bytes().end() - 6);
    recording.raw(cutBytes);

    platform::netlink::apply(state, recording.bytes().data(), recording.bytes().size());
    ASSERT_EQ(state.links.size(), 1u);
    EXPECT_EQ(state.links.at(4).name, "eth1");
    EXPECT_TRUE(state.ipv4.empty());

    // A link without a name still becomes a network; garbage of any length does no harm.
    std::vector<uint8_t> garbage(3, 0xFF);
    EXPECT_EQ(platform::netlink::apply(state, garbage.data(), garbage.size()), 0);
}

// An interface may hold one address under several prefixes (one subnet
// inside another): it keeps the address until the last of them goes.
TEST(NetlinkRoutesTest, AnAddressHeldUnderTwoPrefixesStaysUntilBothGo) {
    platform::netlink::RoutingState state;
    NetlinkRecording boot;
    boot.link(RTM_NEWLINK, 2, "eth0", kUp)
        .address(RTM_NEWADDR, 2, AF_INET, "10.0.0.5", RT_SCOPE_UNIVERSE, 24)
        .address(RTM_NEWADDR, 2, AF_INET, "10.0.0.5", RT_SCOPE_UNIVERSE, 16)
        .address(RTM_NEWADDR, 2, AF_INET6, "2001:db8::5", RT_SCOPE_UNIVERSE, 64)
        .address(RTM_NEWADDR, 2, AF_INET6, "2001:db8::5", RT_SCOPE_UNIVERSE, 48);
    platform::netlink::apply(state, boot.bytes().data(), boot.bytes().size());
    // Gives -1 unless there is exactly one network, so a lost or doubled link cannot pass for an
    // expected connectivity.
    const auto eth0 = [&state] {
        const auto list = platform::netlink::networksOf(state);
        return list.size() == 1 ? list.front().connectivity : -1;
    };
    ASSERT_EQ(eth0(), platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv6Subnet);
    const struct {
        int family;
        const char *address;
        unsigned char prefix;
        int32_t left;
    } steps[] = {
        {AF_INET, "10.0.0.5", 24, platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv6Subnet},
        {AF_INET6, "2001:db8::5", 48, platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv6Subnet},
        {AF_INET, "10.0.0.5", 16, platform::kConnectivityIpv6Subnet},
        {AF_INET6, "2001:db8::5", 64, 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.address) + "/" + std::to_string(step.prefix) + " deleted");
        NetlinkRecording removal;
        removal.address(RTM_DELADDR, 2, step.family, step.address, RT_SCOPE_UNIVERSE, step.prefix);
        platform::netlink::apply(state, removal.bytes().data(), removal.bytes().size());
        EXPECT_EQ(eth0(), step.left);
    }
}

TEST(NetlinkRoutesTest, ListChangesBecomeNotices) {
    using Kind = platform::netlink::NetworkChange::Kind;
    auto net = [](const char *name, int32_t connectivity) {
        platform::NetworkProperties n;
        n.id = platform::networkIdForInterface(name);
        n.connectivity = connectivity;
        return n;
    };
    // The first list is the earlier one. usb0 is missing from the second, eth0 goes from 0x10 to
    // 0x50, tun0 is new, and wlan0 is the same in both and gives no notice. The expected order is
    // deletions, then connectivity changes, then additions.
    const auto changes = platform::netlink::differences({net("eth0", 0x10), net("wlan0", 0x50), net("usb0", 0)},
                                                        {net("eth0", 0x50), net("wlan0", 0x50), net("tun0", 0x10)});
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, Kind::Deleted);
    EXPECT_EQ(changes[0].id, platform::networkIdForInterface("usb0"));
    EXPECT_EQ(changes[1].kind, Kind::ConnectivityChanged);
    EXPECT_EQ(changes[1].id, platform::networkIdForInterface("eth0"));
    EXPECT_EQ(changes[1].connectivity, 0x50);
    EXPECT_EQ(changes[2].kind, Kind::Added);
    EXPECT_EQ(changes[2].id, platform::networkIdForInterface("tun0"));
    EXPECT_TRUE(platform::netlink::differences({net("eth0", 0x10)}, {net("eth0", 0x10)}).empty());
    EXPECT_NE(platform::networkIdForInterface("eth0"), platform::networkIdForInterface("eth1"));
}

TEST(NetworkListTest, ThisMachineIsEnumeratedAndSubscriptionsComeAndGo) {
    auto list = platform::createNetworkList();
    ASSERT_NE(list, nullptr);
    std::vector<platform::NetworkProperties> networks;
    ASSERT_EQ(list->getNetworks(networks), platform::S_OK);
    bool anyInternet = false;
    for (const auto &n : networks) {
        EXPECT_NE(n.name, u"lo");
        platform::NetworkProperties again;
        EXPECT_EQ(list->getNetwork(n.id, again), platform::S_OK);
        EXPECT_EQ(again.name, n.name);
        anyInternet = anyInternet || n.connectedToInternet;
    }
    // Every interface but loopback is one network.
    if (struct if_nameindex *names = if_nameindex()) {
        // The array ends with an entry whose index is 0 and must be given back with
        // if_freenameindex.
        for (auto *i = names; i->if_index != 0; ++i) {
            const std::string name = i->if_name;
            if (name != "lo") {
                EXPECT_NE(named(networks, std::u16string(name.begin(), name.end()).c_str()), nullptr) << name;
            }
        }
        if_freenameindex(names);
    }
    // Starts as the opposite of what is expected, so a call that returned S_OK without writing its
    // result would fail the comparison.
    bool connected = !anyInternet;
    EXPECT_EQ(list->isConnectedToInternet(connected), platform::S_OK);
    EXPECT_EQ(connected, anyInternet);
    platform::NetworkProperties none;
    // An unknown id is reported as S_FALSE, whereas an unknown cookie and a null sink give error
    // codes.
    EXPECT_EQ(list->getNetwork(platform::networkIdForInterface("no-such-interface"), none), platform::S_FALSE);
    EXPECT_EQ(list->unadvise(12345), platform::CONNECT_E_NOCONNECTION);
    uint32_t cookie = 0;
    EXPECT_EQ(list->advise(static_cast<platform::INetworkEvents *>(nullptr), cookie), platform::E_POINTER);
}

TEST(NetworkListTest, LiveChangesInAPrivateNetworkNamespaceBecomeNotices) {
    // The namespace is changed in a child because unshare would otherwise move the test process
    // itself, and with it the tests that follow. The child leaves through _exit, which skips exit
    // handlers and does not flush stdio buffers copied from the parent a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(liveListScript());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this is checked before the code is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private network namespace or no veth here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed, see liveListScript";
}

TEST(NetworkListTest, InternetFollowsTheKernelsRoutesToAPublicAddress) {
    using quillon::test::RouteStep;
    quillon::test::PrivateNetworkNamespace ns;
    if (!ns.entered()) {
        GTEST_SKIP() << ns.why();
    }
    auto list = platform::createNetworkList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(ns.run(quillon::test::kRouteSetup)) << ns.lastOutput();
    // The starting state is checked like any other step. Steps are cumulative: the commands of
    // each act on the routes the earlier ones left.
    std::vector<RouteStep> steps{quillon::test::kRouteStart};
    for (const RouteStep &step : quillon::test::routeSteps()) {
        steps.push_back(step);
    }
    std::chrono::milliseconds longest{0};
    for (const RouteStep &step : steps) {
        SCOPED_TRACE(step.name);
        // A step with no commands still has its expectations checked against the state as it
        // stands.
        if (*step.commands) {
            ASSERT_TRUE(ns.run(step.commands)) << ns.lastOutput();
        }
        // The internet bits each interface should have after this step; subnet bits are left out,
        // as internetBitsOf masks them off.
        const std::map<std::string, int32_t> owed{{quillon::test::kWiredInterface, step.wired},
                                                  {quillon::test::kWifiInterface, step.wifi},
                                                  {quillon::test::kVpnInterface, step.vpn}};
        // Every other network (the peers) reaches nothing.
        auto settled = [&](const std::map<std::string, int32_t> &bits) {
            for (const auto &[name, internet] : bits) {
                const auto it = owed.find(name);
                if (internet != (it == owed.end() ? 0 : it->second)) {
                    return false;
                }
            }
            // The loop above looks just at the networks present, so a missing one would go
            // unnoticed there. Requiring six makes the test wait until the list knows the
            // interfaces and their peers.
            return bits.size() == 6;
        };
        const auto begin = std::chrono::steady_clock::now();
        std::map<std::string, int32_t> bits = internetBitsOf(*list);
        // The list follows the kernel on its own time, so it is asked every 20 ms for up to ten
        // seconds. The clock starts after the commands have finished, which makes the recorded
        // time the delay of the list and not that of ip.
        while (!settled(bits) && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bits = internetBitsOf(*list);
        }
        longest = std::max(
            longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
        ASSERT_TRUE(settled(bits)) << ::testing::PrintToString(bits);

        // The expectations are what ip says of the kernel's routes.
        const std::set<std::string> carrier = linksWithCarrier(ns);
        bool anyRoute = false;
        for (const auto &[name, internet] : owed) {
            // Checks the table of expectations itself against the kernel, so a step with wrong
            // numbers fails here even if the list happened to agree with them.
            EXPECT_EQ(kernelInternetBits(ns, name, carrier), internet) << name;
            anyRoute = anyRoute || internet != 0;
        }
        bool online = !anyRoute;
        EXPECT_EQ(list->isConnectedToInternet(online), platform::S_OK);
        EXPECT_EQ(online, anyRoute);
        for (int family : {AF_INET, AF_INET6}) {
            const std::string device = kernelRouteDevice(ns, family);
            // Skips a family with no route, where the device is empty, and a route over a link
            // without carrier, which the list does not count as internet.
            if (carrier.count(device)) {
                EXPECT_NE(bits[device] & (family == AF_INET ? platform::kConnectivityIpv4Internet
                                                            : platform::kConnectivityIpv6Internet),
                          0)
                    << device;
            }
        }
    }
    RecordProperty("longest_settle_ms", static_cast<int>(longest.count()));
    std::printf("longest time until the list followed a step: %lld ms\n", static_cast<long long>(longest.count()));
}

// The same address under two prefixes on one link: deleting one leaves the
// link on its subnet. The IPv6 address added last is the sign that the list
// has seen the deletion before it (the kernel's notices come in order).
TEST(NetworkListTest, AnAddressLeftUnderAnotherPrefixKeepsTheSubnet) {
    quillon::test::PrivateNetworkNamespace ns;
    if (!ns.entered()) {
        GTEST_SKIP() << ns.why();
    }
    auto list = platform::createNetworkList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(ns.run("ip link add qp0 type veth peer name qp1 && ip link set qp1 up && ip link set qp0 up && "
                       "ip addr add 10.0.0.5/24 dev qp0 && ip addr add 10.0.0.5/16 dev qp0"))
        << ns.lastOutput();
    const auto connectivity = [&list] {
        std::vector<platform::NetworkProperties> networks;
        list->getNetworks(networks);
        for (const auto &n : networks) {
            if (n.name == u"qp0") {
                return n.connectivity;
            }
        }
        // Stands for a missing interface and differs from 0, which is an interface that is there
        // without connectivity.
        return -1;
    };
    // Waits for exact equality, so a surplus bit keeps it from settling just as a missing one
    // does. The value is read once more at the end, and a false result is meant to be printed with
    // the current connectivity.
    const auto settles = [&](int32_t bits) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connectivity() != bits && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return connectivity() == bits;
    };
    ASSERT_TRUE(settles(platform::kConnectivityIpv4Subnet)) << connectivity();
    // Removing the /24 leaves the connectivity as it was, so it cannot be waited for by itself.
    // nodad skips duplicate address detection, and the IPv6 address is usable at once.
    ASSERT_TRUE(ns.run("ip addr del 10.0.0.5/24 dev qp0 && ip addr add 2001:db8::5/64 dev qp0 nodad"))
        << ns.lastOutput();
    EXPECT_TRUE(settles(platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv6Subnet)) << connectivity();
    ASSERT_TRUE(ns.run("ip addr del 10.0.0.5/16 dev qp0")) << ns.lastOutput();
    EXPECT_TRUE(settles(platform::kConnectivityIpv6Subnet)) << connectivity();
}

TEST(UdpSocketTest, LoopbackDatagramsAndWouldBlock) {
    const int a = platform::openUdpSocket();
    ASSERT_GE(a, 0);
    // Needed before the read below: on a blocking socket, receiving with nothing queued would wait
    // for good.
    ASSERT_TRUE(platform::setSocketNonBlocking(a));
    uint8_t buffer[16];
    platform::DatagramSource from;
    EXPECT_EQ(platform::receiveDatagram(a, buffer, sizeof buffer, from), -1);
    EXPECT_EQ(platform::lastSocketError(), platform::kWsaWouldBlock);
    EXPECT_EQ(platform::waitReadable(a, 0), 0);

    uint32_t loopback = 0;
    // Accepts dotted IPv4 numbers. The two calls after it show that an IPv6 address and a host
    // name are refused, so no name is looked up.
    ASSERT_TRUE(platform::parseIpv4("127.0.0.1", loopback));
    EXPECT_FALSE(platform::parseIpv4("::1", loopback));
    EXPECT_FALSE(platform::parseIpv4("localhost", loopback));
    // Sending to itself through an explicit bind-less socket: the first send binds it.
    EXPECT_EQ(platform::sendDatagram(a, "x", 1, loopback, htons(9)), 1);
    uint32_t broadcast = 0;
    ASSERT_TRUE(platform::parseIpv4("255.255.255.255", broadcast));
    // Linux refuses a send to the broadcast address with EACCES unless the socket has SO_BROADCAST
    // set. The wrapper returns -1, and lastSocketError reports this refusal as 10013.
    EXPECT_EQ(platform::sendDatagram(a, "x", 1, broadcast, htons(9)), -1);
    EXPECT_EQ(platform::lastSocketError(), 10013);
    platform::closeSocket(a);

    // One tick is a microsecond. The timing bounds in the next test depend on this.
    EXPECT_EQ(platform::queryPerformanceFrequency(), 1000000);
    const int64_t t0 = platform::queryPerformanceCounter();
    EXPECT_GE(platform::queryPerformanceCounter(), t0);
}

TEST(UdpSocketTest, ADatagramsArrivalIsWhenItCameNotWhenItWasRead) {
    const int s = platform::openUdpSocket();
    ASSERT_GE(s, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, and getsockname below reads it back. The socket then
    // sends to its own address, so one descriptor is both sender and receiver.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    socklen_t length = sizeof self;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr *>(&self), &length), 0);

    // The kernel turns arrival stamps on a moment after the first socket of
    // the machine asks for them (later on a busy machine); a datagram that
    // comes before is stamped when it is read. Probes until one is stamped on
    // arrival.
    bool stamping = false;
    // Each probe is read before the next is sent, so none is left in the queue for the
    // measurement. The loop ends at the first good stamp or after 200 probes, at least four
    // seconds.
    for (int probe = 0; probe < 200 && !stamping; ++probe) {
        ASSERT_EQ(platform::sendDatagram(s, "probe", 5, self.sin_addr.s_addr, self.sin_port), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(platform::waitReadable(s, 10000), 1);
        uint8_t buffer[16];
        platform::DatagramSource from;
        ASSERT_EQ(platform::receiveDatagram(s, buffer, sizeof buffer, from), 5);
        // The reader waits 20 ms, and a stamp at least 10 ms older than now counts as made on
        // arrival: about 20 ms old if made then, about 0 if made while reading. Zero is ruled out
        // first, since it would pass the comparison as a very old time.
        stamping = from.arrival != 0 && from.arrival < platform::queryPerformanceCounter() - 10000;
    }
    ASSERT_TRUE(stamping) << "no probe was stamped on its arrival";

    const int64_t before = platform::queryPerformanceCounter();
    // Eight bytes, where a probe has five, so the length returned below also tells that this is
    // the datagram being measured.
    ASSERT_EQ(platform::sendDatagram(s, "12345678", 8, self.sin_addr.s_addr, self.sin_port), 8);
    const int64_t sent = platform::queryPerformanceCounter();
    // The reader comes late; the datagram's arrival must not move with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(platform::waitReadable(s, 10000), 1);
    uint8_t buffer[16];
    platform::DatagramSource from;
    ASSERT_EQ(platform::receiveDatagram(s, buffer, sizeof buffer, from), 8);
    const int64_t read = platform::queryPerformanceCounter();
    EXPECT_TRUE(from.isIpv4);
    EXPECT_EQ(from.port, self.sin_port);
    ASSERT_NE(from.arrival, 0);
    // Loopback hands the datagram over within the send; a generous bound for a
    // busy machine, far from the 300 ms the reader waited.
    EXPECT_GE(from.arrival, before - 5000);
    EXPECT_LE(from.arrival, sent + 150000);
    EXPECT_LE(from.arrival, read);
    platform::closeSocket(s);
}
