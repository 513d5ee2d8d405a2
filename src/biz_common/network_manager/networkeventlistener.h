/*
 * Adapts the platform's two event interfaces to plain C++ receivers. Notices about networks go to
 * an abstract callback interface, while connectivity notices of single connections go to a
 * std::function, so the owner implements one and passes a lambda for the other. Neither sink keeps
 * state beyond its receiver.
 */
#pragma once

// The two sinks that the network list calls: they hand its notices to the
// network manager. Reference counted; the list holds one reference per
// subscription, the manager the first one.
#include <cstdint>
#include <functional>

#include "platform/network_list.h"

namespace network {

class INetWorkEventListenerCallback {
public:
    virtual void OnNetworkAdded(const platform::Guid &networkId) = 0;
    virtual void OnNetworkDeleted(const platform::Guid &networkId) = 0;
    virtual void OnNetworkConnectivityChanged(const platform::Guid &networkId, int32_t newConnectivity) = 0;
    virtual void OnNetworkPropertyChanged(const platform::Guid &networkId, int32_t flags) = 0;

protected:
    // Protected and non-virtual, so nobody can delete a receiver through this interface; a sink
    // merely borrows it.
    ~INetWorkEventListenerCallback() = default;
};

class NetWorkEventListener : public platform::ComObject<platform::INetworkEvents> {
public:
    explicit NetWorkEventListener(INetWorkEventListenerCallback *callback) : callback_(callback) {}

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT NetworkAdded(platform::Guid networkId) override;
    platform::HRESULT NetworkDeleted(platform::Guid networkId) override;
    platform::HRESULT NetworkConnectivityChanged(platform::Guid networkId, int32_t newConnectivity) override;
    platform::HRESULT NetworkPropertyChanged(platform::Guid networkId, int32_t flags) override;

private:
    // Not owned and may be null. The receiver has to outlive the subscription, since a notice
    // calls straight through this pointer.
    INetWorkEventListenerCallback *callback_;
};

class NetWorkConnectionEventListener : public platform::ComObject<platform::INetworkConnectionEvents> {
public:
    using Callback = std::function<void(const platform::Guid &connectionId, int32_t newConnectivity)>;

    explicit NetWorkConnectionEventListener(Callback callback) : callback_(std::move(callback)) {}

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT NetworkConnectionConnectivityChanged(platform::Guid connectionId,
                                                           int32_t newConnectivity) override;
    platform::HRESULT NetworkConnectionPropertyChanged(platform::Guid connectionId, int32_t flags) override;

private:
    // May be empty. Whatever it captures must stay valid until the subscription ends; the
    // manager's lambda captures its own this.
    Callback callback_;
};

} // namespace network
