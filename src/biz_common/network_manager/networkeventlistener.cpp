/*
 * Passes the network list's notices on to whatever receiver each sink was built with. Each notice
 * that is forwarded runs through one wrapper, which logs an exception and still answers S_OK, so a
 * failing receiver can't disturb the list's thread. Property changes of a single connection are
 * the exception: they are acknowledged and dropped.
 */
#include "biz_common/network_manager/networkeventlistener.h"

#include <exception>

#include "base/log/log.h"
#include "biz_common/network_manager/networkmanager.h"

namespace network {

namespace {
// Notices arrive on the list's thread: nothing may escape into it.
template <typename F> platform::HRESULT guarded(const char *what, F &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << what << " fail: " << e.what();
    } catch (...) {
        // A thrown value not derived from std::exception carries no text to print, so the log
        // shows just the name of the notice.
        LOG_ERROR(LogModule::Global) << what << " fail";
    }
    // Reached after a caught exception too, so the log line is the sole trace of a failed handler;
    // the caller sees success.
    return platform::S_OK;
}
} // namespace

platform::HRESULT NetWorkEventListener::QueryInterface(const platform::Iid &iid, void **out) {
    return platform::queryInterfaceOf<platform::INetworkEvents>(this, iid, out, platform::IID_INetworkEvents);
}

platform::HRESULT NetWorkEventListener::NetworkAdded(platform::Guid networkId) {
    return guarded("NetworkAdded", [&] {
        // With a null receiver the notice does nothing and still reports S_OK.
        if (callback_) {
            callback_->OnNetworkAdded(networkId);
        }
    });
}

platform::HRESULT NetWorkEventListener::NetworkDeleted(platform::Guid networkId) {
    return guarded("NetworkDeleted", [&] {
        if (callback_) {
            callback_->OnNetworkDeleted(networkId);
        }
    });
}

platform::HRESULT NetWorkEventListener::NetworkConnectivityChanged(platform::Guid networkId, int32_t newConnectivity) {
    return guarded("NetworkConnectivityChanged", [&] {
        if (callback_) {
            callback_->OnNetworkConnectivityChanged(networkId, newConnectivity);
        }
    });
}

platform::HRESULT NetWorkEventListener::NetworkPropertyChanged(platform::Guid networkId, int32_t flags) {
    return guarded("NetworkPropertyChanged", [&] {
        if (callback_) {
            callback_->OnNetworkPropertyChanged(networkId, flags);
        }
    });
}

platform::HRESULT NetWorkConnectionEventListener::QueryInterface(const platform::Iid &iid, void **out) {
    return platform::queryInterfaceOf<platform::INetworkConnectionEvents>(this, iid, out,
                                                                          platform::IID_INetworkConnectionEvents);
}

platform::HRESULT NetWorkConnectionEventListener::NetworkConnectionConnectivityChanged(platform::Guid connectionId,
                                                                                       int32_t newConnectivity) {
    return guarded("NetworkConnectionConnectivityChanged", [&] {
        LOG_INFO(LogModule::Global) << "NetworkConnectionConnectivityChanged, connection_id:"
                                    << NetworkManager::GuidToString(connectionId)
                                    << " , new_connectivity:" << newConnectivity;
        // Calling an empty std::function throws std::bad_function_call, which the wrapper would
        // log as a failure; the test makes an absent callback a quiet no-op.
        if (callback_) {
            callback_(connectionId, newConnectivity);
        }
    });
}

platform::HRESULT NetWorkConnectionEventListener::NetworkConnectionPropertyChanged(platform::Guid, int32_t) {
    return platform::S_OK;
}

} // namespace network
