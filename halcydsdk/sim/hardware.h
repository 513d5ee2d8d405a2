#pragma once

// The audio hardware under the simulated system. By default the system's own
// simulated endpoints and fake driver answer; when a real sound server is put
// in (useAudioHardware), the device tree's virtual device, the endpoints with
// their defaults and sessions, and the driver's data and state requests come
// from it, while what Linux has no equivalent for (version, administrator,
// services, registry) keeps answering as the simulated system does.
//
// Threading: the system calls into the hardware with its own lock held, from
// the library's threads; the hardware reports stream events through
// signalDriverEvent from any thread, never while it waits for the system.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

struct HardwareSession {
    DWORD pid = 0;
    bool running = false;
};

struct HardwareEndpoint {
    std::u16string id;
    std::int32_t flow = 0; // 0 render, 1 capture
    std::u16string description;
    std::u16string driver;
    bool virtualDevice = false;
    std::vector<HardwareSession> sessions;
};

struct HardwareSnapshot {
    bool virtualInstalled = false;
    // Part of the virtual device is there, not all: a device node that does
    // not start, which a removal still removes.
    bool virtualBroken = false;
    std::vector<HardwareEndpoint> endpoints;
};

// What a driver data request moved, in the reply's terms.
struct HardwareTransfer {
    std::int64_t moved = 0;
    std::uint32_t bufferBytes = 0;
    std::uint32_t freeBytes = 0;
    std::uint32_t usedBytes = 0;
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;
    // False when the hardware cannot be reached; the reason is logged by it.
    virtual bool snapshot(HardwareSnapshot &out) = 0;
    // 0 or a Win32 error code.
    virtual DWORD installVirtualDevice() = 0;
    virtual DWORD removeVirtualDevice() = 0;
    // The default endpoint of each direction (0 render, 1 capture) as every
    // program that starts now gets it; empty where there is none. False when
    // the hardware cannot be reached. Asked only where a default is wanted:
    // it may cost a round trip of its own.
    virtual bool defaults(std::u16string (&out)[2]) = 0;
    // S_OK once `id` is the default that a program starting now gets.
    virtual HRESULT setDefaultEndpoint(std::int32_t flow, const std::u16string &id) = 0;
    // The driver side of one direction (0 speaker, 1 microphone).
    virtual bool openChannel(std::int32_t flow) = 0;
    virtual void closeChannel(std::int32_t flow) = 0;
    virtual bool streamOpen(std::int32_t flow) = 0;
    virtual bool status(std::int32_t flow, HardwareTransfer &out) = 0;
    // Speaker: fills `buffer` with up to `length` bytes; microphone: takes them.
    // False: the hardware failed (the request fails with ERROR_GEN_FAILURE).
    virtual bool transfer(std::int32_t flow, std::uint8_t *buffer, std::int64_t length, HardwareTransfer &out) = 0;
    // A caller's own operation begins: the next reach tries at once, whatever
    // pause an unanswering hardware left to space background retries.
    virtual void reachAtOnce() {}
    // A host's stop is over: what the hardware keeps of its own for the
    // virtual device (not the device itself) goes, also when the removal
    // could not reach the hardware; what the hardware may still have of the
    // device is left to whoever puts it back once it answers.
    virtual void letGoOfVirtualDevice() {}
    // False in a process that can never reach the hardware (a child forked
    // from the process that used it, which the hardware's client library
    // serves no more): what the system mirrored of it before the fork is all
    // such a process can know, so it stays as it was instead of being asked.
    virtual bool reachableFromThisProcess() const { return true; }
    // In such a process: whether what it mirrored still stands for the
    // hardware. False once the process it came from, the one the hardware
    // serves, has ended: the virtual device that process held went with it,
    // so nothing of what it knew is an answer any more.
    virtual bool inheritedStillHolds() const { return true; }
};

// Puts `hardware` under the system (null: the simulated hardware again). The
// caller keeps ownership and removes it before destroying it.
void useAudioHardware(AudioHardware *hardware);
// Each loaded copy of the library that stands on real hardware brings its
// own object for it (a program and a plug-in may each load one); the system
// uses one at a time. An added one is used when none is; a removed one is
// replaced by another copy's. A copy holds the hardware from its start to
// its stop: it is used then, and another copy's hold is refused, so that
// nothing that copy does reaches the device the holder drives. The caller
// keeps ownership and removes it before destroying it.
void addAudioHardware(AudioHardware *hardware);
void removeAudioHardware(AudioHardware *hardware);
bool holdAudioHardware(AudioHardware *hardware);
void leaveAudioHardware(AudioHardware *hardware);
bool realHardware();
// Around a fork: the list of copies, the system's state and the driver's
// locks are held from before it until after it, so that a child sees them
// whole and finds none locked by a thread it does not have; in the child,
// between the two, replaceHardwareInChild puts `own` wherever `parents` was.
void holdHardwareForFork();
void releaseHardwareAfterFork();
void replaceHardwareInChild(AudioHardware *parents, AudioHardware *own);
// False in a process that can never reach the hardware in use (see
// AudioHardware::reachableFromThisProcess): what it knows of the hardware
// came from another process, and nothing it asks of it can happen there.
bool hardwareReachableFromThisProcess();
// Whether the system has a Windows machine's files: the system's images and
// the driver package that installs a kernel driver. The simulated hardware
// has them; a real sound server has neither (no kernel driver is involved),
// so nothing of the simulated system's files is written or needed for it.
bool systemFiles();
// A host's start begins: the hardware in use is tried at once (see reachAtOnce).
void reachHardwareAtOnce();
// A host's stop is over (see AudioHardware::letGoOfVirtualDevice).
void letGoOfVirtualDevice();

// Which driver event of a direction the hardware signals.
enum class DriverEvent { Data, State };
void signalDriverEvent(std::int32_t flow, DriverEvent event);

} // namespace halcyd::sim
