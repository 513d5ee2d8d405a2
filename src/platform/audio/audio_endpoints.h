#pragma once

// The host's audio endpoints in the shape of the Windows multimedia device
// API: capture and render endpoints with an id, a UTF-16 friendly name, a data
// flow and a state, looked up by id, and endpoint notifications delivered to
// registered clients.
//
//   long hr = 0;
//   auto enumerator = platform::audio::createEndpointEnumerator(hr);
//   std::vector<platform::audio::AudioEndpoint> mics;
//   if (enumerator && enumerator->enumAudioEndpoints(platform::audio::Flow::Capture,
//                                                    platform::audio::kStateActive, mics) == 0) { ... }
//   enumerator->registerEndpointNotificationCallback(&client);   // from now on, calls on the layer's thread
//   enumerator->unregisterEndpointNotificationCallback(&client); // waits for a call in progress
//
// Notifications arrive on a thread of the layer's own, one at a time and in
// the order the changes happened. A client may enumerate and look up endpoints
// from inside a notification; it must not unregister itself from there.
// Unregistering waits until a notification in progress has returned, so a
// client may be destroyed right after it is unregistered.
//
// On this host the endpoints are PulseAudio's (the server of PULSE_SERVER or
// the user's default one, never autospawned): sources that are not monitors
// are capture endpoints, sinks render ones; the id is the name and the
// friendly name the description. A new endpoint raises "added" then "state
// changed" to active, a vanished one "state changed" to not present then
// "removed", as Windows does when a device is plugged or unplugged. Endpoints
// once seen stay known to lookups, with the state not present after they go.
//
// A caller that must not wait for the server registers through an enumerator
// told so (stopWaitingForServer), and may learn on a thread of its own when the
// server's endpoints are known (waitForEndpoints).
//
// While a client is registered, one connection of the layer's own watches the
// server. When the server goes away its endpoints are reported gone; the
// layer reaches for it again (at growing pauses of at most a few seconds, on
// its own thread) and reports the endpoints it finds as new ones. In that time
// enumeration and lookups answer at once from what the watch knows, never
// waiting on the server: an enumeration fails while the server cannot be
// reached. Without a registered client each call asks the server itself, and
// fails without one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// EDataFlow.
enum class Flow : int { Render = 0, Capture = 1, All = 2 };
// ERole.
enum class Role : int { Console = 0, Multimedia = 1, Communications = 2 };

// DEVICE_STATE_* bits.
inline constexpr uint32_t kStateActive = 0x1;
inline constexpr uint32_t kStateDisabled = 0x2;
inline constexpr uint32_t kStateNotPresent = 0x4;
inline constexpr uint32_t kStateUnplugged = 0x8;
inline constexpr uint32_t kStateMaskAll = 0xF;

// HRESULTs the layer answers with.
inline constexpr long kOk = 0;
// S_FALSE: done, but not all of it (see registration).
inline constexpr long kFalse = 1;
inline constexpr long kFail = static_cast<long>(static_cast<int32_t>(0x80004005));
inline constexpr long kInvalidArg = static_cast<long>(static_cast<int32_t>(0x80070057));
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no endpoint with that id.
inline constexpr long kNotFound = static_cast<long>(static_cast<int32_t>(0x80070490));

struct AudioEndpoint {
    std::string id;
    std::u16string friendlyName;
    Flow flow = Flow::Capture;
    uint32_t state = kStateActive;
};

// IMMNotificationClient.
class IEndpointNotificationClient {
public:
    virtual void onDeviceStateChanged(const std::string &id, uint32_t newState) = 0;
    virtual void onDeviceAdded(const std::string &id) = 0;
    virtual void onDeviceRemoved(const std::string &id) = 0;
    virtual void onDefaultDeviceChanged(Flow flow, Role role, const std::string &id) = 0;

protected:
    ~IEndpointNotificationClient() = default;
};

// IMMDeviceEnumerator. Any thread.
class EndpointEnumerator {
public:
    virtual ~EndpointEnumerator() = default;
    // The endpoints of `flow` (All: both) whose state has a bit of `stateMask`.
    virtual long enumAudioEndpoints(Flow flow, uint32_t stateMask, std::vector<AudioEndpoint> &out) = 0;
    // Any endpoint seen by this process, in whatever state; kNotFound otherwise.
    virtual long getDevice(const std::string &id, AudioEndpoint &out) = 0;
    // kOk once the client receives notifications, the server answering; a
    // second registration of the same client changes nothing. kFalse when the
    // server cannot be reached, or left a step of the connection unanswered
    // for a second: the client stays registered (unregister it as any other)
    // and hears of the endpoints once the server answers. A server that does
    // not answer costs that second; one that answers, however slowly, at most
    // a few.
    virtual long registerEndpointNotificationCallback(IEndpointNotificationClient *client) = 0;
    // kNotFound for a client that is not registered.
    virtual long unregisterEndpointNotificationCallback(IEndpointNotificationClient *client) = 0;

    // For a caller that must never be held by the server (a window's thread),
    // and to end a wait of another thread: from now on this enumerator's calls
    // answer from what the watch knows and never wait for the server. A
    // registration registers the client without waiting (kFalse while the
    // server's endpoints are not known: the client hears of them once they
    // are); an enumeration fails, and a lookup finds only endpoints seen
    // before, while nothing watches; waitForEndpoints answers at once. A wait
    // of this enumerator in progress ends.
    virtual void stopWaitingForServer() {}
    // Waits, as a registration does, until the watch that registered clients
    // keep knows the server's endpoints: kOk once it does, kFalse when the
    // server cannot be reached or left a step unanswered for a second (or the
    // wait was stopped), kFail when nothing watches.
    virtual long waitForEndpoints() { return kOk; }
};

// CoCreateInstance(MMDeviceEnumerator): null with a failure in `hr` when no
// enumerator can be made.
std::unique_ptr<EndpointEnumerator> createEndpointEnumerator(long &hr);

// What answers the endpoint calls; tests install a fake in its place.
class EndpointSource {
public:
    virtual ~EndpointSource() = default;
    virtual std::unique_ptr<EndpointEnumerator> createEnumerator(long &hr) = 0;
};

// nullptr restores the host's own source (PulseAudio).
void setEndpointSource(EndpointSource *source);

} // namespace platform::audio
