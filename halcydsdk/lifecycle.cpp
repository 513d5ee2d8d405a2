#include <set>

#include "halcydsdk/com_ptr.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/installer.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/readiness.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/system_checks.h"
#include "halcydsdk/system_choice.h"

namespace halcyd {

VirtualAudioManager::~VirtualAudioManager() {
    // At unload: the pumps are stopped and joined before the code goes away.
    closeChannel();
}

std::uint32_t VirtualAudioManager::start() {
    if (inForkedChild()) {
        // The parent's threads are not in this process, and its device and
        // claim stay the parent's: nothing here may start or join them.
        HLOG(Error, "start refused: this process is a child forked from the host; the virtual device stays the host's");
        return kErrGeneral;
    }
    if (onLibraryThread()) {
        // From inside a sink: waiting for a stop that joins this very thread would never end.
        if (started_.load()) {
            HLOG(Info, "already started");
            return 0;
        }
        HLOG(Error, "start refused on a pump or wait thread");
        return kErrGeneral;
    }
    // From inside the log sink no wait for another thread's turn, nor a join
    // of its start: every other thread's lines pile up behind this call of
    // the sink meanwhile, and the host's thread may hold in its callback
    // what that turn waits for.
    const bool fromLogSink = SdkLogger::insideSink();
    std::uint32_t joined = 0;
    switch (lifecycle_.enterStart(joined, !fromLogSink)) {
    case LifecycleGate::Entry::Taken:
        break;
    case LifecycleGate::Entry::JoinedStart:
        HLOG(Info, "another thread's start ran meanwhile: {:#010x}", joined);
        return joined;
    case LifecycleGate::Entry::Reentered:
        HLOG(Error, "start refused: called back from inside a start or stop");
        return kErrGeneral;
    case LifecycleGate::Entry::Busy:
        HLOG(Error, "start refused: called from the log sink while another thread starts or stops");
        return kErrGeneral;
    case LifecycleGate::Entry::Closed:
        HLOG(Error, "start refused: the library is being unloaded");
        return kErrGeneral;
    }
    // A pump in the host's callback may replace the sink meanwhile: it must
    // not wait for this call of the sink, which waits for it.
    SdkLogger::TurnInsideSink inSink;
    LifecycleGate::Turn turn(lifecycle_, kErrGeneral);
    return turn.finish(startSequence());
}

std::uint32_t VirtualAudioManager::startSequence() {
    if (started_.load()) {
        HLOG(Info, "already started");
        return 0;
    }
    // Another copy of the library in this process (a plug-in that brought
    // its own) drives the device: this copy is refused as another host is.
    if (!holdSystem()) {
        HLOG(Error, "start refused: another copy of this library in this process drives the virtual device");
        return kErrGeneral;
    }
    const std::uint32_t code = startSteps();
    if (code != 0) {
        leaveSystem();
    }
    return code;
}

std::uint32_t VirtualAudioManager::startSteps() {
    HLOG(Info, "start");
    // A host that starts right after its sound server came back is served
    // now; the pause after an unanswering server spaces only the retries of
    // the library's own threads.
    sim::reachHardwareAtOnce();
    std::uint32_t code = checkOsVersion();
    if (code != 0) {
        HLOG(Error, "system check failed: {:#010x}", code);
        return code;
    }
    if (!isUserAdmin()) {
        HLOG(Error, "not running as an administrator");
        return kErrNotAdmin;
    }
    code = checkDriver();
    if (code != 0) {
        HLOG(Error, "driver check failed: {:#010x}", code);
        return code;
    }
    if (!hasEndpointIds()) {
        code = waitForEndpoints();
        if (code != 0) {
            HLOG(Error, "endpoints not ready: {:#010x}", code);
            return code;
        }
    }
    code = openChannel();
    if (code != 0) {
        HLOG(Error, "data path failed: {:#010x}", code);
        return code;
    }
    started_.store(true);
    HLOG(Info, "started");
    return 0;
}

std::uint32_t VirtualAudioManager::waitForEndpoints() {
    if (discoverEndpoints()) {
        HLOG(Info, "endpoints known at once");
        return 0;
    }
    HLOG(Info, "endpoints not yet known");
    std::uint32_t code = checkEndpointReadiness();
    if (code != 0 && code != kErrGeneral) { // absent endpoints are waited for, disabled ones not
        HLOG(Info, "not waiting: {:#010x}", code);
        return code;
    }
    return pollForEndpoints() ? 0 : kErrGeneral;
}

void VirtualAudioManager::stopAndUninstall() {
    if (inForkedChild()) {
        // A stop here would join the parent's pumps, which this process does
        // not have, and take the parent's device away from it.
        HLOG(Error, "stop refused: this process is a child forked from the host; the virtual device stays the host's");
        return;
    }
    if (onLibraryThread()) {
        // Called from inside a sink: stopping would join this very thread.
        HLOG(Error, "stop refused on a pump or wait thread");
        return;
    }
    switch (lifecycle_.enter(!SdkLogger::insideSink())) {
    case LifecycleGate::Entry::Taken:
        break;
    case LifecycleGate::Entry::Reentered:
        HLOG(Error, "stop refused: called back from inside a start or stop");
        return;
    case LifecycleGate::Entry::Busy:
        HLOG(Error, "stop refused: called from the log sink while another thread starts or stops");
        return;
    case LifecycleGate::Entry::JoinedStart:
    case LifecycleGate::Entry::Closed:
        HLOG(Error, "stop refused: the library is being unloaded");
        return;
    }
    SdkLogger::TurnInsideSink inSink; // as for a start from the sink
    LifecycleGate::Turn turn(lifecycle_, 0);
    stopSequence();
}

void VirtualAudioManager::stopSequence() {
    if (!holdSystem()) {
        HLOG(Error, "stop refused: another copy of this library in this process drives the virtual device");
        return;
    }
    HLOG(Info, "stop");
    closeChannel();
    std::uint32_t code = uninstallDevice(nullptr, kVirtualHardwareId);
    if (code == 0) {
        HLOG(Info, "device removed");
    } else if (code == kInstallRestartNeeded) {
        HLOG(Info, "device removal completes after a restart");
    } else {
        HLOG(Error, "device removal failed: {:#010x}", code);
    }
    // Whatever the removal reached, the host lets go of its own folder and
    // claim; what a sound server that did not answer kept of the device is
    // its guardian's to put back once the server answers.
    sim::letGoOfVirtualDevice();
    leaveSystem();
    HLOG(Info, "stop done");
}

std::uint32_t VirtualAudioManager::checkReady() {
    if (inForkedChild()) {
        // Whatever the parent's device does, this process cannot use it: the
        // pumps that carry its audio are the parent's threads. Said at once,
        // without a look at a system that a child may not even reach.
        HLOG(Warning, "not ready in this process: it is a child forked from the host, and the virtual device is its "
                      "parent's, with the data path that carries its audio");
        return kErrGeneral;
    }
    if (!started_.load()) {
        HLOG(Warning, "not started");
        return kErrGeneral;
    }
    if (!hasEndpointIds()) {
        HLOG(Warning, "the virtual endpoints are not known");
        return kErrGeneral;
    }
    std::int32_t state = UnknownReadiness;
    std::uint32_t code = checkEndpointReadiness(&state);
    if (code != 0 && state == NotInstalled) {
        // Started, and the device went since (a sound server that restarted
        // lost it): no wait brings it back, a stop and a start do.
        HLOG(Error, "not ready: {:#010x}: the virtual device is gone; a stop and a start install it again", code);
        return code;
    }
    if (code != 0) {
        HLOG(Warning, "not ready: {:#010x}", code);
        return code;
    }
    HLOG(Debug, "ready");
    return 0;
}

namespace {

// Process ids of active, non-system sessions of other processes on the
// endpoints of one flow that `examine` accepts.
template <class Examine>
bool collectSessions(std::int32_t flow, const char *direction, Examine examine, std::set<std::uint32_t> &ids) {
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    HRESULT hr = sim::CoCreateInstance(sim::CLSID_MMDeviceEnumerator, nullptr, sim::CLSCTX_ALL,
                                       sim::IID_IMMDeviceEnumerator, enumerator.putVoid());
    if (hr != S_OK || !enumerator) {
        HLOG(Error, "session query: no device enumerator {:#010x}", static_cast<std::uint32_t>(hr));
        return false;
    }
    ComPtr<sim::IMMDeviceCollection> list;
    hr = enumerator->EnumAudioEndpoints(flow, sim::DEVICE_STATE_ACTIVE, list.put());
    if (hr != S_OK) {
        HLOG(Error, "session query {}: listing failed {:#010x}", direction, static_cast<std::uint32_t>(hr));
        return false;
    }
    sim::UINT count = 0;
    if (list->GetCount(&count) != S_OK) {
        HLOG(Error, "session query {}: count failed", direction);
        return false;
    }
    DWORD self = sim::GetCurrentProcessId();
    for (sim::UINT i = 0; i < count; ++i) {
        ComPtr<sim::IMMDevice> endpoint;
        if (list->Item(i, endpoint.put()) != S_OK || !endpoint) {
            continue;
        }
        char16_t *raw = nullptr;
        std::u16string id;
        bool haveId = endpoint->GetId(&raw) == S_OK && raw != nullptr;
        if (haveId) {
            id = raw;
            sim::CoTaskMemFree(raw);
        }
        if (!examine(haveId, id)) {
            continue;
        }
        ComPtr<sim::IAudioSessionManager2> manager;
        if (endpoint->Activate(sim::IID_IAudioSessionManager2, sim::CLSCTX_ALL, nullptr, manager.putVoid()) != S_OK) {
            continue;
        }
        ComPtr<sim::IAudioSessionEnumerator> sessions;
        std::int32_t n = 0;
        if (manager->GetSessionEnumerator(sessions.put()) != S_OK || sessions->GetCount(&n) != S_OK) {
            continue;
        }
        for (std::int32_t k = 0; k < n; ++k) {
            ComPtr<sim::IAudioSessionControl> control;
            if (sessions->GetSession(k, control.put()) != S_OK || !control) {
                continue;
            }
            ComPtr<sim::IAudioSessionControl2> control2;
            if (control->QueryInterface(sim::IID_IAudioSessionControl2, control2.putVoid()) != S_OK) {
                continue;
            }
            DWORD pid = 0;
            std::int32_t state = 0;
            if (control2->IsSystemSoundsSession() != S_OK && control2->GetProcessId(&pid) == S_OK && pid != 0 &&
                pid != self && control2->GetState(&state) == S_OK && state == 1) {
                ids.insert(pid);
            }
        }
    }
    return true;
}

} // namespace

bool VirtualAudioManager::getSessionProcessIds(std::int32_t flow, std::vector<std::uint32_t> &ids) {
    ids.clear();
    if (!hasEndpointIds()) {
        HLOG(Warning, "session query: the virtual endpoints are not known");
        return false;
    }
    std::u16string virtualId;
    getEndpointId(flow == Capture ? Capture : Render, virtualId);
    const char *direction = flow == Capture ? "microphone" : "speaker";
    std::set<std::uint32_t> found;
    bool ok = collectSessions(
        flow, direction,
        [&](bool haveId, const std::u16string &id) { return !(haveId && !virtualId.empty() && id == virtualId); },
        found);
    if (!ok) {
        return false;
    }
    ids.assign(found.begin(), found.end());
    if (!ids.empty()) {
        HLOG(Info, "{} processes use the {}", static_cast<std::uint32_t>(ids.size()), direction);
    }
    return true;
}

bool VirtualAudioManager::getVirtualSessionProcessIds(std::int32_t flow, std::vector<std::uint32_t> &ids) {
    ids.clear();
    const char *direction = flow == Capture ? "mic" : "spk";
    std::u16string virtualId;
    if (!findVirtualEndpointId(flow, virtualId) || virtualId.empty()) {
        HLOG(Debug, "{}: no virtual endpoint", direction);
        return false;
    }
    std::set<std::uint32_t> found;
    bool ok = collectSessions(
        flow, direction, [&](bool haveId, const std::u16string &id) { return haveId && id == virtualId; }, found);
    if (!ok) {
        return false;
    }
    ids.assign(found.begin(), found.end());
    HLOG(Debug, "{}: {} processes on the virtual endpoint", direction, static_cast<std::uint32_t>(ids.size()));
    return true;
}

bool VirtualAudioManager::isIdle() {
    std::vector<std::uint32_t> ids;
    getVirtualSessionProcessIds(Capture, ids);
    if (!ids.empty()) {
        HLOG(Info, "the virtual microphone is in use");
        return false;
    }
    getVirtualSessionProcessIds(Render, ids);
    if (!ids.empty()) {
        HLOG(Info, "the virtual speaker is in use");
        return false;
    }
    return true;
}

} // namespace halcyd
