/*
 * Finds audio endpoints and tells the virtual device's own from the rest. The free functions ask
 * the audio system anew on each call: an enumerator gives endpoints, readEndpointInfo turns each
 * into a record, and isVirtualEndpoint judges that record, if need be with the name from
 * findVirtualDeviceName. discoverEndpoints runs this chain for both directions and keeps the ids
 * and filter paths in the manager under identityMutex_. The manager's two getters only read what
 * it stored, so they fail until one discovery has succeeded.
 */
#include "halcydsdk/endpoints.h"

#include <memory>
#include <new>

#include "halcydsdk/installer.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/system.h"

namespace halcyd {

namespace {

// Keeps the bits and drops the sign, so that codes print in their familiar form: -2147024809
// becomes 0x80070057.
std::uint32_t endpointBits(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}

} // namespace

// For log lines; a value outside the three roles gives "?" rather than an error.
const char *roleName(std::int32_t role) {
    switch (role) {
    case Console:
        return "Console";
    case Multimedia:
        return "Multimedia";
    case Communications:
        return "Communications";
    default:
        return "?";
    }
}

bool createDeviceEnumerator(ComPtr<sim::IMMDeviceEnumerator> &enumerator) {
    // Emptied first, so an enumerator left from an earlier call cannot pass for a new one when the
    // creation fails.
    enumerator.reset();
    HRESULT hr = sim::CoCreateInstance(sim::CLSID_MMDeviceEnumerator, nullptr, sim::CLSCTX_ALL,
                                       sim::IID_IMMDeviceEnumerator, enumerator.putVoid());
    if (hr == S_OK && enumerator) {
        return true;
    }
    HLOG(Error, u"cannot create the device enumerator: {} ({:#010x})", win32ErrorText(endpointBits(hr)),
         endpointBits(hr));
    return false;
}

// The output is written only on success; after a failure it still holds what the caller had in it.
bool readStringProperty(sim::IPropertyStore *store, const sim::PROPERTYKEY &key, std::u16string &out) {
    sim::PROPVARIANT value{};
    HRESULT hr = store->GetValue(key, &value);
    if (hr != S_OK) {
        HLOG(Error, "property {} cannot be read: {:#010x}", key.pid, endpointBits(hr));
        return false;
    }
    // 4096 characters are 8 KB, taken from the heap rather than the stack. The allocation does not
    // throw, because value must still be cleared by hand on the way out.
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[4096]);
    if (!buffer) {
        sim::PropVariantClear(&value);
        HLOG(Error, "no memory for property {}", key.pid);
        return false;
    }
    hr = sim::PropVariantToString(value, buffer.get(), 4096);
    // Cleared before the result is looked at, so the variant's memory is released whether or not
    // the conversion worked.
    sim::PropVariantClear(&value);
    if (hr != S_OK) {
        HLOG(Error, "property {} cannot be converted: {:#010x}", key.pid, endpointBits(hr));
        return false;
    }
    out = buffer.get();
    return true;
}

bool getEndpointId(sim::IMMDevice *endpoint, std::u16string &out) {
    char16_t *id = nullptr;
    HRESULT hr = endpoint->GetId(&id);
    if (hr == S_OK && id != nullptr) {
        // The id is allocated by the audio system and belongs to the caller, so it is copied and
        // then given back with CoTaskMemFree.
        out = id;
        sim::CoTaskMemFree(id);
        return true;
    }
    HLOG(Error, "endpoint id cannot be read: {:#010x}", endpointBits(hr));
    return false;
}

bool getFriendlyName(sim::IMMDevice *endpoint, std::u16string &out) {
    ComPtr<sim::IPropertyStore> store;
    HRESULT hr = endpoint->OpenPropertyStore(sim::STGM_READ, store.put());
    if (hr != S_OK) {
        HLOG(Error, "property store cannot be opened: {:#010x}", endpointBits(hr));
        return false;
    }
    return readStringProperty(store.get(), PKEY_Device_FriendlyName, out);
}

// All or nothing for the caller: the fields are filled one after another, so after false the
// record may be half written and must be thrown away. enumerateActiveEndpoints and
// getDefaultEndpointId both do that.
bool readEndpointInfo(sim::IMMDevice *endpoint, EndpointInfo &info) {
    std::u16string id;
    if (!getEndpointId(endpoint, id)) {
        return false;
    }
    info.endpointId = id;
    ComPtr<sim::IPropertyStore> store;
    HRESULT hr = endpoint->OpenPropertyStore(sim::STGM_READ, store.put());
    if (hr != S_OK) {
        HLOG(Error, "property store cannot be opened: {:#010x}", endpointBits(hr));
        return false;
    }
    std::u16string rawFilterPath;
    // The chain stops at the first property that cannot be read. An empty string is still a
    // successful read, which is why isVirtualEndpoint has to cope with an empty matchingDeviceId.
    if (!readStringProperty(store.get(), PKEY_Device_FriendlyName, info.friendlyName) ||
        !readStringProperty(store.get(), PKEY_MatchingDeviceId, info.matchingDeviceId) ||
        !readStringProperty(store.get(), PKEY_DriverInfPath, info.driverInfPath) ||
        !readStringProperty(store.get(), PKEY_ServiceName, info.serviceName) ||
        !readStringProperty(store.get(), PKEY_DeviceKey, info.deviceKey) ||
        !readStringProperty(store.get(), PKEY_FilterPath, rawFilterPath)) {
        return false;
    }
    auto at = rawFilterPath.find(u"\\\\?\\");
    if (rawFilterPath.size() < 4 || at == std::u16string::npos) {
        return false;
    }
    info.filterPath = rawFilterPath.substr(at);
    return true;
}

// True means at least one complete record. No active endpoint, or none that reads whole, gives
// false just like a failed call; countActiveEndpoints is the one to ask when that difference
// matters.
bool enumerateActiveEndpoints(std::int32_t flow, std::vector<EndpointInfo> &list) {
    if (flow > 1) {
        return false;
    }
    list.clear();
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (!createDeviceEnumerator(enumerator)) {
        return false;
    }
    ComPtr<sim::IMMDeviceCollection> collection;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, sim::DEVICE_STATE_ACTIVE, collection.put());
    if (hr != S_OK) {
        HLOG(Error, "endpoints of flow {} cannot be listed: {:#010x}", flow, endpointBits(hr));
        return false;
    }
    sim::UINT count = 0;
    hr = collection->GetCount(&count);
    if (hr != S_OK || count == 0) {
        HLOG(Error, "no active endpoint of flow {}: {:#010x}", flow, endpointBits(hr));
        return false;
    }
    for (sim::UINT i = 0; i < count; ++i) {
        ComPtr<sim::IMMDevice> endpoint;
        hr = collection->Item(i, endpoint.put());
        if (hr != S_OK || !endpoint) {
            HLOG(Error, "endpoint {} cannot be taken: {:#010x}", i, endpointBits(hr));
            // One endpoint that cannot be taken or read does not spoil the list; the others are
            // still collected.
            continue;
        }
        EndpointInfo info;
        if (readEndpointInfo(endpoint.get(), info)) {
            list.push_back(std::move(info));
        }
    }
    return !list.empty();
}

// Gives the display name of the first present media device with the virtual hardware id. An empty
// name counts as not found, since a search for an empty string would match every endpoint.
bool findVirtualDeviceName(std::u16string &out) {
    out.clear();
    sim::HDEVINFO set = sim::SetupDiGetClassDevsW(&kMediaClassGuid, nullptr, nullptr, sim::DIGCF_PRESENT);
    if (set == nullptr) {
        HLOG(Error, "media devices cannot be listed: {}", sim::GetLastError());
        return false;
    }
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; sim::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // Two of the zeroed bytes are held back from the read, so the name is terminated even if
        // it fills the rest.
        BYTE buffer[1024] = {};
        DWORD type = sim::DEVPROP_TYPE_STRING;
        if (!sim::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_NAME, &type, buffer, sizeof buffer - 2, nullptr,
                                            0)) {
            HLOG(Error, "display name of device {} cannot be read: {}", i, sim::GetLastError());
            continue;
        }
        if (!matchingHardwareId(set, &device, kVirtualHardwareId).empty()) {
            out = reinterpret_cast<const char16_t *>(buffer);
            break;
        }
    }
    sim::SetupDiDestroyDeviceInfoList(set);
    return !out.empty();
}

// The hardware id has the last word whenever the endpoint reports one, even if the name would
// match. Only without it does the name decide: with the device name "Abc", an endpoint called
// "Speakers (Abc)" is taken as virtual.
bool isVirtualEndpoint(const EndpointInfo &info, const std::u16string &deviceName) {
    if (!info.matchingDeviceId.empty()) {
        return info.matchingDeviceId.find(kVirtualHardwareId) != std::u16string::npos;
    }
    return !deviceName.empty() && info.friendlyName.find(deviceName) != std::u16string::npos;
}

// Asks the system afresh and leaves the manager's stored ids alone. The device must be present
// before any endpoint is considered; the first match in the list's order wins.
bool findVirtualEndpointId(std::int32_t flow, std::u16string &out) {
    out.clear();
    std::u16string name;
    if (!findVirtualDeviceName(name)) {
        HLOG(Error, "the virtual device is not present");
        return false;
    }
    std::vector<EndpointInfo> list;
    if (!enumerateActiveEndpoints(flow, list)) {
        HLOG(Error, "endpoints of flow {} cannot be listed", flow);
        return false;
    }
    for (const auto &info : list) {
        if (isVirtualEndpoint(info, name)) {
            out = info.endpointId;
            return true;
        }
    }
    return false;
}

bool getDefaultEndpointId(std::int32_t flow, std::int32_t role, std::u16string &out) {
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (!createDeviceEnumerator(enumerator)) {
        HLOG(Error, "default lookup without an enumerator");
        return false;
    }
    ComPtr<sim::IMMDevice> endpoint;
    HRESULT hr = enumerator->GetDefaultAudioEndpoint(flow, role, endpoint.put());
    // Having no default is an ordinary state, for example on a machine without a microphone, so it
    // is logged for debugging only and not as an error.
    if (hr == E_NOTFOUND) {
        HLOG(Debug, "no {} default for {}", roleName(role), flow == 1 ? "capture" : "render");
        return false;
    }
    if (hr != S_OK || !endpoint) {
        HLOG(Error, u"default lookup failed: {} ({:#010x})", win32ErrorText(endpointBits(hr)), endpointBits(hr));
        return false;
    }
    // Only an endpoint whose record reads whole is a default that can be
    // saved and given back; one without a service name is left out of every list.
    EndpointInfo info;
    if (!readEndpointInfo(endpoint.get(), info)) {
        return false;
    }
    out = info.endpointId;
    return true;
}

// A returned 0 is ambiguous by itself; listed tells a true count of zero, where it is set to true,
// from a failure, where it stays false. Callers who do not care may pass null.
std::uint32_t countActiveEndpoints(std::int32_t flow, bool *listed) {
    bool ignored = false;
    bool &ok = listed ? *listed : ignored;
    ok = false;
    if (flow > 1) {
        return 0;
    }
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (!createDeviceEnumerator(enumerator)) {
        return 0;
    }
    ComPtr<sim::IMMDeviceCollection> collection;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, sim::DEVICE_STATE_ACTIVE, collection.put());
    if (hr != S_OK) {
        HLOG(Error, "endpoints cannot be counted: {:#010x}", endpointBits(hr));
        return 0;
    }
    sim::UINT count = 0;
    hr = collection->GetCount(&count);
    if (hr != S_OK) {
        HLOG(Error, "endpoints cannot be counted: {:#010x}", endpointBits(hr));
        return 0;
    }
    ok = true;
    return count;
}

// Reads the extended part, namely the valid bits, the channel mask and the sub-format, without
// looking at cbSize first, so the pointer must lead to a whole WAVEFORMATEXTENSIBLE.
void logWaveFormat(const char *label, const WAVEFORMATEXTENSIBLE *f) {
    HLOG(Info, "{}: tag {} channels {} rate {} bytes/s {} align {} bits {} cbSize {} valid bits {} mask {} sub {}",
         label, unsigned{f->Format.wFormatTag}, unsigned{f->Format.nChannels}, f->Format.nSamplesPerSec,
         f->Format.nAvgBytesPerSec, unsigned{f->Format.nBlockAlign}, unsigned{f->Format.wBitsPerSample},
         unsigned{f->Format.cbSize}, unsigned{f->Samples.wValidBitsPerSample}, f->dwChannelMask, f->SubFormat);
}

// Holds identityMutex_ through the whole search, so the getters wait for it to end.
// pollForEndpoints calls this again and again until both endpoints are there.
bool VirtualAudioManager::discoverEndpoints() {
    std::lock_guard<std::mutex> lock(identityMutex_);
    std::u16string name;
    if (!findVirtualDeviceName(name)) {
        HLOG(Error, "the virtual device is not present");
        return false;
    }
    std::vector<EndpointInfo> capture, render;
    // mic, and spk below, point into the vectors, which must therefore stay unchanged until the
    // ids have been copied out.
    const EndpointInfo *mic = nullptr;
    if (enumerateActiveEndpoints(Capture, capture)) {
        for (const auto &info : capture) {
            if (isVirtualEndpoint(info, name)) {
                mic = &info;
                break;
            }
        }
    }
    if (mic == nullptr) {
        HLOG(Debug, "no virtual capture endpoint yet");
        return false;
    }
    const EndpointInfo *spk = nullptr;
    if (enumerateActiveEndpoints(Render, render)) {
        for (const auto &info : render) {
            if (isVirtualEndpoint(info, name)) {
                spk = &info;
                break;
            }
        }
    }
    // A microphone without a speaker is not enough: nothing found so far is stored, and the next
    // attempt starts from the beginning.
    if (spk == nullptr) {
        HLOG(Debug, "no virtual render endpoint yet");
        return false;
    }
    // The four members are written only here, after both searches succeeded. A failed attempt thus
    // leaves the values of an earlier discovery in place instead of mixing old and new.
    microphoneEndpointId_ = mic->endpointId;
    microphoneFilterPath_ = mic->filterPath;
    speakerEndpointId_ = spk->endpointId;
    speakerFilterPath_ = spk->filterPath;
    HLOG(Info, u"virtual endpoints: microphone {} {} speaker {} {}", microphoneEndpointId_, microphoneFilterPath_,
         speakerEndpointId_, speakerFilterPath_);
    return true;
}

// Unlike the free function of the same name, this one asks no endpoint but hands out a copy of the
// stored id.
bool VirtualAudioManager::getEndpointId(std::int32_t flow, std::u16string &out) {
    out.clear();
    std::lock_guard<std::mutex> lock(identityMutex_);
    // All four values must be there, even though only one is returned, so a caller gets an answer
    // only for a complete pair of endpoints.
    if (microphoneEndpointId_.empty() || microphoneFilterPath_.empty() || speakerEndpointId_.empty() ||
        speakerFilterPath_.empty()) {
        return false;
    }
    out = flow == Capture ? microphoneEndpointId_ : speakerEndpointId_;
    return true;
}

bool VirtualAudioManager::getEndpointFilterPath(std::int32_t flow, std::u16string &out) {
    out.clear();
    std::lock_guard<std::mutex> lock(identityMutex_);
    if (microphoneEndpointId_.empty() || microphoneFilterPath_.empty() || speakerEndpointId_.empty() ||
        speakerFilterPath_.empty()) {
        return false;
    }
    // Every flow other than Capture gets the speaker's path; the value is not checked further.
    out = flow == Capture ? microphoneFilterPath_ : speakerFilterPath_;
    return true;
}

} // namespace halcyd
