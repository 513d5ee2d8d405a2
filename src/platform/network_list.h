#pragma once

// The network list: the networks this machine is attached to, their
// connectivity and change notices, shaped after the Network List Manager that
// the network monitor was written for.
//
//   std::unique_ptr<platform::NetworkList> list = platform::createNetworkList();
//   uint32_t cookie = 0;
//   list->advise(sink, cookie);          // sink: an INetworkEvents, one reference taken
//   ...
//   list->unadvise(cookie);              // waits for a notice in progress, then releases the sink
//
// Threading rule: notices arrive on the list's own thread, one at a time, in
// the order the changes were seen. A sink may call back into the list (get a
// network, the internet flag) and may unadvise itself from inside a notice.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_object.h"

namespace platform {

// A network's id.
using Guid = Iid;

// NLM_CONNECTIVITY bits.
inline constexpr int32_t kConnectivityDisconnected = 0;
inline constexpr int32_t kConnectivityIpv4Subnet = 0x10;
inline constexpr int32_t kConnectivityIpv4Internet = 0x40;
inline constexpr int32_t kConnectivityIpv6Subnet = 0x100;
inline constexpr int32_t kConnectivityIpv6Internet = 0x400;

inline constexpr Iid IID_INetworkEvents{0xDCB00004, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr Iid IID_INetworkConnectionEvents{
    0xDCB00007, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};

// One network as the list reports it.
struct NetworkProperties {
    Guid id;
    std::u16string name;
    std::u16string description;
    int32_t connectivity = kConnectivityDisconnected;
    bool connectedToInternet = false;
    int32_t domainType = 0;
    int32_t category = 0;
};

class INetworkEvents : public IUnknown {
public:
    virtual HRESULT NetworkAdded(Guid networkId) = 0;
    virtual HRESULT NetworkDeleted(Guid networkId) = 0;
    virtual HRESULT NetworkConnectivityChanged(Guid networkId, int32_t newConnectivity) = 0;
    virtual HRESULT NetworkPropertyChanged(Guid networkId, int32_t flags) = 0;
};

class INetworkConnectionEvents : public IUnknown {
public:
    virtual HRESULT NetworkConnectionConnectivityChanged(Guid connectionId, int32_t newConnectivity) = 0;
    virtual HRESULT NetworkConnectionPropertyChanged(Guid connectionId, int32_t flags) = 0;
};

// NLM_NETWORK_PROPERTY_CHANGE: the connection count or the name changed.
inline constexpr int32_t kNetworkPropertyConnection = 0x1;

class NetworkList {
public:
    virtual ~NetworkList() = default;

    // Every network, connected or not.
    virtual HRESULT getNetworks(std::vector<NetworkProperties> &out) = 0;
    // S_FALSE when no network has that id.
    virtual HRESULT getNetwork(const Guid &id, NetworkProperties &out) = 0;
    // Whether any network reaches the internet.
    virtual HRESULT isConnectedToInternet(bool &connected) = 0;

    // Subscriptions take one reference of the sink until unadvised; the cookie
    // is never 0.
    virtual HRESULT advise(INetworkEvents *sink, uint32_t &cookie) = 0;
    virtual HRESULT advise(INetworkConnectionEvents *sink, uint32_t &cookie) = 0;
    // CONNECT_E_NOCONNECTION for an unknown cookie.
    virtual HRESULT unadvise(uint32_t cookie) = 0;
};

// This machine's list: one network per interface other than loopback. Null
// when the routing socket cannot be opened.
std::unique_ptr<NetworkList> createNetworkList();

// The id that an interface of this name gets, the same in every process.
Guid networkIdForInterface(const std::string &interfaceName);

} // namespace platform
