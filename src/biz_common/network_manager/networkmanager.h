#pragma once

// Watches the network list and raises needCheckNetworkSpeedEvent when a known
// network's internet flag changes while the machine as a whole reaches the
// internet, so that the speed of the path to the cloud is measured again.
//
//   auto &networks = network::NetworkManager::GetInstance();
//   networks.needCheckNetworkSpeedEvent += Poco::delegate(this, &Owner::onNeedCheck);
//   networks.Start();
//
// Threading rule: notices arrive on the list's thread and the event is raised
// there; Start, Stop and the destructor run on the owner's thread. The cache is
// read and written under one lock; Stop returns once no notice is in progress.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>

#include "biz_common/network_manager/networkeventlistener.h"
#include "platform/network_list.h"

namespace network {

struct NetworkInfo {
    std::string network_id; // upper-case GUID in braces
    std::string network_name;
    std::string network_desc;
    int32_t connectivity = 0;
    bool is_internet_connected = false;
    int32_t domain_type = 0;
    int32_t category = 0;
};

class NetworkManager : public INetWorkEventListenerCallback {
public:
    using NetworkListFactory = std::function<std::shared_ptr<platform::NetworkList>()>;

    static NetworkManager &GetInstance();

    // `factory` gives the list when monitoring starts (null: the list of this machine).
    explicit NetworkManager(NetworkListFactory factory = {});
    virtual ~NetworkManager();
    NetworkManager(const NetworkManager &) = delete;
    NetworkManager &operator=(const NetworkManager &) = delete;

    // True when monitoring runs, also when it already ran.
    bool Start();
    void Stop();

    bool GetNetworkInfo(platform::NetworkList *list, const platform::Guid &networkId, NetworkInfo &info);
    bool GetNetworkInfo(const platform::NetworkProperties *network, NetworkInfo &info);
    bool IsConnectedToInternet();
    static bool IsInternetConnectivity(int32_t connectivity);
    static std::string GuidToString(const platform::Guid &guid);

    bool GetCacheNetworkInfo(const std::string &networkId, NetworkInfo &info);
    void AddCacheNetworkInfo(const NetworkInfo &info);
    void RemoveCacheNetworkInfo(const std::string &networkId);
    void GetCurrentNetworkInfo();

    void OnNetworkAdded(const platform::Guid &networkId) override;
    void OnNetworkDeleted(const platform::Guid &networkId) override;
    void OnNetworkConnectivityChanged(const platform::Guid &networkId, int32_t newConnectivity) override;
    void OnNetworkPropertyChanged(const platform::Guid &networkId, int32_t flags) override;
    void OnNetworkConnectionConnectivityChanged(const platform::Guid &connectionId, int32_t newConnectivity);

    Poco::BasicEvent<void> needCheckNetworkSpeedEvent;

private:
    void releaseAll();

    NetworkListFactory factory_;
    NetWorkConnectionEventListener *connectionSink_ = nullptr;
    std::shared_ptr<platform::NetworkList> list_;
    uint32_t connectionCookie_ = 0;
    uint32_t networkCookie_ = 0;
    NetWorkEventListener *networkSink_ = nullptr;
    std::mutex cacheMutex_;
    std::vector<NetworkInfo> cache_;
    bool started_ = false;
};

} // namespace network
