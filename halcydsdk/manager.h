#pragma once

// The one process-wide object of the library. Created on first use and
// destroyed when the library is unloaded; every slot that does real work
// calls into it.
//
// Lock order: a defaults mutex may be held while the identity mutex is taken,
// never the reverse; the two defaults mutexes are never held together; the
// pump mutexes nest with nothing. The logger's mutex is innermost.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd {

// Result codes of the manager and its checks.
constexpr std::uint32_t kErrPackageIncomplete = 0x0E003001;
constexpr std::uint32_t kErrInstallFailed = 0x0E003002;
constexpr std::uint32_t kErrNotAdmin = 0x0E003003;
constexpr std::uint32_t kErrInitPending = 0x0E003005;
constexpr std::uint32_t kErrUnsupportedOs = 0x0E003007;
constexpr std::uint32_t kErrArmSystem = 0x0E003008;
constexpr std::uint32_t kErrRestartNeeded = 0x0E003011;
constexpr std::uint32_t kErrGeneral = 0x0E003012;
constexpr std::uint32_t kErrMicrophoneDisabled = 0x0E003013;
constexpr std::uint32_t kErrSpeakerDisabled = 0x0E003014;
constexpr std::uint32_t kErrDeviceDisabled = 0x0E003015;

// Default endpoint ids per role: console, multimedia, communications.
struct SavedDefaultEndpoints {
    std::u16string ids[3];
};

struct EndpointIdentity {
    std::u16string microphoneEndpointId;
    std::u16string microphoneFilterPath;
    std::u16string speakerEndpointId;
    std::u16string speakerFilterPath;
};

struct DriverChannel;
struct SinkRegistration;

class VirtualAudioManager {
public:
    static VirtualAudioManager &instance();

    VirtualAudioManager();
    ~VirtualAudioManager();
    VirtualAudioManager(const VirtualAudioManager &) = delete;
    VirtualAudioManager &operator=(const VirtualAudioManager &) = delete;

    // Life cycle
    std::uint32_t start();
    void stopAndUninstall();
    std::uint32_t checkReady();
    bool getSessionProcessIds(std::int32_t flow, std::vector<std::uint32_t> &ids);
    bool isIdle();

    // Defaults (slots 6 to 11)
    bool isVirtualEndpointDefault(std::int32_t flow);
    bool setVirtualSpeakerDefault();
    bool setVirtualMicrophoneDefault();
    bool restoreMicrophoneDefault();
    bool restoreSpeakerDefault();
    SavedDefaultEndpoints savedDefaults(std::int32_t flow);

    // Driver stream state (slots 4 and 5): > 0 while a stream is open, -1 on failure.
    std::int32_t getMicrophoneState();
    std::int32_t getSpeakerState();

    // Sinks
    bool setStreamDataSink(const void *table, void *context);
    bool setDeviceEventSink(const void *table, void *context);

    // Identity
    bool hasEndpointIds();
    EndpointIdentity endpointIdentity();
    void storeEndpointIds(const EndpointIdentity &identity);
    void clearEndpoints();
    bool discoverEndpoints();
    bool getEndpointId(std::int32_t flow, std::u16string &out);
    bool getEndpointFilterPath(std::int32_t flow, std::u16string &out);
    void pollEndpointDiscovery();
    std::uint32_t checkDriver();
    bool switchToOtherEndpoint(std::int32_t flow);

    bool started() const { return started_.load(); }

private:
    // Read by checkReady while start writes it: an atomic, not a plain flag.
    std::atomic<bool> started_{false};

    std::mutex identityMutex_;
    std::u16string microphoneEndpointId_;
    std::u16string microphoneFilterPath_;
    std::u16string speakerEndpointId_;
    std::u16string speakerFilterPath_;

    DriverChannel *microphoneChannel_ = nullptr;
    DriverChannel *speakerChannel_ = nullptr;

    std::atomic<SinkRegistration *> streamDataSink_{nullptr};
    std::atomic<SinkRegistration *> deviceEventSink_{nullptr};

    std::mutex speakerPumpMutex_;
    void *speakerStopEvent_ = nullptr;
    std::thread speakerPump_;
    std::mutex microphonePumpMutex_;
    void *microphoneStopEvent_ = nullptr;
    std::thread microphonePump_;

    std::mutex microphoneDefaultsMutex_;
    SavedDefaultEndpoints savedMicrophoneDefaults_;
    std::mutex speakerDefaultsMutex_;
    SavedDefaultEndpoints savedSpeakerDefaults_;
};

} // namespace halcyd
