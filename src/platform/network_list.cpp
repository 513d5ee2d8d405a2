/*
 * Keeps a live list of the host's networks and tells subscribers how it changes. createNetworkList
 * opens the sockets, and start reads links and addresses and asks for routes before the list's
 * thread begins. That thread then waits for kernel notices, applies them to the routing state,
 * asks the kernel for its public routes again and publishes the resulting list. Getters read the
 * published copy under one mutex, while subscriptions and their delivery use a second, recursive
 * one, so a sink may call back into the list.
 */
#include "platform/network_list.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include "base/thread_annotations.h"
#include "platform/netlink_routes.h"

namespace platform {

Guid networkIdForInterface(const std::string &interfaceName) {
    // A name-based id: the same interface keeps its network across restarts.
    const Poco::UUID uuid = Poco::UUIDGenerator::defaultGenerator().createFromName(Poco::UUID::oid(), interfaceName);
    uint8_t bytes[16];
    uuid.copyTo(reinterpret_cast<char *>(bytes));
    Guid id;
    // The UUID's bytes run from the most significant down, so the integers are assembled by hand
    // and do not depend on the machine's byte order: 12 34 56 78 gives data1 0x12345678.
    id.data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    id.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    id.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(id.data4, bytes + 8, 8);
    return id;
}

namespace {

// A netlink read discards whatever part of a datagram does not fit, so the buffer is generous.
constexpr size_t kReceiveBuffer = 64 * 1024;

// With groups 0 the socket receives just the replies to its own requests; otherwise also the
// notices of those groups. The port id stays zero, which lets the kernel pick a distinct one for
// each socket. Returns -1 on failure with nothing left open.
int openRouteSocket(uint32_t groups) {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads one full dump (links, addresses or routes) into the state.
bool dump(int s, uint16_t type, uint32_t sequence, netlink::RoutingState &state) {
    struct {
        nlmsghdr header;
        // Room for the largest request body (a link's); zeroed means "all families".
        uint8_t body[sizeof(ifinfomsg)];
    } request{};
    // The length covers the body that belongs to the type, not the whole struct: 16 + 16 = 32
    // bytes for links, 16 + 8 = 24 for addresses.
    request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK   ? sizeof(ifinfomsg)
                                            : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                                  : sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    if (::send(s, &request, request.header.nlmsg_len, 0) < 0) {
        return false;
    }
    std::vector<uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // Limits the wait for each part of the dump to two seconds, so that a missing reply fails
        // the dump instead of blocking the caller for good.
        if (::poll(&p, 1, 2000) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Entries are added to what the state holds and nothing is removed, so a full picture
        // needs a state that starts empty.
        netlink::apply(state, buffer.data(), static_cast<size_t>(n));
        // The dump ends with a DONE (or an ERROR) message.
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            // A length this small would not move the offset forward; the rest of the datagram is
            // given up and the next one read.
            if (header.nlmsg_len < sizeof(nlmsghdr)) {
                break;
            }
            if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                return header.nlmsg_type == NLMSG_DONE;
            }
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

// Uses a socket of its own, so dump replies do not mix with notices. Addresses are requested after
// the link dump has ended, because a netlink socket runs one dump at a time. On failure the state
// may be half filled and must not be used.
bool dumpAll(netlink::RoutingState &state) {
    const int s = openRouteSocket(0);
    if (s < 0) {
        return false;
    }
    const bool ok = dump(s, RTM_GETLINK, 1, state) && dump(s, RTM_GETADDR, 2, state);
    ::close(s);
    return ok;
}

// The kernel announces the address or link change before it flushes the IPv4
// routes that depended on it, and announces no flush at all; so routes are
// asked again a while after the last notice, when the flush has surely run.
constexpr std::chrono::milliseconds kRechecks[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};
// The longest wait for one answer. With two families asked per interface, a refresh can take up to
// two seconds for each interface that gets no reply.
constexpr int kAnswerMs = 1000;

// Three sets of data with three rules: routing_, buffer_ and sequence_ have no lock and belong to
// one thread, networks_ is the published copy under stateMutex_, and the sinks are under
// deliveryMutex_.
class LinuxNetworkList : public NetworkList {
public:
    // Takes over the three descriptors; the destructor closes them.
    LinuxNetworkList(int monitor, int query, int wake)
        : monitor_(monitor), query_(query), wake_(wake), buffer_(kReceiveBuffer) {}

    // The order matters: wake the thread, wait for it to end, then close the descriptors it was
    // polling. The thread is not joinable when start failed before creating it. Must not run on
    // the list's own thread, which cannot join itself.
    ~LinuxNetworkList() override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(monitor_);
        ::close(query_);
        ::close(wake_);
    }

    // The first list is published before the thread starts, so the getters have it at once and no
    // sink hears of it as additions. Notices that arrive during the dump wait on the monitor
    // socket, which was opened earlier, and are applied by the thread.
    bool start() {
        if (!dumpAll(routing_)) {
            return false;
        }
        askPublicRoutes();
        {
            base::MutexLock lock(stateMutex_);
            networks_ = netlink::networksOf(routing_);
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    HRESULT getNetworks(std::vector<NetworkProperties> &out) override {
        base::MutexLock lock(stateMutex_);
        out = networks_;
        return S_OK;
    }

    HRESULT getNetwork(const Guid &id, NetworkProperties &out) override {
        base::MutexLock lock(stateMutex_);
        for (const auto &network : networks_) {
            if (network.id == id) {
                out = network;
                return S_OK;
            }
        }
        // An unknown id is not an error code, and out stays as it was.
        return S_FALSE;
    }

    HRESULT isConnectedToInternet(bool &connected) override {
        base::MutexLock lock(stateMutex_);
        connected = false;
        for (const auto &network : networks_) {
            connected = connected || network.connectedToInternet;
        }
        return S_OK;
    }

    HRESULT advise(INetworkEvents *sink, uint32_t &cookie) override { return add(sink, nullptr, cookie); }
    HRESULT advise(INetworkConnectionEvents *sink, uint32_t &cookie) override { return add(nullptr, sink, cookie); }

    HRESULT unadvise(uint32_t cookie) override {
        // Taking the delivery lock waits for a notice in progress on the list's
        // thread; from inside a notice the lock is already ours.
        base::RecursiveMutexLock lock(deliveryMutex_);
        return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
    }

private:
    using Clock = std::chrono::steady_clock;

    // One of the two is set and the other null, as each advise overload passes one sink.
    struct Subscription {
        ComPtr<INetworkEvents> network;
        ComPtr<INetworkConnectionEvents> connection;
    };

    HRESULT add(INetworkEvents *network, INetworkConnectionEvents *connection, uint32_t &cookie) {
        if (!network && !connection) {
            return E_POINTER;
        }
        // Waits while another thread delivers a change; a sink subscribing from inside a notice
        // already holds the lock and goes on.
        base::RecursiveMutexLock lock(deliveryMutex_);
        cookie = ++lastCookie_;
        sinks_[cookie] = Subscription{ComPtr<INetworkEvents>(network), ComPtr<INetworkConnectionEvents>(connection)};
        return S_OK;
    }

    void run() {
        Clock::time_point lastChange;
        // An index past the end means that no recheck is pending, and poll then waits without a
        // limit.
        size_t nextRecheck = std::size(kRechecks);
        for (;;) {
            int timeout = -1;
            if (nextRecheck < std::size(kRechecks)) {
                // Both rechecks count from the last change, not from each other: with a change at
                // 0 ms they fall at 200 and 1000 ms. A new notice at 500 ms starts over, giving
                // 700 and 1500.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    lastChange + kRechecks[nextRecheck] - Clock::now());
                // A recheck already overdue gives a negative wait, which poll would take as no
                // limit, hence the floor of 0. Fractions are cut off, so poll may wake slightly
                // early; then neither branch below runs and the loop waits again.
                timeout = static_cast<int>(std::max<int64_t>(wait.count(), 0));
            }
            pollfd p[2] = {{monitor_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int ready = ::poll(p, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the notices, so that destruction is not held up by another refresh.
            if (p[1].revents) {
                return;
            }
            // The first refresh comes at once; the rechecks then catch routes that the kernel
            // flushes after its notice.
            if (ready > 0 && readNotices()) {
                refresh();
                lastChange = Clock::now();
                nextRecheck = 0;
            } else if (nextRecheck < std::size(kRechecks) && Clock::now() >= lastChange + kRechecks[nextRecheck]) {
                refresh();
                ++nextRecheck;
            }
        }
    }

    // Applies every notice waiting on the monitor socket; true when any
    // could change the list.
    bool readNotices() {
        bool changed = false;
        bool lost = false;
        for (;;) {
            // Reads until the socket is empty, so a burst of notices leads to one refresh.
            const ssize_t n = ::recv(monitor_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n < 0) {
                // The kernel reports here that the socket's queue overflowed. What is still queued
                // can be read, so the loop goes on and the gap is repaired afterwards.
                if (errno == ENOBUFS) {
                    lost = true;
                    continue;
                }
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // apply stands on the left of the || so that it runs for every buffer, even when an
            // earlier one has already set changed.
            changed = netlink::apply(routing_, buffer_.data(), static_cast<size_t>(n)) > 0 || changed;
        }
        if (lost) {
            // Notices were lost: read links and addresses again.
            netlink::RoutingState fresh;
            // Read into a separate state, so a failed dump leaves the old one whole. The fresh
            // state has no internet entries yet; the refresh that follows a true result fills
            // them.
            if (dumpAll(fresh)) {
                routing_ = std::move(fresh);
            }
            changed = true;
        }
        return changed;
    }

    void refresh() {
        askPublicRoutes();
        publish();
    }

    // Asks the kernel, for every interface that could carry traffic, whether
    // it routes the public addresses out by it.
    void askPublicRoutes() {
        // Emptied first, so an interface that lost its carrier or its route since the last time
        // does not keep its entry.
        routing_.internet4.clear();
        routing_.internet6.clear();
        for (const auto &[index, link] : routing_.links) {
            if (link.loopback || !link.carrier) {
                continue;
            }
            if (routed(AF_INET, index)) {
                routing_.internet4.insert(index);
            }
            if (routed(AF_INET6, index)) {
                routing_.internet6.insert(index);
            }
        }
    }

    bool routed(int family, int index) {
        // A new number for each question, so an answer that arrives after its question timed out
        // is not taken for this one's.
        const uint32_t sequence = ++sequence_;
        const std::vector<uint8_t> request = netlink::publicRouteRequest(family, index, sequence);
        if (::send(query_, request.data(), request.size(), 0) < 0) {
            return false;
        }
        // One deadline for the whole wait; skipping late answers does not extend it.
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(kAnswerMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            pollfd p{query_, POLLIN, 0};
            // No answer in time counts as not routed. A later recheck or notice asks again.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(query_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n < 0) {
                // The socket can turn out empty although poll reported it readable; the loop then
                // waits for the time left.
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return false;
            }
            // Answers to earlier requests that came too late are skipped.
            const netlink::RouteAnswer answer =
                netlink::routeAnswer(buffer_.data(), static_cast<size_t>(n), sequence, index);
            if (answer != netlink::RouteAnswer::None) {
                return answer == netlink::RouteAnswer::Routed;
            }
        }
    }

    void publish() {
        std::vector<NetworkProperties> after = netlink::networksOf(routing_);
        std::vector<NetworkProperties> before;
        {
            base::MutexLock lock(stateMutex_);
            // The new list is in place before any sink hears of it, so a sink that calls
            // getNetworks sees the state it is told about. stateMutex_ is released before
            // delivery, since those getters take it themselves.
            before = std::exchange(networks_, after);
        }
        // Held over all changes of this round, so subscribing or unsubscribing on another thread
        // waits until the round is over.
        base::RecursiveMutexLock lock(deliveryMutex_);
        for (const auto &change : netlink::differences(before, after)) {
            deliver([&](const Subscription &s) {
                switch (change.kind) {
                case netlink::NetworkChange::Kind::Deleted:
                    if (s.network) {
                        s.network->NetworkDeleted(change.id);
                    }
                    break;
                case netlink::NetworkChange::Kind::Added:
                    if (s.network) {
                        s.network->NetworkAdded(change.id);
                    }
                    break;
                case netlink::NetworkChange::Kind::ConnectivityChanged:
                    if (s.network) {
                        s.network->NetworkConnectivityChanged(change.id, change.connectivity);
                    }
                    if (s.connection) {
                        s.connection->NetworkConnectionConnectivityChanged(change.id, change.connectivity);
                    }
                    break;
                }
            });
        }
    }

    // Calls each subscription as it was when the notice began; one that
    // unsubscribes meanwhile is kept alive by the copy.
    template <typename F> void deliver(F &&call) REQUIRES(deliveryMutex_) {
        // A sink may subscribe or unsubscribe during its call, which would alter the map being
        // walked. The copy is made anew for each change, so a sink that leaves during the first
        // change does not get the second.
        const auto copy = sinks_;
        for (const auto &entry : copy) {
            call(entry.second);
        }
    }

    const int monitor_;
    const int query_;
    const int wake_;
    std::thread thread_;
    // The routing state, the buffer and the sequence belong to the list's
    // thread once it runs (to start before).
    netlink::RoutingState routing_;
    std::vector<uint8_t> buffer_;
    uint32_t sequence_ = 0;
    base::Mutex stateMutex_;
    std::vector<NetworkProperties> networks_ GUARDED_BY(stateMutex_);
    base::RecursiveMutex deliveryMutex_;
    std::map<uint32_t, Subscription> sinks_ GUARDED_BY(deliveryMutex_);
    uint32_t lastCookie_ GUARDED_BY(deliveryMutex_) = 0;
};

} // namespace

// Returns null if a socket, the eventfd or the first dump fails. The monitor is opened and joined
// to its groups before start dumps the state, so a change between the two is not missed.
std::unique_ptr<NetworkList> createNetworkList() {
    const int monitor = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                        RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE);
    if (monitor < 0) {
        return nullptr;
    }
    // Groups beyond the first 32 bits of the bind mask are joined one by one;
    // a kernel without them only tells less.
    for (int group : {RTNLGRP_IPV6_RULE, RTNLGRP_NEXTHOP}) {
        ::setsockopt(monitor, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    }
    // Separate from the monitor and in no group, so route answers do not have to be picked out
    // from among notices.
    const int query = openRouteSocket(0);
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (query < 0 || wake < 0) {
        // No list owns the descriptors yet, so those that did open are closed here.
        for (int fd : {monitor, query, wake}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return nullptr;
    }
    // From here the list owns the descriptors; if start fails, destroying the list closes them.
    auto list = std::make_unique<LinuxNetworkList>(monitor, query, wake);
    if (!list->start()) {
        return nullptr;
    }
    return list;
}

} // namespace platform
