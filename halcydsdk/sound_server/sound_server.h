#pragma once

// The desktop's sound server as the audio hardware under the library's
// system calls: the virtual device is a null sink (the virtual speaker, whose
// monitor the speaker pump records) and a pipe source fed through a FIFO (the
// virtual microphone). "Installed" means both modules are loaded with the
// parameters below; endpoints are the server's sinks and sources; the three
// roles share the server's one default per direction; sessions are the sink
// inputs and source outputs with their process ids.
//
// One host of the user at a time drives the device (see device_claim.h):
// another host's start is refused, and so is its removal of the device. The
// speaker's capture never follows the server to another source: when half
// of the device goes while its streams run, both directions' requests fail,
// so the pumps report the loss. Removing the device gives the user back the
// defaults it took over first, as the guardian does after a crash. A stop
// lets go of what is the library's own (the FIFO's folder, the claim)
// whatever the server answers. What the server did not take back (the
// modules, the defaults the device took over) stays the guardian's duty: it
// takes the claim with the folder and puts the server back as soon as it
// answers again. Only without a guardian does the folder go at once; a
// device that the server kept has no FIFO then, counts as broken, and the
// next host's start unloads it.
//
// The defaults are read, and a switch of them confirmed, on connections of
// their own (server_defaults.h): what the long-lived connection is told of
// them may lag behind what every program that starts gets. The long-lived
// connection only says when to read them again (defaults_watch.h), so asking
// for them costs no round trip, and a server that stops answering leaves the
// last answer read.
//
// Threading: the system calls in with its own lock held, from any library
// thread; server events arrive on the connection's loop thread.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sound_server/defaults_watch.h"
#include "halcydsdk/sound_server/device_claim.h"
#include "halcydsdk/sound_server/guardian_link.h"
#include "halcydsdk/sound_server/microphone_fifo.h"
#include "halcydsdk/sound_server/server_connection.h"
#include "halcydsdk/sound_server/speaker_monitor.h"
#include "halcydsdk/sound_server/virtual_modules.h"

namespace halcyd::soundserver {

// Endpoint ids in the system's form: "{0.0.<flow>.00000000}.{<server name>}".
std::u16string endpointId(std::int32_t flow, const std::string &name);
bool serverName(const std::u16string &id, std::int32_t &flow, std::string &name);

class SoundServer : public sim::AudioHardware {
public:
    explicit SoundServer(ServerTiming timing = {});
    ~SoundServer() override;

    bool snapshot(sim::HardwareSnapshot &out) override;
    bool defaults(std::u16string (&out)[2]) override;
    DWORD installVirtualDevice() override;
    DWORD removeVirtualDevice() override;
    HRESULT setDefaultEndpoint(std::int32_t flow, const std::u16string &id) override;
    bool openChannel(std::int32_t flow) override;
    void closeChannel(std::int32_t flow) override;
    bool streamOpen(std::int32_t flow) override;
    bool status(std::int32_t flow, sim::HardwareTransfer &out) override;
    bool transfer(std::int32_t flow, std::uint8_t *buffer, std::int64_t length, sim::HardwareTransfer &out) override;
    void reachAtOnce() override;
    void letGoOfVirtualDevice() override;
    bool reachableFromThisProcess() const override;
    bool inheritedStillHolds() const override;

    // Around a fork; in the child, between the two, the child's own object
    // takes what the parent's knew (inheritFrom): the child's calls cannot
    // ask the server, whose client library serves no such child.
    void holdForFork();
    void releaseAfterFork();
    void inheritFrom(const SoundServer &parent);

private:
    struct Modules {
        std::uint32_t sink = PA_INVALID_INDEX;
        std::uint32_t source = PA_INVALID_INDEX;
        std::string fifo;
    };
    // Reads the server whole; caller holds mutex_ and a live connection.
    bool refresh();
    // Connected, or connected anew after what the lost connection held is let go.
    bool reachServer();
    // Takes the device whose microphone FIFO is `fifo` for this host (its
    // guardian then watches it); a busy or refused claim is logged.
    ClaimOutcome claimDevice(const std::string &fifo);
    // The server's part of a removal: the defaults the device took over go
    // back and its modules are unloaded; 0 or a Win32 error code, logged.
    // `serverPartLeft`: the server may still have this host's device or the
    // defaults it took over.
    DWORD unloadDevice(bool &serverPartLeft);
    // What is the library's own for this host's device (its FIFO folder, its
    // claim, the defaults it took over) goes, whatever the server answered;
    // what the server may still have is handed over to the guardian.
    void letGoOfOwn(bool serverPartLeft);
    bool unloadModule(std::uint32_t index);
    std::uint32_t loadModule(const char *name, const std::string &arguments);
    void onServerEvent(pa_subscription_event_type_t type, std::uint32_t index);
    void countStreams();
    void startCount(std::int32_t flow);
    void finishCount(std::int32_t flow);
    static void onInput(pa_context *, const pa_sink_input_info *info, int eol, void *self);
    static void onOutput(pa_context *, const pa_source_output_info *info, int eol, void *self);
    void setStreamOpen(std::int32_t flow, bool open);
    // Half of the device went while this host streams: both directions fail.
    void deviceGone(const char *half);
    // A new connection may have missed changes of the defaults: they are read anew.
    void watchConnection();

    std::recursive_mutex mutex_;
    // Before the connection, whose events ask it to read: it ends after the
    // connection's loop thread.
    DefaultsWatch defaults_;
    ServerConnection connection_;
    std::atomic<bool> dirty_{true};
    std::uint64_t seenGeneration_ = 0;
    std::atomic<std::uint64_t> watchedGeneration_{0};
    // A switch found the server silent: the switches meanwhile give up at once.
    std::atomic<std::chrono::steady_clock::rep> silentUntil_{0};
    sim::HardwareSnapshot snapshot_;
    Modules modules_;
    std::atomic<std::uint32_t> sinkIndex_{PA_INVALID_INDEX};
    std::atomic<std::uint32_t> sourceIndex_{PA_INVALID_INDEX};
    std::atomic<bool> open_[2] = {{false}, {false}};
    // Per direction: its data side is open, and the device went under it.
    std::atomic<bool> streaming_[2] = {{false}, {false}};
    std::atomic<bool> gone_[2] = {{false}, {false}};
    // The server defaults the device took over, per direction (server names).
    std::string tookOver_[2];
    // Used on the loop's thread only (or with its lock held).
    bool counting_[2] = {false, false};
    bool again_[2] = {false, false};
    int tally_[2] = {0, 0};
    SpeakerMonitor speaker_;
    MicrophoneFifo microphone_;
    DeviceClaim claim_;
    GuardianLink guardian_;
};

} // namespace halcyd::soundserver
