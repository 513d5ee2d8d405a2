#pragma once

// The bodies behind the exports and the table slots. Each wrapped slot enters
// the multithreaded COM apartment for the length of the call, calls one
// manager operation and logs the outcome; nothing throws across.
#include <cstdint>

#include "halcydsdk/interfaces.h"

namespace halcyd::boundary {

std::uint32_t getSdkVersion();
std::uint32_t createInterface(const GUID *iid, void **table);
void setLogSink(std::int32_t level, LogSink sink);
void setDriverPolicy(std::int32_t policy);
bool isVirtualAudioIdle();
std::int32_t driverPolicy();

// Enters the multithreaded apartment; leaves it again only when it entered
// (a thread already in a single-threaded apartment keeps it).
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;
    bool entered() const;
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

// Slots, exposed for tests.
std::uint32_t start();
void stopAndUninstall();
void releaseControl(VirtualAudioControl *table);
std::uint32_t checkReady();
bool readDriverFlag11();
bool readDriverFlag5();
bool isVirtualSpeakerDefault();
bool isVirtualMicrophoneDefault();
bool setVirtualSpeakerDefault();
bool setVirtualMicrophoneDefault();
bool restoreMicrophoneDefault();
bool restoreSpeakerDefault();
bool getStreamFormat(WAVEFORMATEXTENSIBLE *format);
bool getSessionProcessIds(std::int32_t direction, std::uint32_t *ids, std::uint32_t *count);
bool registerSink(const GUID *iid, const void *table, void *context);
bool registerStreamSink(const StreamDataSink *table, void *context);
void releaseStream(VirtualAudioStream *table);

} // namespace halcyd::boundary

namespace halcyd::boundary {
// The library's load and unload entry. A load cannot fail here: when the host
// path cannot be read the log file stays unopened and lines go to the console
// or the debugger output.
void processAttach();
void processDetach();
} // namespace halcyd::boundary
