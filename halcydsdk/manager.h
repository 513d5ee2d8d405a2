#pragma once

// The one process-wide object of the library. Created on first use and
// destroyed when the library is unloaded; every slot that does real work
// calls into it.
//
// Lock order: a defaults mutex may be held while the identity mutex is taken,
// never the reverse; the two defaults mutexes are never held together; the
// pump mutexes nest with nothing. The logger's mutex is innermost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halcydsdk/lifecycle_gate.h"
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
    // A restore put some roles back and the audio system refused another:
    // the record is kept for the roles still left on the virtual endpoint.
    bool partlyRestored = false;
};

struct EndpointIdentity {
    std::u16string microphoneEndpointId;
    std::u16string microphoneFilterPath;
    std::u16string speakerEndpointId;
    std::u16string speakerFilterPath;
};

struct DriverChannel;
struct DriverPackageInfo;
struct VirtualAudioStatus;
struct VirtualDeviceState;

// The library's record of one host sink table. A pump or the wait thread
// holds it (inUse) while it calls through it; a replaced registration is
// freed only when the last such call has returned.
struct SinkRegistration {
    const void *table;
    void *context;
    int inUse = 0;
    bool dropped = false;
    bool waited = false;
};

class SinkSlot {
public:
    ~SinkSlot();
    SinkRegistration *acquire();
    void release(SinkRegistration *registration);
    // Installs `next` (may be null); returns once no call runs through the
    // previous one, unless the calling thread is itself inside such a call.
    void replace(SinkRegistration *next);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    SinkRegistration *current_ = nullptr;
};

// Callback of a wait on a channel's state event.
using StateCallback = void (*)(void *context, bool timedOut);

class VirtualAudioManager {
public:
    static VirtualAudioManager &instance();
    // Unload: closes the data path, joining the pumps, in a turn of its own
    // after any start or stop that runs; nothing starts afterwards. When only
    // the library goes, the manager goes too; when the process ends it stays,
    // as other threads may still call in. False when the data path was left
    // to the process's end: at the process's end, or on a pump or event
    // thread (exit() from a host callback), while another thread's start or
    // stop runs, which may be waiting for the very thread that ends the
    // process; or from inside a start or stop itself.
    static bool unloadInstance(bool processEnding);

    VirtualAudioManager();
    ~VirtualAudioManager();
    VirtualAudioManager(const VirtualAudioManager &) = delete;
    VirtualAudioManager &operator=(const VirtualAudioManager &) = delete;

    // Life cycle. Starts and stops run one at a time; a start that arrives
    // while another runs returns that one's result.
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
    // Discovery every 200 ms for up to 5,000 ms; logs the outcome.
    bool pollForEndpoints();
    std::uint32_t checkDriver();
    bool switchToOtherEndpoint(std::int32_t flow);

    bool started() const { return started_.load(); }

    // Start sequence pieces
    std::uint32_t waitForEndpoints();
    bool getVirtualSessionProcessIds(std::int32_t flow, std::vector<std::uint32_t> &ids);

    // Driver channel
    DriverChannel *openMicrophoneChannel(StateCallback callback);
    DriverChannel *openSpeakerChannel(StateCallback callback);
    void primeEndpoints();
    std::uint32_t getMicrophoneStatus(VirtualAudioStatus &status);
    std::uint32_t getSpeakerStatus(VirtualAudioStatus &status);
    std::int32_t writeMicrophoneData(void *buffer, std::int32_t length, VirtualAudioStatus &status);
    std::int32_t readSpeakerData(void *buffer, std::int32_t capacity, VirtualAudioStatus &status);

    // Data path
    std::uint32_t openChannel();
    void closeChannel();
    void onMicrophoneStateEvent();
    void onSpeakerStateEvent();
    // True on the pump and wait threads, which must not stop the library.
    static bool onLibraryThread();
    // True in a child forked without exec from a process whose device was
    // started (or whose start or stop ran) at the fork: the device, the
    // pumps and the claim it inherited belong to that process, not to the
    // child. A child that inherited none of that is a host like any other.
    static bool inForkedChild();
    // Follows the process's forks from the load on; called once by the load.
    static void followForks();
    bool channelsOpen() const { return microphoneChannel_.load() && speakerChannel_.load(); }

private:
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();
    std::uint32_t startSequence();
    std::uint32_t startSteps();
    void stopSequence();

    LifecycleGate lifecycle_;
    // Read by checkReady while start writes it: an atomic, not a plain flag.
    std::atomic<bool> started_{false};

    std::mutex identityMutex_;
    std::u16string microphoneEndpointId_;
    std::u16string microphoneFilterPath_;
    std::u16string speakerEndpointId_;
    std::u16string speakerFilterPath_;

    // The driver check of a system that loads the virtual device itself.
    std::uint32_t checkDeviceWithoutPackage(const VirtualDeviceState &device);
    // Installs with `install`, waits for the endpoints and puts the user's defaults back.
    std::uint32_t installKeepingDefaults(std::uint32_t (*install)(const DriverPackageInfo &),
                                         const DriverPackageInfo &info);
    std::int32_t readState(DriverChannel *channel, std::uint32_t id, const char *name);
    void microphonePumpThread();
    void speakerPumpThread();
    void reportPumpError();

    // Read by the pumps and the wait thread while the host starts and stops.
    std::atomic<DriverChannel *> microphoneChannel_{nullptr};
    std::atomic<DriverChannel *> speakerChannel_{nullptr};

    SinkSlot streamDataSink_;
    SinkSlot deviceEventSink_;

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
