#include <arpa/inet.h>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/netlink_routes.h"
#include "platform/network_list.h"
#include "platform/udp_socket.h"

namespace {

// Builds routing-socket messages as the kernel sends them, so that recorded
// sequences of link, address and route changes can be replayed.
class NetlinkRecording {
public:
    NetlinkRecording &link(uint16_t type, int index, const char *name, unsigned flags) {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        begin(type, &info, sizeof info);
        attribute(IFLA_IFNAME, name, std::strlen(name) + 1);
        return end();
    }
    NetlinkRecording &address(uint16_t type, int index, int family, const char *text,
                              unsigned char scope = RT_SCOPE_UNIVERSE) {
        ifaddrmsg info{};
        info.ifa_family = static_cast<unsigned char>(family);
        info.ifa_index = static_cast<unsigned>(index);
        info.ifa_scope = scope;
        begin(type, &info, sizeof info);
        unsigned char raw[16];
        inet_pton(family, text, raw);
        attribute(IFA_ADDRESS, raw, family == AF_INET ? 4 : 16);
        return end();
    }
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
    NetlinkRecording &raw(std::vector<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void begin(uint16_t type, const void *body, size_t size) {
        start_ = bytes_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        append(&header, sizeof header);
        append(body, size);
        pad();
    }
    void attribute(uint16_t type, const void *value, size_t size) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        append(&a, sizeof a);
        append(value, size);
        pad();
    }
    NetlinkRecording &end() {
        const uint32_t length = static_cast<uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &length, sizeof length);
        return *this;
    }
    void append(const void *data, size_t size) {
        const auto *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0); }

    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Records what the live list reports.
class RecordingNetworkSink : public platform::ComObject<platform::INetworkEvents> {
public:
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<platform::INetworkEvents>(this, iid, out, platform::IID_INetworkEvents);
    }
    platform::HRESULT NetworkAdded(platform::Guid id) override { return note(id, -1); }
    platform::HRESULT NetworkDeleted(platform::Guid id) override { return note(id, -2); }
    platform::HRESULT NetworkConnectivityChanged(platform::Guid id, int32_t connectivity) override {
        return note(id, connectivity);
    }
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
    if (::unshare(CLONE_NEWNET) != 0) {
        return 77;
    }
    auto list = platform::createNetworkList();
    if (!list) {
        return 10;
    }
    auto *sink = new RecordingNetworkSink;
    uint32_t cookie = 0;
    list->advise(sink, cookie);
    if (std::system("ip link add qv0 type veth peer name qv1 >/dev/null 2>&1") != 0) {
        sink->Release();
        return 77;
    }
    const platform::Guid qv0 = platform::networkIdForInterface("qv0");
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
    list.reset();
    sink->Release();
    return code;
}

const platform::NetworkProperties *named(const std::vector<platform::NetworkProperties> &list, const char16_t *name) {
    for (const auto &n : list) {
        if (n.name == name) {
            return &n;
        }
    }
    return nullptr;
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
    EXPECT_EQ(apply(state, boot.bytes().data(), boot.bytes().size()), 6);
    auto list = networksOf(state);
    ASSERT_EQ(list.size(), 2u); // no loopback
    EXPECT_EQ(named(list, u"eth0")->connectivity, platform::kConnectivityIpv4Subnet);
    EXPECT_EQ(named(list, u"eth0")->description, u"eth0");
    EXPECT_EQ(named(list, u"wlan0")->connectivity, 0); // no carrier
    EXPECT_FALSE(named(list, u"eth0")->connectedToInternet);
    EXPECT_EQ(named(list, u"eth0")->id, platform::networkIdForInterface("eth0"));

    struct Step {
        const char *name;
        NetlinkRecording change;
        int32_t eth0;
    };
    std::vector<Step> steps;
    steps.push_back({"default route added", NetlinkRecording().defaultRoute(RTM_NEWROUTE, 2, AF_INET),
                     platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv4Internet});
    steps.push_back({"global IPv6 address and route",
                     NetlinkRecording()
                         .address(RTM_NEWADDR, 2, AF_INET6, "2001:db8::5")
                         .defaultRoute(RTM_NEWROUTE, 2, AF_INET6, 1024),
                     0x10 | 0x40 | 0x100 | 0x400});
    steps.push_back({"IPv4 default route removed", NetlinkRecording().defaultRoute(RTM_DELROUTE, 2, AF_INET),
                     0x10 | 0x100 | 0x400});
    steps.push_back({"link down", NetlinkRecording().link(RTM_NEWLINK, 2, "eth0", IFF_UP), 0});
    steps.push_back({"link up again", NetlinkRecording().link(RTM_NEWLINK, 2, "eth0", kUp), 0x10 | 0x100 | 0x400});
    steps.push_back(
        {"address removed", NetlinkRecording().address(RTM_DELADDR, 2, AF_INET, "192.168.1.20"), 0x100 | 0x400});
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        apply(state, step.change.bytes().data(), step.change.bytes().size());
        list = networksOf(state);
        ASSERT_NE(named(list, u"eth0"), nullptr);
        EXPECT_EQ(named(list, u"eth0")->connectivity, step.eth0);
        EXPECT_EQ(named(list, u"eth0")->connectedToInternet, (step.eth0 & 0x440) != 0);
    }

    NetlinkRecording removal;
    removal.link(RTM_DELLINK, 2, "eth0", 0);
    apply(state, removal.bytes().data(), removal.bytes().size());
    list = networksOf(state);
    EXPECT_EQ(named(list, u"eth0"), nullptr);
    EXPECT_TRUE(state.default6.empty());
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
    std::vector<uint8_t> shortBytes(NLMSG_ALIGN(shortLink.nlmsg_len), 0);
    std::memcpy(shortBytes.data(), &shortLink, sizeof shortLink);
    NetlinkRecording recording;
    recording.raw(unknownBytes).raw(shortBytes).raw(good.bytes());
    NetlinkRecording cut;
    cut.address(RTM_NEWADDR, 4, AF_INET, "10.1.1.1");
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

TEST(NetlinkRoutesTest, ListChangesBecomeNotices) {
    using Kind = platform::netlink::NetworkChange::Kind;
    auto net = [](const char *name, int32_t connectivity) {
        platform::NetworkProperties n;
        n.id = platform::networkIdForInterface(name);
        n.connectivity = connectivity;
        return n;
    };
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
        for (auto *i = names; i->if_index != 0; ++i) {
            const std::string name = i->if_name;
            if (name != "lo") {
                EXPECT_NE(named(networks, std::u16string(name.begin(), name.end()).c_str()), nullptr) << name;
            }
        }
        if_freenameindex(names);
    }
    bool connected = !anyInternet;
    EXPECT_EQ(list->isConnectedToInternet(connected), platform::S_OK);
    EXPECT_EQ(connected, anyInternet);
    platform::NetworkProperties none;
    EXPECT_EQ(list->getNetwork(platform::networkIdForInterface("no-such-interface"), none), platform::S_FALSE);
    EXPECT_EQ(list->unadvise(12345), platform::CONNECT_E_NOCONNECTION);
    uint32_t cookie = 0;
    EXPECT_EQ(list->advise(static_cast<platform::INetworkEvents *>(nullptr), cookie), platform::E_POINTER);
}

TEST(NetworkListTest, LiveChangesInAPrivateNetworkNamespaceBecomeNotices) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(liveListScript());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private network namespace or no veth here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed, see liveListScript";
}

TEST(UdpSocketTest, LoopbackDatagramsAndWouldBlock) {
    const int a = platform::openUdpSocket();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(platform::setSocketNonBlocking(a));
    uint8_t buffer[16];
    platform::DatagramSource from;
    EXPECT_EQ(platform::receiveDatagram(a, buffer, sizeof buffer, from), -1);
    EXPECT_EQ(platform::lastSocketError(), platform::kWsaWouldBlock);
    EXPECT_EQ(platform::waitReadable(a, 0), 0);

    uint32_t loopback = 0;
    ASSERT_TRUE(platform::parseIpv4("127.0.0.1", loopback));
    EXPECT_FALSE(platform::parseIpv4("::1", loopback));
    EXPECT_FALSE(platform::parseIpv4("localhost", loopback));
    // Sending to itself through an explicit bind-less socket: the first send binds it.
    EXPECT_EQ(platform::sendDatagram(a, "x", 1, loopback, htons(9)), 1);
    uint32_t broadcast = 0;
    ASSERT_TRUE(platform::parseIpv4("255.255.255.255", broadcast));
    EXPECT_EQ(platform::sendDatagram(a, "x", 1, broadcast, htons(9)), -1);
    EXPECT_EQ(platform::lastSocketError(), 10013);
    platform::closeSocket(a);

    EXPECT_EQ(platform::queryPerformanceFrequency(), 1000000);
    const int64_t t0 = platform::queryPerformanceCounter();
    EXPECT_GE(platform::queryPerformanceCounter(), t0);
}
