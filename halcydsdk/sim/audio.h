/*
 * Declares the COM-style audio interfaces callers program against, plus functions that let tests
 * steer the same simulated system. A caller starts at CoCreateInstance, gets an enumerator, and
 * takes a device from it by id, by default role or out of a collection. The device then leads to
 * its property store or, through Activate, to a session manager or an audio client. Session
 * managers lead on to an enumerator and its individual sessions.
 */
#pragma once

// Core Audio of the simulated system: the device enumerator, endpoints with
// property stores, and the policy-configuration object that sets default
// endpoints. COM-style objects are C++ interfaces with reference counts and
// HRESULT results; CoCreateInstance hands them out by class id.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

using ULONG = std::uint32_t;
using UINT = std::uint32_t;

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
// The states are single bits, so a mask can select several: 0x1 | 0x2 | 0x4 | 0x8 = 0xF.
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;
constexpr DWORD STGM_READ = 0;
// A set of context bits, 1 + 2 + 4 + 16, so it already includes CLSCTX_INPROC_SERVER (1).
constexpr DWORD CLSCTX_ALL = 23;
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
// A Win32 error wrapped as an HRESULT: 0x8007 marks the wrapping and the low half, 0x7A, is error
// 122.
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};

constexpr std::uint16_t VT_EMPTY = 0;
constexpr std::uint16_t VT_LPWSTR = 31;
// Check vt before reading pwszVal: the pointer holds a string only for VT_LPWSTR.
struct PROPVARIANT {
    std::uint16_t vt;
    char16_t *pwszVal;
};
HRESULT PropVariantToString(const PROPVARIANT &value, char16_t *buffer, UINT size);
HRESULT PropVariantClear(PROPVARIANT *value);
void *CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void *memory);

struct IUnknown {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT QueryInterface(const GUID &iid, void **out) = 0;

protected:
    // Protected, so deleting through an interface pointer does not compile; callers give up an
    // object with Release.
    virtual ~IUnknown() = default;
};

struct IPropertyStore : IUnknown {
    virtual HRESULT GetValue(const PROPERTYKEY &key, PROPVARIANT *value) = 0;
};

struct IMMDevice : IUnknown {
    // The iid decides what out points to, so the caller must cast to exactly that interface; the
    // compiler cannot catch a mismatch behind void **.
    virtual HRESULT Activate(const GUID &iid, DWORD context, void *params, void **out) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore **store) = 0;
    virtual HRESULT GetId(char16_t **id) = 0;
    virtual HRESULT GetState(DWORD *state) = 0;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT GetCount(UINT *count) = 0;
    virtual HRESULT Item(UINT index, IMMDevice **device) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    // Flow 0 is the speaker side and 1 the microphone side, the same numbering the driver uses for
    // its streams. A stateMask of 0x9 asks for active and unplugged endpoints together.
    virtual HRESULT EnumAudioEndpoints(std::int32_t flow, DWORD stateMask, IMMDeviceCollection **devices) = 0;
    virtual HRESULT GetDefaultAudioEndpoint(std::int32_t flow, std::int32_t role, IMMDevice **device) = 0;
    virtual HRESULT GetDevice(const char16_t *id, IMMDevice **device) = 0;
};

struct IPolicyConfig : IUnknown {
    // Covers one role per call, so changing several roles takes several calls, and one can fail
    // after another has succeeded.
    virtual HRESULT SetDefaultEndpoint(const char16_t *id, std::int32_t role) = 0;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT GetState(std::int32_t *state) = 0;
};

// GetSession hands out the base interface; reaching the process id takes a QueryInterface with
// IID_IAudioSessionControl2.
struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT GetProcessId(DWORD *pid) = 0;
    // Both answers are success codes, so compare with S_OK; a plain success test would take every
    // session for system sounds.
    virtual HRESULT IsSystemSoundsSession() = 0; // S_OK: yes, S_FALSE: no
};

struct IAudioSessionEnumerator : IUnknown {
    virtual HRESULT GetCount(std::int32_t *count) = 0;
    virtual HRESULT GetSession(std::int32_t index, IAudioSessionControl **session) = 0;
};

struct IAudioSessionManager2 : IUnknown {
    virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator **sessions) = 0;
};

constexpr DWORD AUDCLNT_SHAREMODE_SHARED = 0;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x40000;
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

struct IAudioClient : IUnknown {
    virtual HRESULT GetMixFormat(WAVEFORMATEX **format) = 0;
    // Times are in units of 100 ns, so 10 ms is 100000.
    virtual HRESULT Initialize(DWORD shareMode, DWORD flags, std::int64_t duration, std::int64_t periodicity,
                               const WAVEFORMATEX *format, const GUID *session) = 0;
};

constexpr GUID IID_IAudioSessionManager2{0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
constexpr GUID IID_IAudioSessionControl2{0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
constexpr GUID IID_IAudioClient{0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};

constexpr GUID CLSID_MMDeviceEnumerator{0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID IID_IMMDeviceEnumerator{0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID CLSID_PolicyConfig{0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
constexpr GUID IID_IPolicyConfig{0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

HRESULT CoCreateInstance(const GUID &clsid, void *outer, DWORD context, const GUID &iid, void **out);

// ---- test view
std::u16string defaultEndpoint(std::int32_t flow, std::int32_t role);
void setDefaultEndpoint(std::int32_t flow, std::int32_t role, const std::u16string &id);
// Takes the endpoint's one current state, not a mask of several.
void setEndpointState(const std::u16string &id, DWORD state);
void removeEndpoint(const std::u16string &id);
// Makes SetDefaultEndpoint answer `hr` for this id (S_OK: normal again).
void failSetDefault(const std::u16string &id, HRESULT hr);
// Makes CoCreateInstance of this class answer `hr` (S_OK: normal again).
void failCreateInstance(const GUID &clsid, HRESULT hr);
// An application's audio session on an endpoint (state 1: active).
void addSession(const std::u16string &endpointId, DWORD pid, std::int32_t state, bool systemSounds);
// Endpoints the priming pass initialised a client on.
std::vector<std::u16string> primedEndpoints();

} // namespace halcyd::sim
