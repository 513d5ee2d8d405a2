/*
 * Opens, uses and closes the record that links the manager to the virtual audio driver, one for
 * the microphone and one for the speaker. Opening looks up the endpoint's filter path, opens the
 * filter, creates two events, hands them to the driver and registers a wait whose callback
 * receives the manager; a failed step unwinds what was built. State, status, format, reset and
 * data calls then send one property request each through the same helper. primeEndpoints stands
 * apart: it talks to the audio endpoints through COM and uses no channel.
 */
#include "halcydsdk/channel.h"

#include <cstring>
#include <new>

#include "halcydsdk/com_ptr.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/interfaces.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace {

KSPROPERTY header(std::uint32_t id, std::uint32_t flags) {
    KSPROPERTY p;
    std::memset(&p, 0, sizeof p);
    p.Set = PropertySetVirtualAudio;
    p.Id = id;
    p.Flags = flags;
    return p;
}

constexpr std::uint32_t kGet = 1;
constexpr std::uint32_t kSet = 2;

// One request; false with the error logged on failure.
bool request(DriverChannel *channel, const char *name, void *in, DWORD inSize, void *out, DWORD outSize) {
    DWORD returned = 0;
    // The last argument, the overlapped structure, is null, so the call returns only when the
    // request is done, and in and out may live on the caller's stack.
    if (sim::DeviceIoControl(channel->filter, sim::IOCTL_KS_PROPERTY, in, inSize, out, outSize, &returned, nullptr)) {
        return true;
    }
    HLOG(Error, "{} request failed: {}", name, sim::GetLastError());
    return false;
}

bool simpleRequest(DriverChannel *channel, const char *name, std::uint32_t id, std::uint32_t flags, void *out,
                   DWORD outSize) {
    KSPROPERTY p = header(id, flags);
    return request(channel, name, &p, sizeof p, out, outSize);
}

std::uint32_t hresultBits(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}

// Takes apart a record at any stage of construction, so each member is tested first. The wait goes
// before the events, because it watches stateEvent and its callback may be running; the record is
// freed last.
void unwind(DriverChannel *c) {
    if (c->wait) {
        sim::UnregisterWaitBlocking(c->wait);
    }
    if (c->stateEvent) {
        sim::CloseHandle(c->stateEvent);
    }
    if (c->dataEvent) {
        sim::CloseHandle(c->dataEvent);
    }
    if (c->filter && c->filter != sim::INVALID_HANDLE_VALUE) {
        sim::CloseHandle(c->filter);
    }
    delete c;
}

DriverChannel *newChannel() {
    auto *c = new (std::nothrow) DriverChannel;
    if (c == nullptr) {
        sim::SetLastError(ERROR_OUTOFMEMORY);
        HLOG(Error, "no memory for a driver channel");
        return nullptr;
    }
    // Zeroing makes the event and wait handles null, which unwind reads as not yet made. It also
    // means DriverChannel must stay a plain struct, since a member with a constructor would be
    // overwritten.
    std::memset(c, 0, sizeof *c);
    c->filter = sim::INVALID_HANDLE_VALUE;
    return c;
}

bool createEvents(DriverChannel *c) {
    // Both events are auto-reset and start unsignalled: one signal releases one waiter and is then
    // gone. If the second cannot be made, the first stays in the record for the caller's unwind.
    c->dataEvent = sim::CreateEventW(nullptr, sim::FALSE, sim::FALSE, nullptr);
    if (c->dataEvent == nullptr) {
        HLOG(Error, "cannot create the data event: {}", sim::GetLastError());
        return false;
    }
    c->stateEvent = sim::CreateEventW(nullptr, sim::FALSE, sim::FALSE, nullptr);
    if (c->stateEvent == nullptr) {
        HLOG(Error, "cannot create the state event: {}", sim::GetLastError());
        return false;
    }
    return true;
}

bool sendEvents(DriverChannel *c, std::uint32_t id, const char *name) {
    VirtualAudioEventsRequest in;
    std::memset(&in, 0, sizeof in);
    in.property = header(id, kSet);
    // The handles travel as 64-bit integers, so the request keeps its 40 bytes whatever the
    // pointer size.
    in.dataEvent = reinterpret_cast<std::uintptr_t>(c->dataEvent);
    in.stateEvent = reinterpret_cast<std::uintptr_t>(c->stateEvent);
    std::uint8_t out[8] = {};
    return request(c, name, &in, sizeof in, out, sizeof out);
}

bool registerStateWait(DriverChannel *c, StateCallback callback, VirtualAudioManager *manager) {
    // The manager pointer is handed to the callback, so the manager has to outlive the wait. The
    // callback runs on the wait thread itself, where a long one delays other waits.
    if (!sim::RegisterWaitForSingleObject(&c->wait, c->stateEvent, callback, manager, sim::INFINITE,
                                          sim::WT_EXECUTEINWAITTHREAD)) {
        c->wait = nullptr;
        HLOG(Error, "cannot register the state wait: {}", sim::GetLastError());
        return false;
    }
    return true;
}

// A path that does not fit the record (259 units and the terminator) is refused.
bool storePath(DriverChannel *c, const std::u16string &path) {
    if (path.size() > 259) {
        HLOG(Error, "filter path of {} units is too long", static_cast<std::uint32_t>(path.size()));
        return false;
    }
    // Copies the terminator too: 259 units give 260 x 2 = 520 bytes, which fills filterPath
    // exactly.
    std::memcpy(c->filterPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return true;
}

} // namespace

WAVEFORMATEXTENSIBLE expectedStreamFormat() {
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof f);
    f.Format.wFormatTag = 0xFFFE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 192000;
    f.Format.nBlockAlign = 4;
    f.Format.wBitsPerSample = 16;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Takes ownership: the pointer is dead after true. It must not be called from the state callback,
// because the blocking unregister would wait for the very callback it is running in. False means
// only that there was no channel.
bool closeDriverChannel(DriverChannel *channel) {
    if (channel == nullptr) {
        return false;
    }
    // The blocking form: a running state callback has finished before the
    // events close and the record is freed.
    if (channel->wait) {
        if (!sim::UnregisterWaitBlocking(channel->wait)) {
            HLOG(Error, "cannot unregister the state wait: {}", sim::GetLastError());
            sim::UnregisterWait(channel->wait);
        }
        channel->wait = nullptr;
    }
    if (channel->stateEvent) {
        sim::CloseHandle(channel->stateEvent);
        channel->stateEvent = nullptr;
    }
    if (channel->dataEvent) {
        sim::CloseHandle(channel->dataEvent);
        channel->dataEvent = nullptr;
    }
    if (channel->filter != sim::INVALID_HANDLE_VALUE) {
        sim::CloseHandle(channel->filter);
        channel->filter = sim::INVALID_HANDLE_VALUE;
    }
    delete channel;
    return true;
}

bool resetMicrophone(DriverChannel *c) {
    return c != nullptr && simpleRequest(c, "MicrophoneReset", MicrophoneReset, kSet, nullptr, 0);
}
bool resetSpeaker(DriverChannel *c) {
    return c != nullptr && simpleRequest(c, "SpeakerReset", SpeakerReset, kSet, nullptr, 0);
}
bool getMicrophoneFormat(DriverChannel *c, WAVEFORMATEXTENSIBLE *f) {
    // The reply is 40 bytes, the size of WAVEFORMATEXTENSIBLE: 18 for WAVEFORMATEX, 2 for the
    // valid bits, 4 for the channel mask and 16 for the GUID.
    return c != nullptr && f != nullptr && simpleRequest(c, "MicrophoneFormat", MicrophoneFormat, kGet, f, 40);
}
bool getSpeakerFormat(DriverChannel *c, WAVEFORMATEXTENSIBLE *f) {
    return c != nullptr && f != nullptr && simpleRequest(c, "SpeakerFormat", SpeakerFormat, kGet, f, 40);
}

// Returns a record that the caller owns and ends with closeDriverChannel, or null with all partial
// work undone. The endpoint id is not used to open the filter; it must merely be known and not
// empty.
DriverChannel *VirtualAudioManager::openMicrophoneChannel(StateCallback callback) {
    std::u16string path, endpointId;
    bool ok = getEndpointFilterPath(Capture, path) && getEndpointId(Capture, endpointId);
    if (!ok || path.empty() || endpointId.empty()) {
        HLOG(Error, "microphone channel: the virtual microphone is not known");
        return nullptr;
    }
    DriverChannel *c = newChannel();
    if (c == nullptr) {
        return nullptr;
    }
    if (!storePath(c, path)) {
        unwind(c);
        return nullptr;
    }
    c->filter = sim::CreateFileW(path.c_str(), sim::GENERIC_WRITE, sim::FILE_SHARE_READ | sim::FILE_SHARE_WRITE,
                                 nullptr, sim::OPEN_EXISTING, 0, nullptr);
    if (c->filter == sim::INVALID_HANDLE_VALUE) {
        HLOG(Error, u"cannot open {}: {}", path, sim::GetLastError());
        unwind(c);
        return nullptr;
    }
    if (!createEvents(c) || !sendEvents(c, MicrophoneEvents, "MicrophoneEvents") ||
        !registerStateWait(c, callback, this)) {
        unwind(c);
        return nullptr;
    }
    return c;
}

DriverChannel *VirtualAudioManager::openSpeakerChannel(StateCallback callback) {
    std::u16string path;
    if (!getEndpointFilterPath(Render, path) || path.empty()) {
        HLOG(Error, "speaker channel: the virtual speaker is not known");
        return nullptr;
    }
    DriverChannel *c = newChannel();
    if (c == nullptr) {
        return nullptr;
    }
    if (!storePath(c, path)) {
        unwind(c);
        return nullptr;
    }
    c->filter = sim::CreateFileW(path.c_str(), sim::GENERIC_READ, sim::FILE_SHARE_READ | sim::FILE_SHARE_WRITE, nullptr,
                                 sim::OPEN_EXISTING, 0, nullptr);
    if (c->filter == sim::INVALID_HANDLE_VALUE) {
        HLOG(Error, u"cannot open {}: {}", path, sim::GetLastError());
        unwind(c);
        return nullptr;
    }
    // Here the wait is registered before the driver learns the events, the reverse of the
    // microphone. If sending then fails, unwind has to remove a live wait as well.
    if (!createEvents(c) || !registerStateWait(c, callback, this) || !sendEvents(c, SpeakerEvents, "SpeakerEvents")) {
        unwind(c);
        return nullptr;
    }
    return c;
}

// Gives -1 both without a channel and after a failed request, so a caller can tell either from a
// state of 0 but not from each other.
std::int32_t VirtualAudioManager::readState(DriverChannel *c, std::uint32_t id, const char *name) {
    if (c == nullptr) {
        return -1;
    }
    std::int32_t value = 0;
    if (!simpleRequest(c, name, id, kGet, &value, sizeof value)) {
        return -1;
    }
    return value;
}

std::int32_t VirtualAudioManager::getMicrophoneState() {
    return readState(microphoneChannel_.load(), MicrophoneState, "MicrophoneState");
}

std::int32_t VirtualAudioManager::getSpeakerState() {
    return readState(speakerChannel_.load(), SpeakerState, "SpeakerState");
}

std::uint32_t VirtualAudioManager::getMicrophoneStatus(VirtualAudioStatus &status) {
    DriverChannel *c = microphoneChannel_.load();
    return c && simpleRequest(c, "MicrophoneStatus", MicrophoneStatus, kGet, &status, sizeof status) ? 0 : kErrGeneral;
}

std::uint32_t VirtualAudioManager::getSpeakerStatus(VirtualAudioStatus &status) {
    DriverChannel *c = speakerChannel_.load();
    return c && simpleRequest(c, "SpeakerStatus", SpeakerStatus, kGet, &status, sizeof status) ? 0 : kErrGeneral;
}

namespace {
std::int32_t dataRequest(DriverChannel *c, std::uint32_t id, const char *name, void *buffer, std::int32_t length,
                         VirtualAudioStatus &status) {
    if (c == nullptr) {
        return kDataRequestFailed;
    }
    VirtualAudioDataRequest in;
    std::memset(&in, 0, sizeof in);
    // The request is a get even for MicrophoneWrite, because the reply is a status record. The
    // audio itself stays in the caller's buffer and only its address is sent, so the buffer must
    // stay valid until the call returns.
    in.property = header(id, kGet);
    in.buffer = reinterpret_cast<std::uintptr_t>(buffer);
    in.length = length;
    if (!request(c, name, &in, sizeof in, &status, sizeof status)) {
        return kDataRequestFailed;
    }
    return status.transferred;
}
} // namespace

std::int32_t VirtualAudioManager::writeMicrophoneData(void *buffer, std::int32_t length, VirtualAudioStatus &status) {
    return dataRequest(microphoneChannel_.load(), MicrophoneWrite, "MicrophoneWrite", buffer, length, status);
}

std::int32_t VirtualAudioManager::readSpeakerData(void *buffer, std::int32_t capacity, VirtualAudioStatus &status) {
    return dataRequest(speakerChannel_.load(), SpeakerRead, "SpeakerRead", buffer, capacity, status);
}

// Initialises a shared-mode client once on each active virtual endpoint and lets it go again
// without starting a stream. Once the listing has worked, a failure is logged and ends only the
// turn of that endpoint. No COM apartment is entered here, so the calling thread must already be
// in one.
void VirtualAudioManager::primeEndpoints() {
    std::u16string mic, spk;
    if (!getEndpointId(Capture, mic) || !getEndpointId(Render, spk)) {
        HLOG(Error, "priming: the virtual endpoints are not known");
        return;
    }
    ComPtr<sim::IMMDeviceEnumerator> enumerator;
    if (!createDeviceEnumerator(enumerator)) {
        HLOG(Error, "priming: no device enumerator");
        return;
    }
    ComPtr<sim::IMMDeviceCollection> all;
    HRESULT hr = enumerator->EnumAudioEndpoints(2, sim::DEVICE_STATE_ACTIVE, all.put());
    if (hr != S_OK) {
        HLOG(Error, "priming: endpoints cannot be listed: {:#010x}", hresultBits(hr));
        return;
    }
    sim::UINT count = 0;
    hr = all->GetCount(&count);
    if (hr != S_OK) {
        HLOG(Error, "priming: endpoints cannot be counted: {:#010x}", hresultBits(hr));
        return;
    }
    HLOG(Info, "priming: {} active endpoints", count);
    std::uint32_t primed = 0;
    for (sim::UINT i = 0; i < count; ++i) {
        ComPtr<sim::IMMDevice> endpoint;
        if (all->Item(i, endpoint.put()) != S_OK || !endpoint) {
            continue;
        }
        std::u16string id;
        // The namespace is spelled out because the member function of the same name would hide
        // this free one, which reads the id from a device.
        halcyd::getEndpointId(endpoint.get(), id);
        if (id != mic && id != spk) {
            HLOG(Debug, u"priming: {} skipped", id.empty() ? std::u16string(u"<null>") : id);
            continue;
        }
        const char *label = id == mic ? "mic" : "spk";
        std::uint64_t begin = sim::GetTickCount64();
        ComPtr<sim::IAudioClient> client;
        hr = endpoint->Activate(sim::IID_IAudioClient, sim::CLSCTX_INPROC_SERVER, nullptr, client.putVoid());
        if (hr != S_OK) {
            HLOG(Error, "priming {}: no audio client: {:#010x}", label, hresultBits(hr));
            continue;
        }
        WAVEFORMATEX *mix = nullptr;
        hr = client->GetMixFormat(&mix);
        if (hr != S_OK) {
            HLOG(Error, "priming {}: no mix format: {:#010x}", label, hresultBits(hr));
            continue;
        }
        // Durations are in units of 100 ns, so 10'000'000 asks for a one-second buffer.
        hr = client->Initialize(sim::AUDCLNT_SHAREMODE_SHARED, sim::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 10'000'000, 0,
                                mix, nullptr);
        if (hr != S_OK) {
            HLOG(Error, "priming {}: initialise failed after {} ms: {:#010x}", label, sim::GetTickCount64() - begin,
                 hresultBits(hr));
        } else {
            ++primed;
            HLOG(Info, "priming {}: initialised in {} ms", label, sim::GetTickCount64() - begin);
        }
        // GetMixFormat allocates the block and leaves it to the caller, so it is freed whether or
        // not Initialize succeeded; the earlier continue paths have none to free.
        sim::CoTaskMemFree(mix);
    }
    HLOG(Info, "priming: {} endpoints primed", primed);
}

} // namespace halcyd
