/*
 * Simulates the COM side of the Windows audio system on top of one shared State. CoCreateInstance
 * hands out an Enumerator or a PolicyConfig; the enumerator leads to collections, devices and,
 * through Device::Activate, to sessions and audio clients. Devices carry just an endpoint id and
 * look the endpoint up again when asked for its state or properties, whereas property stores and
 * session lists are copies taken at the call. applyAudioConfig fills the state from JSON, and the
 * free functions at the end change or read it directly. The state mutex guards all shared data,
 * including the two globals here.
 */
#include "halcydsdk/sim/audio.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/state.h"

namespace halcyd::sim {

using detail::get;
using detail::State;
using detail::state;

namespace {

// Ties a property key to the name under which the configuration lists that property.
struct KeyName {
    GUID fmtid;
    DWORD pid;
    const char *name;
};

const KeyName kKeys[] = {
    {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14, "friendlyName"},
    {{0x233164C8, 0x1B2C, 0x4C7D, {0xBC, 0x68, 0xB6, 0x71, 0x68, 0x7A, 0x25, 0x67}}, 1, "filterPath"},
    {{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 8, "matchingDeviceId"},
    {{0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2, "deviceKey"},
    {{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5, "driverInfPath"},
    {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 6, "serviceName"},
};

// Keyed by the text of the class id; an entry makes CoCreateInstance return its code instead of an
// object.
std::map<std::string, HRESULT> g_createFails; // guarded by the state mutex

// Reference counting shared by the objects below. The count starts at 1, so the pointer from `new`
// already carries the caller's reference and is handed out without an AddRef.
template <class I> class Object : public I {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result of the decrement is kept because the object may be gone afterwards; just one
        // of several releasing threads can see 0.
        ULONG n = --refs_;
        if (n == 0) {
            delete this;
        }
        return n;
    }
    // Knows no interface at all; a class that supports a query overrides it, as Session does.
    HRESULT QueryInterface(const GUID &, void **out) override {
        if (out) {
            *out = nullptr;
        }
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// The caller must hold the state mutex and may use the pointer only while it does. An endpoint
// whose appearAt is not 0 counts as absent, even when its id matches.
const State::Endpoint *findEndpoint(State &s, const std::u16string &id) {
    for (const auto &e : s.endpoints) {
        if (e.id == id && e.appearAt == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Copies the text with its terminator into task memory that the receiver frees: "ab" takes (2 + 1)
// * 2 = 6 bytes.
char16_t *taskString(const std::u16string &text) {
    auto *out = static_cast<char16_t *>(CoTaskMemAlloc((text.size() + 1) * 2));
    std::memcpy(out, text.c_str(), (text.size() + 1) * 2);
    return out;
}

// Holds its own copy of the properties, so it needs no lock and does not see later changes to the
// endpoint.
class PropertyStore : public Object<IPropertyStore> {
public:
    explicit PropertyStore(std::map<std::string, std::u16string> props) : props_(std::move(props)) {}
    HRESULT GetValue(const PROPERTYKEY &key, PROPVARIANT *value) override {
        if (value == nullptr) {
            return E_INVALIDARG;
        }
        // Emptied before the lookup, so that PropVariantClear after a failed call frees nothing.
        // An earlier value in it is overwritten, not freed; the caller has to clear that first.
        value->vt = VT_EMPTY;
        value->pwszVal = nullptr;
        for (const auto &k : kKeys) {
            // Both parts must match, since several keys in the table share an fmtid and differ
            // only in pid.
            if (k.fmtid == key.fmtid && k.pid == key.pid) {
                auto it = props_.find(k.name);
                if (it == props_.end()) {
                    // A known key that the endpoint has no value for gives the same answer as an
                    // unknown key.
                    return E_NOTFOUND;
                }
                value->vt = VT_LPWSTR;
                value->pwszVal = taskString(it->second);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }

private:
    std::map<std::string, std::u16string> props_;
};

// One id per successful AudioClient::Initialize, in call order and with repeats.
std::vector<std::u16string> g_primed; // guarded by the state mutex

// A copy of one session record, so state and process id stay as they were when the list was taken.
class Session : public Object<IAudioSessionControl2> {
public:
    explicit Session(State::Endpoint::Session s) : s_(s) {}
    // SessionEnumerator::GetSession returns the base interface; callers come through here to reach
    // the process id. The AddRef gives them a reference of their own, to be released apart from
    // the first.
    HRESULT QueryInterface(const GUID &iid, void **out) override {
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        if (iid == IID_IAudioSessionControl2) {
            AddRef();
            *out = static_cast<IAudioSessionControl2 *>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetState(std::int32_t *state) override {
        *state = s_.state;
        return S_OK;
    }
    HRESULT GetProcessId(DWORD *pid) override {
        *pid = s_.pid;
        return S_OK;
    }
    // Both answers are success codes, so a caller has to compare with S_OK; a plain success test
    // would take every session for system sounds.
    HRESULT IsSystemSoundsSession() override { return s_.systemSounds ? S_OK : S_FALSE; }

private:
    State::Endpoint::Session s_;
};

// Works on a copied list, so count and indexes stay valid while sessions are added to the
// endpoint.
class SessionEnumerator : public Object<IAudioSessionEnumerator> {
public:
    explicit SessionEnumerator(std::vector<State::Endpoint::Session> list) : list_(std::move(list)) {}
    HRESULT GetCount(std::int32_t *count) override {
        *count = static_cast<std::int32_t>(list_.size());
        return S_OK;
    }
    HRESULT GetSession(std::int32_t index, IAudioSessionControl **session) override {
        // A negative index is refused before the cast, which would turn it into a huge unsigned
        // value.
        if (session == nullptr || index < 0 || static_cast<std::size_t>(index) >= list_.size()) {
            return E_INVALIDARG;
        }
        *session = new Session(list_[static_cast<std::size_t>(index)]);
        return S_OK;
    }

private:
    std::vector<State::Endpoint::Session> list_;
};

class SessionManager : public Object<IAudioSessionManager2> {
public:
    explicit SessionManager(std::u16string id) : id_(std::move(id)) {}
    HRESULT GetSessionEnumerator(IAudioSessionEnumerator **sessions) override;

private:
    std::u16string id_;
};

// Stands for a stream that never carries data: it offers a format and records that it was
// initialised.
class AudioClient : public Object<IAudioClient> {
public:
    explicit AudioClient(std::u16string id) : id_(std::move(id)) {}
    HRESULT GetMixFormat(WAVEFORMATEX **format) override {
        // The fields have to agree with each other: 2 channels of 32 bits are 8 bytes a frame, and
        // 48000 frames a second make 384000 bytes. The caller frees the block with CoTaskMemFree.
        auto *f = static_cast<WAVEFORMATEX *>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        *f = WAVEFORMATEX{0x3, 2, 48000, 384000, 8, 32, 0};
        *format = f;
        return S_OK;
    }
    // Any format but null is accepted. The recorded id is what primedEndpoints later returns.
    HRESULT Initialize(DWORD, DWORD, std::int64_t, std::int64_t, const WAVEFORMATEX *format, const GUID *) override {
        if (format == nullptr) {
            return E_INVALIDARG;
        }
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        g_primed.push_back(id_);
        return S_OK;
    }

private:
    std::u16string id_;
};

// Only the id is held. Once the endpoint is removed, GetState and OpenPropertyStore answer
// E_NOTFOUND, while GetId and Activate go on working.
class Device : public Object<IMMDevice> {
public:
    explicit Device(std::u16string id) : id_(std::move(id)) {}
    HRESULT Activate(const GUID &iid, DWORD, void *, void **out) override {
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        *out = nullptr;
        // The cast to the interface comes before the store through void **, because the caller
        // reads the pointer back as exactly that interface.
        if (iid == IID_IAudioSessionManager2) {
            *out = static_cast<IAudioSessionManager2 *>(new SessionManager(id_));
            return S_OK;
        }
        if (iid == IID_IAudioClient) {
            *out = static_cast<IAudioClient *>(new AudioClient(id_));
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT OpenPropertyStore(DWORD, IPropertyStore **store) override {
        if (store == nullptr) {
            return E_INVALIDARG;
        }
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const State::Endpoint *e = findEndpoint(s, id_);
        if (e == nullptr) {
            return E_NOTFOUND;
        }
        *store = new PropertyStore(e->props);
        return S_OK;
    }
    HRESULT GetId(char16_t **id) override {
        if (id == nullptr) {
            return E_INVALIDARG;
        }
        *id = taskString(id_);
        return S_OK;
    }
    HRESULT GetState(DWORD *out) override {
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const State::Endpoint *e = findEndpoint(s, id_);
        if (e == nullptr) {
            return E_NOTFOUND;
        }
        *out = e->state;
        return S_OK;
    }

private:
    std::u16string id_;
};

// The lookup happens here and not in Activate, so a session manager can outlive its endpoint and
// then fails with E_NOTFOUND.
HRESULT SessionManager::GetSessionEnumerator(IAudioSessionEnumerator **sessions) {
    if (sessions == nullptr) {
        return E_INVALIDARG;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const State::Endpoint *e = findEndpoint(s, id_);
    if (e == nullptr) {
        return E_NOTFOUND;
    }
    *sessions = new SessionEnumerator(e->sessions);
    return S_OK;
}

// The ids are fixed when the endpoints are listed. An endpoint removed later still has its index
// and yields a Device, whose own calls then fail.
class Collection : public Object<IMMDeviceCollection> {
public:
    explicit Collection(std::vector<std::u16string> ids) : ids_(std::move(ids)) {}
    HRESULT GetCount(UINT *count) override {
        if (count == nullptr) {
            return E_INVALIDARG;
        }
        *count = static_cast<UINT>(ids_.size());
        return S_OK;
    }
    HRESULT Item(UINT index, IMMDevice **device) override {
        if (device == nullptr) {
            return E_INVALIDARG;
        }
        *device = nullptr;
        if (index >= ids_.size()) {
            return E_INVALIDARG;
        }
        *device = new Device(ids_[index]);
        return S_OK;
    }

private:
    std::vector<std::u16string> ids_;
};

class Enumerator : public Object<IMMDeviceEnumerator> {
public:
    HRESULT EnumAudioEndpoints(std::int32_t flow, DWORD mask, IMMDeviceCollection **devices) override {
        // Flow 2 stands for both directions and is valid for listing; a default exists per
        // direction, so GetDefaultAudioEndpoint stops at 1.
        if (devices == nullptr || flow < 0 || flow > 2) {
            return E_INVALIDARG;
        }
        State &s = state();
        detail::SettledLock lock(s);
        if (s.audioServiceDown) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        std::vector<std::u16string> ids;
        for (const auto &e : s.endpoints) {
            // One shared bit with the mask is enough: a mask of disabled and unplugged lists an
            // endpoint that is only disabled.
            if (e.appearAt == 0 && (flow == 2 || e.flow == flow) && (e.state & mask)) {
                ids.push_back(e.id);
            }
        }
        *devices = new Collection(std::move(ids));
        return S_OK;
    }
    HRESULT GetDefaultAudioEndpoint(std::int32_t flow, std::int32_t role, IMMDevice **device) override {
        if (device == nullptr || flow < 0 || flow > 1 || role < 0 || role > 2) {
            return E_INVALIDARG;
        }
        *device = nullptr;
        // Fetched before the state is locked and copied into s.defaults under the lock below;
        // defaultEndpoint keeps the same order.
        const detail::HardwareDefaults known = detail::hardwareDefaults();
        State &s = state();
        detail::SettledLock lock(s);
        if (s.audioServiceDown) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        detail::mirrorDefaults(s, known);
        const std::u16string &id = s.defaults[flow][role];
        const State::Endpoint *e = id.empty() ? nullptr : findEndpoint(s, id);
        // A default that is gone or not active is reported as missing, but its id stays recorded,
        // so it resolves again once the endpoint is active.
        if (e == nullptr || e->state != DEVICE_STATE_ACTIVE) {
            return E_NOTFOUND;
        }
        *device = new Device(id);
        return S_OK;
    }
    HRESULT GetDevice(const char16_t *id, IMMDevice **device) override {
        if (device == nullptr || id == nullptr) {
            return E_INVALIDARG;
        }
        *device = nullptr;
        State &s = state();
        detail::SettledLock lock(s);
        // Any state will do here, disabled included; the endpoint only has to be visible.
        if (findEndpoint(s, id) == nullptr) {
            return E_NOTFOUND;
        }
        *device = new Device(id);
        return S_OK;
    }
};

class PolicyConfig : public Object<IPolicyConfig> {
public:
    HRESULT SetDefaultEndpoint(const char16_t *id, std::int32_t role) override {
        if (id == nullptr || *id == 0 || role < 0 || role > 2) {
            return E_INVALIDARG;
        }
        State &s = state();
        // Copied out of the locked block, because the endpoint pointer must not be used once the
        // lock is released.
        std::int32_t flow = 0;
        AudioHardware *hw = nullptr;
        {
            detail::SettledLock lock(s);
            // Looked up before the endpoint itself, so a forced failure also applies to an id that
            // does not exist.
            auto fail = s.setDefaultFails.find(id);
            if (fail != s.setDefaultFails.end()) {
                return fail->second;
            }
            const State::Endpoint *e = findEndpoint(s, id);
            if (e == nullptr || e->state != DEVICE_STATE_ACTIVE) {
                return E_NOTFOUND;
            }
            flow = e->flow == 1 ? 1 : 0;
            hw = detail::hardware();
            if (hw == nullptr) {
                // Without hardware only the role asked for changes; the path through the hardware
                // below moves all three.
                s.defaults[flow][role] = id;
                return S_OK;
            }
        }
        // Without the system's lock: the switch takes round trips of the
        // hardware's, which no other caller waits for.
        HRESULT hr = hw->setDefaultEndpoint(flow, id);
        // A refused switch leaves the recorded defaults as they were.
        if (hr != S_OK) {
            return hr;
        }
        // The server keeps one default per direction: every role follows.
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto &d : s.defaults[flow]) {
            d = id;
        }
        return S_OK;
    }
};

// Matches the exact spelling and throws on anything else, so a misspelt state stops the
// configuration instead of passing as active.
DWORD parseState(const std::string &text) {
    if (text == "active") {
        return DEVICE_STATE_ACTIVE;
    }
    if (text == "disabled") {
        return DEVICE_STATE_DISABLED;
    }
    if (text == "notPresent") {
        return DEVICE_STATE_NOTPRESENT;
    }
    if (text == "unplugged") {
        return DEVICE_STATE_UNPLUGGED;
    }
    throw std::runtime_error("unknown endpoint state \"" + text + "\"");
}

} // namespace

namespace detail {

// Replaces the whole audio state and takes no lock itself, so the caller must see to the state
// mutex. The old state is cleared first: a throw halfway leaves the endpoints read up to then.
void applyAudioConfig(State &s, const nlohmann::json &cfg) {
    s.endpoints.clear();
    s.setDefaultFails.clear();
    for (auto &flow : s.defaults) {
        for (auto &d : flow) {
            d.clear();
        }
    }
    // Failures set through failCreateInstance and the record of primed endpoints do not outlast a
    // new configuration.
    g_createFails.clear();
    g_primed.clear();
    for (const auto &e : get<nlohmann::json>(cfg, "endpoints", nlohmann::json::array())) {
        State::Endpoint ep;
        ep.id = utf8ToUtf16(get<std::string>(e, "id", ""));
        if (ep.id.empty()) {
            throw std::runtime_error("an endpoint without \"id\"");
        }
        ep.flow = get<std::int32_t>(e, "flow", 0);
        ep.state = parseState(get<std::string>(e, "state", "active"));
        ep.owner = get<std::string>(e, "device", "");
        auto appearAfter = get<std::int64_t>(e, "appearAfterMs", 0);
        // At tick 1000 a delay of 300 gives appearAt 1300, which hides the endpoint from
        // findEndpoint and from listings while it is set. Zero or a negative delay sets nothing.
        if (appearAfter > 0) {
            ep.appearAt = detail::nowTicks(s) + static_cast<std::uint64_t>(appearAfter);
        }
        for (const auto &session : get<nlohmann::json>(e, "sessions", nlohmann::json::array())) {
            State::Endpoint::Session one{};
            // A pid given as a string, whatever its text, means the current process, whose id a
            // configuration cannot know beforehand; a number is taken as it is.
            auto pid = session.find("pid");
            one.pid =
                (pid != session.end() && pid->is_string()) ? GetCurrentProcessId() : get<DWORD>(session, "pid", 0);
            // Any text other than "active" gives 0; a session without the field is active.
            one.state = get<std::string>(session, "state", "active") == "active" ? 1 : 0;
            one.systemSounds = get<bool>(session, "systemSounds", false);
            ep.sessions.push_back(one);
        }
        // Kept in a named variable because items() refers to the object it is called on, and a
        // temporary could be destroyed before the loop runs. The same holds for section2.
        const nlohmann::json section1 = get<nlohmann::json>(e, "properties", nlohmann::json::object());
        for (const auto &[name, value] : section1.items()) {
            // A null property is left out, so GetValue answers E_NOTFOUND for it; an empty string
            // would be found as an empty text.
            if (!value.is_null()) {
                ep.props[name] = utf8ToUtf16(value.get<std::string>());
            }
        }
        s.endpoints.push_back(ep);
    }
    auto defaults = get<nlohmann::json>(cfg, "defaults", nlohmann::json::object());
    const char *flows[] = {"render", "capture"};
    for (int f = 0; f < 2; ++f) {
        auto list = get<nlohmann::json>(defaults, flows[f], nlohmann::json::array());
        // Entries go to the roles in order and those past the third are ignored. A list of two
        // leaves the third role empty, as cleared above.
        for (std::size_t r = 0; r < 3 && r < list.size(); ++r) {
            s.defaults[f][r] = utf8ToUtf16(list[r].get<std::string>());
        }
    }
    const nlohmann::json section2 = get<nlohmann::json>(cfg, "setDefaultFails", nlohmann::json::object());
    for (const auto &[id, hr] : section2.items()) {
        s.setDefaultFails[utf8ToUtf16(id)] = hr.get<HRESULT>();
    }
}

} // namespace detail

// The size counts characters, terminator included. Apart from the refused arguments, the buffer is
// terminated on every path.
HRESULT PropVariantToString(const PROPVARIANT &value, char16_t *buffer, UINT size) {
    if (buffer == nullptr || size == 0) {
        return E_INVALIDARG;
    }
    if (value.vt != VT_LPWSTR || value.pwszVal == nullptr) {
        buffer[0] = 0;
        return static_cast<HRESULT>(0x80020005u); // type mismatch
    }
    std::size_t n = std::char_traits<char16_t>::length(value.pwszVal);
    // With "abc", n is 3: a size of 4 holds it all, while a size of 3 gets "ab" and the
    // terminator, with an error to tell of the cut.
    if (n + 1 > size) {
        std::memcpy(buffer, value.pwszVal, (size - 1) * 2);
        buffer[size - 1] = 0;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, value.pwszVal, (n + 1) * 2);
    return S_OK;
}

// Resets the value after freeing its string, so that a second call finds VT_EMPTY and does not
// free the memory twice.
HRESULT PropVariantClear(PROPVARIANT *value) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    if (value->vt == VT_LPWSTR) {
        CoTaskMemFree(value->pwszVal);
    }
    value->vt = VT_EMPTY;
    value->pwszVal = nullptr;
    return S_OK;
}

// Backed by malloc, so memory from here must go back through CoTaskMemFree and never through
// delete.
void *CoTaskMemAlloc(std::size_t bytes) {
    return std::malloc(bytes);
}
void CoTaskMemFree(void *memory) {
    std::free(memory);
}

// The checks run in a fixed order: the out pointer, the thread's apartment, a forced failure, then
// class and interface. A thread without an apartment therefore gets CO_E_NOTINITIALIZED even for a
// class that is set to fail.
HRESULT CoCreateInstance(const GUID &clsid, void *, DWORD, const GUID &iid, void **out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (currentApartment() == Apartment::None) {
        return CO_E_NOTINITIALIZED;
    }
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto fail = g_createFails.find(detail::guidText(clsid));
        if (fail != g_createFails.end()) {
            return fail->second;
        }
    }
    if (clsid == CLSID_MMDeviceEnumerator) {
        if (iid != IID_IMMDeviceEnumerator) {
            return E_NOINTERFACE;
        }
        *out = static_cast<IMMDeviceEnumerator *>(new Enumerator);
        return S_OK;
    }
    if (clsid == CLSID_PolicyConfig) {
        if (iid != IID_IPolicyConfig) {
            return E_NOINTERFACE;
        }
        *out = static_cast<IPolicyConfig *>(new PolicyConfig);
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

// S_OK lifts a failure set earlier; any other code replaces it.
void failCreateInstance(const GUID &clsid, HRESULT hr) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (hr == S_OK) {
        g_createFails.erase(detail::guidText(clsid));
    } else {
        g_createFails[detail::guidText(clsid)] = hr;
    }
}

// Returns the recorded id without checking that the endpoint exists or is active, unlike
// GetDefaultAudioEndpoint. The role is used as an index and must be 0 to 2; any flow but 1 means
// render.
std::u16string defaultEndpoint(std::int32_t flow, std::int32_t role) {
    const detail::HardwareDefaults known = detail::hardwareDefaults();
    State &s = state();
    detail::SettledLock lock(s);
    detail::mirrorDefaults(s, known);
    return s.defaults[flow == 1 ? 1 : 0][role];
}

// Writes the record directly: no forced failure applies, the hardware is not told, and the id need
// not belong to an endpoint.
void setDefaultEndpoint(std::int32_t flow, std::int32_t role, const std::u16string &id) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.defaults[flow == 1 ? 1 : 0][role] = id;
}

// Also reaches endpoints that have not appeared yet; an unknown id changes nothing. The defaults
// are left alone, so a disabled default merely stops resolving.
void setEndpointState(const std::u16string &id, DWORD st) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto &e : s.endpoints) {
        if (e.id == id) {
            e.state = st;
        }
    }
}

// Recorded defaults keep the removed id, which then no longer resolves.
void removeEndpoint(const std::u16string &id) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.endpoints.erase(
        std::remove_if(s.endpoints.begin(), s.endpoints.end(), [&](const State::Endpoint &e) { return e.id == id; }),
        s.endpoints.end());
}

// Session enumerators handed out earlier hold a copy and do not show the new session.
void addSession(const std::u16string &endpointId, DWORD pid, std::int32_t st, bool systemSounds) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto &e : s.endpoints) {
        if (e.id == endpointId) {
            e.sessions.push_back({pid, st, systemSounds});
        }
    }
}

std::vector<std::u16string> primedEndpoints() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return g_primed;
}

// Like failCreateInstance, but per endpoint id: the code is returned by
// PolicyConfig::SetDefaultEndpoint for every role until S_OK removes it or a new configuration is
// applied.
void failSetDefault(const std::u16string &id, HRESULT hr) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (hr == S_OK) {
        s.setDefaultFails.erase(id);
    } else {
        s.setDefaultFails[id] = hr;
    }
}

} // namespace halcyd::sim
