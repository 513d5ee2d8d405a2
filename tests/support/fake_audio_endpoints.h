/*
 * Keeps a list of audio endpoints and a list of notification clients, and stands in as the
 * platform's endpoint source from construction to destruction. Code under test gets an Enumerator
 * from createEnumerator(), and through it reads the endpoints and registers clients here. add()
 * and remove() first change the list under the mutex, then release it and call the clients, so a
 * client that asks back sees the new state.
 */
#pragma once

// Audio endpoints for tests: while a FakeAudioEndpoints lives, the endpoint
// calls answer from its list, and its changes reach the registered clients at
// once, on the thread that makes the change (the real layer uses a thread of
// its own). A test that uses it links platform_audio.
//
//   quillon::test::FakeAudioEndpoints endpoints;
//   endpoints.add("mic-1", u"USB Microphone");                 // added, then state changed (active)
//   endpoints.add("speakers", u"Speakers", platform::audio::Flow::Render);
//   endpoints.remove("mic-1");                                  // state changed (not present), then removed
//   endpoints.failEnumerate = true;                             // as without a server
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_endpoints.h"

namespace quillon::test {

class FakeAudioEndpoints : public platform::audio::EndpointSource {
public:
    FakeAudioEndpoints() { platform::audio::setEndpointSource(this); }
    ~FakeAudioEndpoints() override { platform::audio::setEndpointSource(nullptr); }
    FakeAudioEndpoints(const FakeAudioEndpoints &) = delete;
    FakeAudioEndpoints &operator=(const FakeAudioEndpoints &) = delete;

    // Ids are not checked for duplicates: a second add() with the same id makes a second entry,
    // and getDevice() answers with the first.
    void add(const std::string &id, const std::u16string &name,
             platform::audio::Flow flow = platform::audio::Flow::Capture) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            endpoints_.push_back({id, name, flow, platform::audio::kStateActive});
        }
        // Must stay outside the locked block: the mutex is not recursive, and a client that looks
        // the device up from its callback would lock it again on the same thread.
        notify([&](auto *client) {
            client->onDeviceAdded(id);
            client->onDeviceStateChanged(id, platform::audio::kStateActive);
        });
    }

    void remove(const std::string &id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The entry is marked, not erased, so getDevice() still finds it and an enumeration
            // whose mask has the not-present bit still lists it. An id that is not in the list
            // changes nothing here, but the clients are told all the same.
            for (auto &endpoint : endpoints_) {
                if (endpoint.id == id) {
                    endpoint.state = platform::audio::kStateNotPresent;
                }
            }
        }
        notify([&](auto *client) {
            client->onDeviceStateChanged(id, platform::audio::kStateNotPresent);
            client->onDeviceRemoved(id);
        });
    }

    // Registrations that succeeded and are still in place.
    size_t clientCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }
    // A running total that unregistering does not lower: register, unregister and register again
    // gives 2 here, while clientCount() gives 1.
    int registrations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }

    // Read without the lock, so set these while no other thread is making endpoint calls.
    bool failCreate = false;
    bool failEnumerate = false;
    bool failRegister = false;

    std::unique_ptr<platform::audio::EndpointEnumerator> createEnumerator(long &hr) override {
        if (failCreate) {
            hr = platform::audio::kFail;
            return nullptr;
        }
        hr = platform::audio::kOk;
        return std::make_unique<Enumerator>(*this);
    }

private:
    class Enumerator : public platform::audio::EndpointEnumerator {
    public:
        explicit Enumerator(FakeAudioEndpoints &owner) : owner_(owner) {}
        long enumAudioEndpoints(platform::audio::Flow flow, uint32_t stateMask,
                                std::vector<platform::audio::AudioEndpoint> &out) override {
            // Emptied before the failure check, so a failed call leaves no entries of an earlier
            // one behind.
            out.clear();
            if (owner_.failEnumerate) {
                return platform::audio::kFail;
            }
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            for (const auto &endpoint : owner_.endpoints_) {
                if ((flow == platform::audio::Flow::All || endpoint.flow == flow) && (endpoint.state & stateMask)) {
                    out.push_back(endpoint);
                }
            }
            return platform::audio::kOk;
        }
        // When the id is unknown, out keeps what it held.
        long getDevice(const std::string &id, platform::audio::AudioEndpoint &out) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            for (const auto &endpoint : owner_.endpoints_) {
                if (endpoint.id == id) {
                    out = endpoint;
                    return platform::audio::kOk;
                }
            }
            return platform::audio::kNotFound;
        }
        long registerEndpointNotificationCallback(platform::audio::IEndpointNotificationClient *client) override {
            if (owner_.failRegister) {
                return platform::audio::kFail;
            }
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            // Registering the same client again succeeds but adds nothing, so it gets each change
            // once and one unregister call removes it.
            if (std::find(owner_.clients_.begin(), owner_.clients_.end(), client) == owner_.clients_.end()) {
                owner_.clients_.push_back(client);
                ++owner_.registrations_;
            }
            return platform::audio::kOk;
        }
        long unregisterEndpointNotificationCallback(platform::audio::IEndpointNotificationClient *client) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            auto it = std::find(owner_.clients_.begin(), owner_.clients_.end(), client);
            if (it == owner_.clients_.end()) {
                return platform::audio::kNotFound;
            }
            owner_.clients_.erase(it);
            return platform::audio::kOk;
        }

    private:
        // A reference, not ownership: the FakeAudioEndpoints must outlive the enumerators it
        // handed out.
        FakeAudioEndpoints &owner_;
    };

    template <typename Call> void notify(Call call) {
        std::vector<platform::audio::IEndpointNotificationClient *> clients;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Calls go to a copy, so a client may register or unregister from inside its callback
            // without upsetting the loop. A client removed after the copy was taken is still
            // called in this round, and must still be alive then.
            clients = clients_;
        }
        for (auto *client : clients) {
            call(client);
        }
    }

    mutable std::mutex mutex_;
    std::vector<platform::audio::AudioEndpoint> endpoints_;
    std::vector<platform::audio::IEndpointNotificationClient *> clients_;
    int registrations_ = 0;
};

} // namespace quillon::test
