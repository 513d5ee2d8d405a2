#pragma once

// What crosses the library's boundary: the five exports, the two function
// tables the host receives, the host's sink tables and the interface ids.
// Everything here is plain C data; no class and no exception crosses. A host
// program includes this header alone: it needs nothing but the standard
// headers and wire_types.h.
#include <cstdint>

#include "halcydsdk/wire_types.h"

namespace halcyd {

enum LogLevel : std::int32_t { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// The host's log callback: level, the complete line without line end, its length.
//
// SetLogSink(level, sink) replaces the sink and returns within 4 s, whatever
// the replaced sink does. Lines logged before the call still go to the
// replaced sink as long as it takes them within 2 s; a later warning line
// counts those it did not take. From the return on, no new call of the
// replaced sink begins. A call of it still running after those 2 s is waited
// for until it has itself run 2 s, so a slow sink with lines waiting for it
// (each call a little under 2 s) makes SetLogSink take up to twice that. A
// call that runs longer (one that waits for a lock the caller holds around
// SetLogSink) is not waited for: it may run on after SetLogSink returned, and
// a warning line says so, to the new sink or, without one, to the library's
// log file or debug output. A host that frees what its sink uses right after
// replacing it keeps its sink from waiting for what it holds around the
// call, or keeps that alive until the sink's running call returned. Called
// from inside the sink, SetLogSink returns at once, and the sink's running
// call is its last one.
using LogSink = void (*)(std::int32_t level, const char *line, std::uint32_t length);

// The exports have fixed ordinals for hosts that resolve them by number; on
// this platform they are reached by these names, the numbers stay documented.
constexpr int kOrdinalGetSdkVersion = 1;
constexpr int kOrdinalCreateInterface = 2;
constexpr int kOrdinalSetLogSink = 3;
constexpr int kOrdinalSetDriverPolicy = 4;
constexpr int kOrdinalIsVirtualAudioIdle = 5;

constexpr std::uint32_t kSdkVersion = 4103;

constexpr GUID IID_VirtualAudioControl{0x55EE1B81, 0x7B75, 0x4FA7, {0xB5, 0x2B, 0x31, 0x61, 0x4D, 0x8F, 0x84, 0x2D}};
constexpr GUID IID_VirtualAudioStream{0x95CB44ED, 0x17E3, 0x49CF, {0xBE, 0x50, 0xEC, 0x3A, 0x6B, 0x31, 0x77, 0x12}};
constexpr GUID IID_StreamDataSink{0x5D7859A2, 0xBCC0, 0x4B02, {0xB9, 0xD1, 0x14, 0xA6, 0xBD, 0xB5, 0xAF, 0x1A}};
constexpr GUID IID_DeviceEventSink{0x154B5A75, 0xF199, 0x44AC, {0x93, 0x24, 0x89, 0xE1, 0x99, 0x60, 0xDD, 0x1B}};
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

extern "C" {

struct StreamDataSink {
    void (*onMicrophoneData)(void *buffer, std::uint32_t bytes, void *context);
    void (*onSpeakerData)(void *buffer, std::uint32_t bytes, void *context);
};

struct DeviceEventSink {
    void (*onMicrophoneOpened)(void *context);
    void (*onMicrophoneClosed)(void *context);
    void (*onSpeakerOpened)(void *context);
    void (*onSpeakerClosed)(void *context);
    void (*onError)(std::uint32_t code, void *context);
};

// A child that the host forks without exec keeps the library and its tables,
// but not the device: while the host's device is started (or a start or stop
// runs) at the fork, the device and the threads that carry its audio stay the
// host's. In such a child start and stopAndUninstall are refused, and
// checkReady answers 0x0E003012 at once (so CreateInterface gives it no
// stream table), whatever the device does. On the sound server, a child forked
// after the library used the server cannot ask the server at all (its client
// library serves no such child): isVirtualSpeakerDefault,
// isVirtualMicrophoneDefault, getSessionProcessIds and IsVirtualAudioIdle
// answer at once with what the host knew at the fork, which does not change
// in the child; a default that such a child sets or restores does not reach the
// server.
struct VirtualAudioControl {
    std::uint32_t (*start)();
    void (*stopAndUninstall)();
    void (*release)(VirtualAudioControl *table);
    std::uint32_t (*checkReady)();
    bool (*readDriverFlag11)();
    bool (*readDriverFlag5)();
    bool (*isVirtualSpeakerDefault)();
    bool (*isVirtualMicrophoneDefault)();
    bool (*setVirtualSpeakerDefault)();
    bool (*setVirtualMicrophoneDefault)();
    bool (*restoreMicrophoneDefault)();
    bool (*restoreSpeakerDefault)();
    bool (*getStreamFormat)(WAVEFORMATEXTENSIBLE *format);
    bool (*getStreamFormat2)(WAVEFORMATEXTENSIBLE *format);
    bool (*getSessionProcessIds)(std::int32_t direction, std::uint32_t *ids, std::uint32_t *count);
    bool (*registerSink)(const GUID *iid, const void *table, void *context);
};

struct VirtualAudioStream {
    bool (*registerStreamSink)(const StreamDataSink *table, void *context);
    void (*release)(VirtualAudioStream *table);
};

using GetSdkVersionFn = std::uint32_t (*)();
using CreateInterfaceFn = std::uint32_t (*)(const GUID *iid, void **table);
using SetLogSinkFn = void (*)(std::int32_t level, LogSink sink);
using SetDriverPolicyFn = void (*)(std::int32_t policy);
using IsVirtualAudioIdleFn = bool (*)();

} // extern "C"

static_assert(sizeof(VirtualAudioControl) == 16 * sizeof(void *), "16 slots");
static_assert(sizeof(VirtualAudioStream) == 2 * sizeof(void *), "2 slots");

} // namespace halcyd

// The exports, declared for a host that links the library (pkg-config
// halcydsdk) instead of looking them up by name.
extern "C" {
std::uint32_t GetSdkVersion();
std::uint32_t CreateInterface(const halcyd::GUID *iid, void **table);
void SetLogSink(std::int32_t level, halcyd::LogSink sink);
void SetDriverPolicy(std::int32_t policy);
bool IsVirtualAudioIdle();
} // extern "C"
