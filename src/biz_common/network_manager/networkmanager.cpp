/*
 * Keeps a cache of the known networks in step with the network list and raises an event when a
 * cached network's internet flag flips while the machine is online. Start obtains the list,
 * subscribes both sinks and then fills the cache; from then on the notices add, replace or remove
 * entries by their GUID text. Stop and the destructor undo this in the reverse sense:
 * subscriptions end first, then the list and the sinks are let go. The cache has its own lock,
 * which is not held while the list is queried or the event is raised.
 */
#include "biz_common/network_manager/networkmanager.h"

#include <cstdio>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"

namespace network {

NetworkManager &NetworkManager::GetInstance() {
    static NetworkManager instance;
    return instance;
}

NetworkManager::NetworkManager(NetworkListFactory factory) : factory_(std::move(factory)) {
    if (!factory_) {
        factory_ = [] { return std::shared_ptr<platform::NetworkList>(platform::createNetworkList()); };
    }
}

NetworkManager::~NetworkManager() {
    // Stop returns early when monitoring never fully started, so the cache and the objects of a
    // partial start are cleared separately below.
    Stop();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_.clear();
    }
    releaseAll();
}

void NetworkManager::releaseAll() {
    // Subscriptions left by a start that failed part-way end first: unadvising
    // waits for a notice in progress, so no notice reads the list while it goes.
    if (list_) {
        // A cookie of 0 stands for no subscription. Zeroing each one after use makes a second call
        // of this method harmless.
        for (uint32_t *cookie : {&connectionCookie_, &networkCookie_}) {
            if (*cookie != 0) {
                list_->unadvise(*cookie);
                *cookie = 0;
            }
        }
    }
    list_.reset();
    // Gives up the manager's own reference, the one that came with new. The pointer is nulled so
    // that it is not released twice.
    if (networkSink_) {
        networkSink_->Release();
        networkSink_ = nullptr;
    }
    if (connectionSink_) {
        connectionSink_->Release();
        connectionSink_ = nullptr;
    }
}

bool NetworkManager::Start() {
    LOG_INFO(LogModule::Global) << "NetworkManager start";
    if (started_) {
        LOG_INFO(LogModule::Global) << "NetworkManager already start";
        return true;
    }
    // What a start that failed part-way obtained is replaced.
    releaseAll();
    list_ = factory_();
    if (!list_) {
        LOG_ERROR(LogModule::Global) << "Get a NetworkListManager instance fail, result:" << platform::E_FAIL;
        return false;
    }

    // The lambda captures this, so the subscription must end before the manager is destroyed; the
    // destructor sees to that.
    connectionSink_ = new NetWorkConnectionEventListener([this](const platform::Guid &id, int32_t connectivity) {
        OnNetworkConnectionConnectivityChanged(id, connectivity);
    });
    platform::HRESULT hr = list_->advise(connectionSink_, connectionCookie_);
    if (platform::failed(hr)) {
        LOG_ERROR(LogModule::Global) << "Subscribe to network connection connectivity events fail, result:" << hr;
        // started_ is still false here, so the next Start doesn't return early but releases the
        // list and this sink before trying again.
        return false;
    }

    networkSink_ = new NetWorkEventListener(this);
    hr = list_->advise(networkSink_, networkCookie_);
    if (platform::failed(hr)) {
        LOG_ERROR(LogModule::Global) << "Subscribe to network events fail, result:" << hr;
        return false;
    }

    GetCurrentNetworkInfo();
    // Set last, so that Stop takes its full path just for a start in which both subscriptions
    // succeeded.
    started_ = true;
    return true;
}

void NetworkManager::Stop() {
    LOG_INFO(LogModule::Global) << "NetworkManager stop";
    if (!started_) {
        LOG_INFO(LogModule::Global) << "NetworkManager already stop";
        return;
    }
    // Unsubscribing waits for a notice in progress, so nothing below races one.
    list_->unadvise(connectionCookie_);
    // Cleared at once, because releaseAll below would otherwise unadvise the same cookie again.
    connectionCookie_ = 0;
    list_->unadvise(networkCookie_);
    networkCookie_ = 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_.clear();
    }
    releaseAll();
    started_ = false;
}

bool NetworkManager::GetNetworkInfo(platform::NetworkList *list, const platform::Guid &networkId, NetworkInfo &info) {
    platform::NetworkProperties network;
    // Any code other than S_OK counts as not found, as does a null list; info is then left
    // untouched.
    if (list && list->getNetwork(networkId, network) == platform::S_OK) {
        return GetNetworkInfo(&network, info);
    }
    LOG_INFO(LogModule::Global) << "network not found, network_id: " << GuidToString(networkId);
    return false;
}

bool NetworkManager::GetNetworkInfo(const platform::NetworkProperties *network, NetworkInfo &info) {
    if (!network) {
        return false;
    }
    info.network_name = tostring(network->name);
    LOG_INFO(LogModule::Global) << "network, network_name: " << info.network_name;
    info.category = network->category;
    info.network_id = GuidToString(network->id);
    LOG_INFO(LogModule::Global) << "network, network_id: " << info.network_id;
    info.network_desc = tostring(network->description);
    LOG_INFO(LogModule::Global) << "network, network_desc: " << info.network_desc;
    info.connectivity = network->connectivity;
    LOG_INFO(LogModule::Global) << "network, connectivity: " << info.connectivity;
    info.domain_type = network->domainType;
    LOG_INFO(LogModule::Global) << "network, domain_type: " << info.domain_type;
    info.is_internet_connected = network->connectedToInternet;
    // Logged as the list's own boolean (all bits set for true).
    LOG_INFO(LogModule::Global) << "network, is_internet_connected: " << (network->connectedToInternet ? 65535 : 0);
    return true;
}

bool NetworkManager::IsConnectedToInternet() {
    if (!list_) {
        return false;
    }
    bool connected = false;
    // A query that fails is reported as not connected, so no speed check is asked for on an
    // unknown state.
    if (platform::failed(list_->isConnectedToInternet(connected))) {
        return false;
    }
    LOG_INFO(LogModule::Global) << "connect = " << connected;
    return connected;
}

bool NetworkManager::IsInternetConnectivity(int32_t connectivity) {
    // One of the two bits is enough: a network with IPv6 internet and no IPv4 internet gives true.
    return (connectivity & (platform::kConnectivityIpv4Internet | platform::kConnectivityIpv6Internet)) != 0;
}

std::string NetworkManager::GuidToString(const platform::Guid &guid) {
    // Two braces, 32 hex digits and 4 dashes make 38 characters, and the terminator makes 39. Zero
    // padding keeps the length fixed: a data1 of 0x1A prints as 0000001A. Cache lookups compare
    // this text exactly, so its format must stay the same for all entries.
    char text[39];
    const int n = std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1,
                                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return n == 38 ? std::string(text, 38) : std::string("{}");
}

bool NetworkManager::GetCacheNetworkInfo(const std::string &networkId, NetworkInfo &info) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (const auto &entry : cache_) {
        if (entry.network_id == networkId) {
            // Copies the entry while the lock is held, so the caller keeps no reference into a
            // vector that another thread may change. On a miss, info is unchanged.
            info = entry;
            return true;
        }
    }
    return false;
}

void NetworkManager::AddCacheNetworkInfo(const NetworkInfo &info) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (auto &entry : cache_) {
        if (entry.network_id == info.network_id) {
            // A known id is overwritten in place instead of being appended, so repeated notices
            // for one network do not grow the cache.
            entry = info;
            return;
        }
    }
    cache_.push_back(info);
}

void NetworkManager::RemoveCacheNetworkInfo(const std::string &networkId) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->network_id == networkId) {
            cache_.erase(it);
            // Leaves at once because erase invalidates the iterator. An id that isn't cached is
            // simply ignored.
            return;
        }
    }
}

void NetworkManager::GetCurrentNetworkInfo() {
    std::vector<platform::NetworkProperties> networks;
    if (!list_ || platform::failed(list_->getNetworks(networks))) {
        return;
    }
    for (const auto &network : networks) {
        NetworkInfo info;
        GetNetworkInfo(&network, info);
        // Taken after the entry has been built and logged, so the lock covers just the insertion.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_.push_back(info);
    }
}

void NetworkManager::OnNetworkAdded(const platform::Guid &networkId) {
    LOG_INFO(LogModule::Global) << "OnNetworkAdded, network_id: " << GuidToString(networkId);
    NetworkInfo info;
    if (GetNetworkInfo(list_.get(), networkId, info)) {
        AddCacheNetworkInfo(info);
    }
}

void NetworkManager::OnNetworkDeleted(const platform::Guid &networkId) {
    const std::string id = GuidToString(networkId);
    LOG_INFO(LogModule::Global) << "OnNetworkDeleted, network_id: " << id;
    // Needs only the id and doesn't ask the list, which may no longer know the network.
    RemoveCacheNetworkInfo(id);
}

// Leaves a trace in the log; the cached entry is not refreshed.
void NetworkManager::OnNetworkPropertyChanged(const platform::Guid &networkId, int32_t flags) {
    LOG_INFO(LogModule::Global) << "OnNetworkPropertyChanged, network_id: " << GuidToString(networkId)
                                << ", flags:" << flags;
}

void NetworkManager::OnNetworkConnectivityChanged(const platform::Guid &networkId, int32_t newConnectivity) {
    const std::string id = GuidToString(networkId);
    LOG_INFO(LogModule::Global) << "OnNetworkConnectivityChanged, network_id: " << id
                                << ", newConnectivity:" << newConnectivity;
    NetworkInfo fresh;
    if (!GetNetworkInfo(list_.get(), networkId, fresh)) {
        LOG_INFO(LogModule::Global) << "GetNetworkInfo not found network_id: " << id;
        return;
    }
    NetworkInfo cached;
    // The old state has to be copied before the fresh one is stored, or the comparison below would
    // compare the new entry with itself. A network that isn't cached has no old state and is not
    // added here.
    if (!GetCacheNetworkInfo(id, cached)) {
        LOG_INFO(LogModule::Global) << "GetCacheNetworkInfo not found network_id: " << id;
        return;
    }
    // Stored whether or not the event follows, so the next notice is compared with the latest
    // known state.
    AddCacheNetworkInfo(fresh);
    // Either direction counts: false to true raises the event, and so does true to false if
    // another network still reaches the internet. With an unchanged flag the machine-wide query is
    // skipped.
    if (fresh.is_internet_connected != cached.is_internet_connected && IsConnectedToInternet()) {
        LOG_INFO(LogModule::Global) << "need check network speed, network id:" << id;
        // cacheMutex_ is free at this point, so a subscriber may read the cache. It must not call
        // Stop from its handler, since unsubscribing waits for the notice in progress, which is
        // this one.
        needCheckNetworkSpeedEvent.notify(this);
    }
}

// Needs no action: the sink has already logged the notice, and the cache is keyed by network, not
// by connection.
void NetworkManager::OnNetworkConnectionConnectivityChanged(const platform::Guid &, int32_t) {}

} // namespace network
