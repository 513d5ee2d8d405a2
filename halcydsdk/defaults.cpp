#include "halcydsdk/defaults.h"

#include <algorithm>

#include "halcydsdk/endpoints.h"
#include "halcydsdk/installer.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace {

std::uint32_t bits(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}
const char *shortLabel(std::int32_t flow) {
    return flow == Capture ? "mic" : "spk";
}

bool complete(const SavedDefaultEndpoints &saved) {
    return !saved.ids[0].empty() && !saved.ids[1].empty();
}

void clear(SavedDefaultEndpoints &saved) {
    saved = {};
}

// A change asked for in a process that can never reach the audio system (a
// child forked after its parent used the sound server) cannot happen: what
// that process knows of the defaults is its parent's, and an answer from it
// would report a switch or a restore that never took place.
bool outOfReach(const char *outcome) {
    if (sim::hardwareReachableFromThisProcess()) {
        return false;
    }
    HLOG(Error, "the audio system cannot be reached from this process (forked after its parent used it): {}", outcome);
    return true;
}

bool createPolicyConfig(ComPtr<sim::IPolicyConfig> &policy) {
    HRESULT hr = sim::CoCreateInstance(sim::CLSID_PolicyConfig, nullptr, sim::CLSCTX_ALL, sim::IID_IPolicyConfig,
                                       policy.putVoid());
    if (hr != S_OK || !policy) {
        HLOG(Error, "cannot create the policy configuration object: {:#010x}", bits(hr));
        return false;
    }
    return true;
}

} // namespace

bool isDefaultEndpoint(std::int32_t flow, const std::u16string &id) {
    std::u16string console, multimedia;
    getDefaultEndpointId(flow, Console, console);
    getDefaultEndpointId(flow, Multimedia, multimedia);
    return id == console && id == multimedia;
}

bool endpointNameHasDeviceName(const std::u16string &name, const std::u16string &id) {
    if (name.empty() || id.empty()) {
        return false;
    }
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (!createDeviceEnumerator(enumerator)) {
        return false;
    }
    ComPtr<sim::IMMDevice> endpoint;
    if (enumerator->GetDevice(id.c_str(), endpoint.put()) != S_OK || !endpoint) {
        return false;
    }
    std::u16string friendly;
    return getFriendlyName(endpoint.get(), friendly) && friendly.find(name) != std::u16string::npos;
}

bool saveDefaultEndpoints(std::int32_t flow, SavedDefaultEndpoints &saved) {
    clear(saved);
    bool ok[3];
    for (int role = 0; role < 3; ++role) {
        ok[role] = getDefaultEndpointId(flow, role, saved.ids[role]);
    }
    std::u16string name;
    findVirtualDeviceName(name);
    bool virtualAmong = false;
    for (int role = 0; role < 3 && !virtualAmong; ++role) {
        virtualAmong = endpointNameHasDeviceName(name, saved.ids[role]);
    }
    auto marker = [](bool good) { return good ? std::u16string() : std::u16string(u"(failed)"); };
    HLOG(Info, u"{} defaults saved: console {}{} multimedia {}{} communications {}{} virtual among them: {}",
         fromUtf8(shortLabel(flow)), saved.ids[0], marker(ok[0]), saved.ids[1], marker(ok[1]), saved.ids[2],
         marker(ok[2]), virtualAmong ? u"true" : u"false");
    if (!complete(saved)) {
        clear(saved);
        return false;
    }
    return true;
}

bool setDefaultEndpointForAllRoles(const std::u16string &id) {
    ComPtr<sim::IPolicyConfig> policy;
    if (!createPolicyConfig(policy)) {
        return false;
    }
    int failedRole = -1;
    HRESULT failedHr = S_OK;
    for (int role = 0; role < 3; ++role) {
        HRESULT hr = policy->SetDefaultEndpoint(id.c_str(), role);
        if (hr != S_OK && failedRole < 0) {
            failedRole = role;
            failedHr = hr;
        }
    }
    if (failedRole >= 0) {
        HLOG(Error, u"setting the {} default to {} failed: {:#010x} {}", fromUtf8(roleName(failedRole)), id,
             bits(failedHr), win32ErrorText(bits(failedHr)));
        return false;
    }
    HLOG(Info, u"{} is the default for every role", id);
    return true;
}

std::u16string describeSavedEndpoint(const std::u16string &id, HRESULT hr) {
    if (id.empty()) {
        return u"<absent,skipped>";
    }
    bool present = false;
    DWORD state = 0;
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (createDeviceEnumerator(enumerator)) {
        ComPtr<sim::IMMDevice> endpoint;
        if (enumerator->GetDevice(id.c_str(), endpoint.put()) == S_OK && endpoint) {
            present = true;
            if (endpoint->GetState(&state) != S_OK) {
                state = 0;
            }
        }
    }
    return fromUtf8(
        fmt::format("{} (present={},state={:#x},hr={:#x})", toUtf8(id), present ? "true" : "false", state, bits(hr)));
}

namespace {

// Sets the saved ids of the chosen roles back. Every chosen role that took its
// endpoint again, or whose endpoint went away (no restore can bring that one
// back), is done with. A role the audio system refused while its endpoint is
// there keeps the record, marked partly restored, for a later restore; an
// endpoint that went away is forgotten then, so that one is not asked again.
bool putSavedBack(std::int32_t flow, SavedDefaultEndpoints &saved, const bool (&chosen)[3]) {
    ComPtr<sim::IPolicyConfig> policy;
    if (!createPolicyConfig(policy)) {
        return false;
    }
    HRESULT results[3];
    std::u16string asked[3];
    bool restored = true;
    bool worthAgain = false;
    for (int role = 0; role < 3; ++role) {
        if (chosen[role]) {
            asked[role] = saved.ids[role];
        }
        results[role] = asked[role].empty() ? E_FAIL : policy->SetDefaultEndpoint(asked[role].c_str(), role);
        if (!asked[role].empty() && results[role] != S_OK) {
            restored = false;
            worthAgain = worthAgain || results[role] != E_NOTFOUND;
        }
    }
    HLOG(Info, u"{} defaults restored: console {} multimedia {} communications {}", fromUtf8(shortLabel(flow)),
         describeSavedEndpoint(asked[0], results[0]), describeSavedEndpoint(asked[1], results[1]),
         describeSavedEndpoint(asked[2], results[2]));
    if (worthAgain) {
        for (int role = 0; role < 3; ++role) {
            if (!asked[role].empty() && results[role] == E_NOTFOUND) {
                saved.ids[role].clear();
            }
        }
        saved.partlyRestored = true;
        HLOG(Warning, "{} defaults: a role was not restored; what was saved stays for another restore",
             shortLabel(flow));
        return false;
    }
    if (!restored) {
        HLOG(Warning, "{} defaults: a saved endpoint is gone; its role is not restored, and it is forgotten",
             shortLabel(flow));
    }
    clear(saved);
    return restored;
}

} // namespace

bool restoreSavedDefaults(std::int32_t flow, SavedDefaultEndpoints &saved) {
    if (!complete(saved)) {
        return true;
    }
    return putSavedBack(flow, saved, {true, true, true});
}

bool VirtualAudioManager::isVirtualEndpointDefault(std::int32_t flow) {
    const char *label = flow == Capture ? "MIC" : "SPK";
    if (!hasEndpointIds()) {
        HLOG(Warning, "{}: the virtual endpoints are not known", label);
        return false;
    }
    std::u16string id;
    if (!getEndpointId(flow, id) || id.empty()) {
        HLOG(Warning, "{}: no virtual endpoint id", label);
        return false;
    }
    bool result = isDefaultEndpoint(flow, id);
    HLOG(Debug, u"{} {} is default: {}", fromUtf8(label), id, result);
    return result;
}

bool VirtualAudioManager::switchToOtherEndpoint(std::int32_t flow) {
    const char *label = flow == Capture ? "microphone" : "speaker";
    std::u16string virtualId;
    getEndpointId(flow, virtualId);
    std::vector<EndpointInfo> list;
    if (!enumerateActiveEndpoints(flow, list)) {
        HLOG(Error, "no {} endpoint to switch to", label);
        return false;
    }
    std::u16string other;
    for (const auto &info : list) {
        if (!sameTextIgnoringCase(info.endpointId, virtualId)) {
            other = info.endpointId;
            break;
        }
    }
    return setDefaultEndpointForAllRoles(other);
}

namespace {

bool setVirtualDefault(VirtualAudioManager &m, std::int32_t flow, std::mutex &mutex, SavedDefaultEndpoints &saved) {
    if (!m.hasEndpointIds()) {
        HLOG(Warning, "the virtual endpoints are not known");
        return false;
    }
    std::u16string id;
    if (!m.getEndpointId(flow, id) || id.empty()) {
        HLOG(Error, "the virtual endpoint id cannot be copied");
        return false;
    }
    if (outOfReach("the default is not switched")) {
        return false;
    }
    bool listed = false;
    std::uint32_t count = countActiveEndpoints(flow, &listed);
    if (!listed) {
        HLOG(Error, "the endpoints cannot be listed: the default is not switched");
        return false;
    }
    if (count <= 1) {
        // Nothing to switch; the answer says whether the virtual endpoint is
        // the one there is (a sound server that restarted has lost it).
        std::vector<EndpointInfo> list;
        const bool there = count == 1 && enumerateActiveEndpoints(flow, list) &&
                           std::any_of(list.begin(), list.end(), [&](const EndpointInfo &info) {
                               return sameTextIgnoringCase(info.endpointId, id);
                           });
        HLOG(there ? Info : Error, u"{} active endpoints: nothing to switch; the virtual endpoint {} {}", count, id,
             there ? u"is the only one" : u"is not there");
        return there;
    }
    if (isDefaultEndpoint(flow, id)) {
        HLOG(Info, u"{} is already the default", id);
        return true;
    }
    HLOG(Info, u"making {} the default among {} endpoints", id, count);
    std::lock_guard<std::mutex> lock(mutex);
    const SavedDefaultEndpoints owed = saved;
    if (saveDefaultEndpoints(flow, saved) && owed.partlyRestored) {
        // A role that a refused restore left on the virtual endpoint is the
        // user's endpoint from before, not the virtual one it still shows.
        for (int role = 0; role < 3; ++role) {
            if (saved.ids[role] == id && !owed.ids[role].empty()) {
                saved.ids[role] = owed.ids[role];
            }
        }
    }
    bool result = setDefaultEndpointForAllRoles(id);
    HLOG(Info, "switch result: {}", result);
    return result;
}

// After a restore in which the audio system refused a role, the next one
// puts back the roles that are still on the virtual endpoint, whatever the
// others show; a role the user gave another endpoint meanwhile keeps it.
bool restoreRolesLeft(VirtualAudioManager &m, std::int32_t flow, SavedDefaultEndpoints &saved) {
    std::u16string virtualId;
    if (!m.getEndpointId(flow, virtualId) || virtualId.empty()) {
        HLOG(Warning, "no virtual endpoint id: nothing restored");
        return false;
    }
    bool chosen[3];
    bool any = false;
    for (int role = 0; role < 3; ++role) {
        std::u16string current;
        getDefaultEndpointId(flow, role, current);
        chosen[role] = !saved.ids[role].empty() && saved.ids[role] != virtualId && current == virtualId;
        any = any || chosen[role];
    }
    if (!any) {
        HLOG(Info, "{} defaults: no role is left on the virtual endpoint; the saved defaults are dropped",
             shortLabel(flow));
        clear(saved);
        return true;
    }
    return putSavedBack(flow, saved, chosen);
}

bool restoreDefault(VirtualAudioManager &m, std::int32_t flow, std::mutex &mutex, SavedDefaultEndpoints &saved) {
    if (!m.hasEndpointIds()) {
        HLOG(Warning, "the virtual endpoints are not known");
        return false;
    }
    if (outOfReach("nothing restored")) {
        return false; // what was saved stays, as when the audio system is away
    }
    std::lock_guard<std::mutex> lock(mutex);
    bool listed = false;
    std::uint32_t count = countActiveEndpoints(flow, &listed);
    if (!listed) {
        // The audio system cannot be reached: nothing is restored, and what
        // was saved stays for a restore that can happen.
        HLOG(Error, "the endpoints cannot be listed: nothing restored");
        return false;
    }
    if (count == 0) {
        HLOG(Info, "no active endpoint: the saved defaults are dropped");
        clear(saved);
        return true;
    }
    if (count == 1) {
        HLOG(Info, "one active endpoint: nothing to restore yet");
        return true;
    }
    bool isDefault = m.isVirtualEndpointDefault(flow);
    bool full = complete(saved);
    HLOG(Info, "restore: {} endpoints, virtual default {}, saved {}", count, isDefault, full);
    if (saved.partlyRestored) {
        bool result = restoreRolesLeft(m, flow, saved);
        HLOG(Info, "restore result: {}", result);
        return result;
    }
    if (isDefault && full) {
        // A saved endpoint that went away is named in the restore's log line
        // and forgotten; no other endpoint is chosen in its place.
        bool result = restoreSavedDefaults(flow, saved);
        HLOG(Info, "restore result: {}", result);
        return result;
    }
    if (isDefault) {
        clear(saved);
        HLOG(Warning, "nothing saved while the virtual endpoint is default; switching to another endpoint");
        bool result = m.switchToOtherEndpoint(flow);
        HLOG(Info, "switch result: {}", result);
        return result;
    }
    if (full) {
        HLOG(Info, "another endpoint became default meanwhile; the saved defaults are dropped");
        clear(saved);
        return true;
    }
    HLOG(Info, "the virtual endpoint is not default and nothing is saved");
    return true;
}

} // namespace

bool VirtualAudioManager::setVirtualSpeakerDefault() {
    return setVirtualDefault(*this, Render, speakerDefaultsMutex_, savedSpeakerDefaults_);
}
bool VirtualAudioManager::setVirtualMicrophoneDefault() {
    return setVirtualDefault(*this, Capture, microphoneDefaultsMutex_, savedMicrophoneDefaults_);
}
bool VirtualAudioManager::restoreMicrophoneDefault() {
    return restoreDefault(*this, Capture, microphoneDefaultsMutex_, savedMicrophoneDefaults_);
}
bool VirtualAudioManager::restoreSpeakerDefault() {
    return restoreDefault(*this, Render, speakerDefaultsMutex_, savedSpeakerDefaults_);
}

SavedDefaultEndpoints VirtualAudioManager::savedDefaults(std::int32_t flow) {
    std::lock_guard<std::mutex> lock(flow == Capture ? microphoneDefaultsMutex_ : speakerDefaultsMutex_);
    return flow == Capture ? savedMicrophoneDefaults_ : savedSpeakerDefaults_;
}

} // namespace halcyd
