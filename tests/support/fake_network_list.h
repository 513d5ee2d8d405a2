/*
 * Keeps a network table and a table of subscribed sinks; queries read the first and the raise
 * methods call the sinks in the second. Changing the table and raising a notice are separate
 * steps, so a test calls set or remove before the matching raise method if a sink that queries the
 * list back is to see the new state. A recursive mutex is held for the whole of a delivery, which
 * makes unadvise from another thread wait until the round is over.
 */
#pragma once

// A scripted network list: tests set its networks and raise the list's
// notices, which are delivered from a thread of the fake's own (the caller
// waits until every subscriber has been called), as the real list does.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/network_list.h"

namespace quillon::test {

class FakeNetworkList : public platform::NetworkList {
public:
    // The id number goes into data1 alone, so tests tell networks apart by it. Either the IPv4 or
    // the IPv6 internet bit is enough to set the internet flag.
    static platform::NetworkProperties network(uint32_t idNumber, const std::u16string &name, int32_t connectivity) {
        platform::NetworkProperties n;
        n.id.data1 = idNumber;
        n.name = name;
        n.description = name;
        n.connectivity = connectivity;
        n.connectedToInternet =
            (connectivity & (platform::kConnectivityIpv4Internet | platform::kConnectivityIpv6Internet)) != 0;
        return n;
    }

    // Adds or replaces a network, without a notice.
    void set(const platform::NetworkProperties &n) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &existing : networks_) {
            if (existing.id == n.id) {
                existing = n;
                return;
            }
        }
        networks_.push_back(n);
    }
    void remove(const platform::Guid &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        networks_.erase(std::remove_if(networks_.begin(), networks_.end(), [&](auto &n) { return n.id == id; }),
                        networks_.end());
    }
    // The machine's internet flag; unset: any network's.
    void setMachineInternet(std::optional<bool> connected) {
        std::lock_guard<std::mutex> lock(mutex_);
        machineInternet_ = connected;
    }

    void raiseAdded(const platform::Guid &id) {
        deliver([&](const Sinks &s) {
            if (s.network) {
                s.network->NetworkAdded(id);
            }
        });
    }
    void raiseDeleted(const platform::Guid &id) {
        deliver([&](const Sinks &s) {
            if (s.network) {
                s.network->NetworkDeleted(id);
            }
        });
    }
    void raiseConnectivityChanged(const platform::Guid &id, int32_t connectivity) {
        deliver([&](const Sinks &s) {
            if (s.network) {
                s.network->NetworkConnectivityChanged(id, connectivity);
            }
        });
    }
    void raisePropertyChanged(const platform::Guid &id, int32_t flags) {
        deliver([&](const Sinks &s) {
            if (s.network) {
                s.network->NetworkPropertyChanged(id, flags);
            }
        });
    }
    void raiseConnectionConnectivityChanged(const platform::Guid &id, int32_t connectivity) {
        deliver([&](const Sinks &s) {
            if (s.connection) {
                s.connection->NetworkConnectionConnectivityChanged(id, connectivity);
            }
        });
    }

    int subscriptions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(sinks_.size());
    }
    int advises() const { return advises_; }

    platform::HRESULT failAdvise = platform::S_OK;

    platform::HRESULT getNetworks(std::vector<platform::NetworkProperties> &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out = networks_;
        return platform::S_OK;
    }
    platform::HRESULT getNetwork(const platform::Guid &id, platform::NetworkProperties &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &n : networks_) {
            if (n.id == id) {
                out = n;
                return platform::S_OK;
            }
        }
        // S_FALSE is a success code in COM, so a caller must compare with S_OK to learn that the
        // network was found; out is left as it was.
        return platform::S_FALSE;
    }
    platform::HRESULT isConnectedToInternet(bool &connected) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The override wins over the table: after setMachineInternet(false) the answer is false
        // even if a listed network has internet. Without an override, an empty list gives false.
        if (machineInternet_) {
            connected = *machineInternet_;
            return platform::S_OK;
        }
        connected = std::any_of(networks_.begin(), networks_.end(), [](auto &n) { return n.connectedToInternet; });
        return platform::S_OK;
    }
    platform::HRESULT advise(platform::INetworkEvents *sink, uint32_t &cookie) override {
        // Fills one half of the pair. The raise methods check the half they need, so this sink is
        // skipped for connection notices.
        return add(Sinks{platform::ComPtr<platform::INetworkEvents>(sink), {}}, cookie);
    }
    platform::HRESULT advise(platform::INetworkConnectionEvents *sink, uint32_t &cookie) override {
        return add(Sinks{{}, platform::ComPtr<platform::INetworkConnectionEvents>(sink)}, cookie);
    }
    platform::HRESULT unadvise(uint32_t cookie) override {
        // Takes the two locks in the same order as deliver, which avoids a deadlock. The delivery
        // lock is recursive so that a sink can unsubscribe from inside its own callback, on the
        // thread that already holds it.
        std::lock_guard<std::recursive_mutex> delivering(delivery_);
        std::lock_guard<std::mutex> lock(mutex_);
        return sinks_.erase(cookie) ? platform::S_OK : platform::CONNECT_E_NOCONNECTION;
    }

private:
    struct Sinks {
        platform::ComPtr<platform::INetworkEvents> network;
        platform::ComPtr<platform::INetworkConnectionEvents> connection;
    };

    platform::HRESULT add(Sinks sinks, uint32_t &cookie) {
        // Counted before the failure check, so advises() includes refused attempts while
        // subscriptions() does not.
        ++advises_;
        if (platform::failed(failAdvise)) {
            return failAdvise;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Cookies count up from 1 and are not reused after unadvise, so a stale one gets
        // CONNECT_E_NOCONNECTION.
        cookie = ++lastCookie_;
        sinks_[cookie] = std::move(sinks);
        return platform::S_OK;
    }

    // The lambda can capture by reference because join returns before the locals go. A callback
    // must not raise a notice itself: the new thread would wait for delivery_, which is held by
    // the thread that is joining it.
    template <typename F> void deliver(F call) {
        std::thread([&] {
            std::lock_guard<std::recursive_mutex> delivering(delivery_);
            std::map<uint32_t, Sinks> copy;
            {
                // Releasing mutex_ before the calls lets callbacks query, advise or unadvise
                // without deadlocking on it. A sink removed midway by another callback is still
                // called from the copy.
                std::lock_guard<std::mutex> lock(mutex_);
                copy = sinks_;
            }
            for (const auto &entry : copy) {
                call(entry.second);
            }
        }).join();
    }

    mutable std::mutex mutex_;
    std::recursive_mutex delivery_;
    std::vector<platform::NetworkProperties> networks_;
    std::optional<bool> machineInternet_;
    std::map<uint32_t, Sinks> sinks_;
    uint32_t lastCookie_ = 0;
    int advises_ = 0;
};

} // namespace quillon::test
