/*
 * Fixes the layout of the requests exchanged with the driver and declares the calls that send
 * them. A request starts with a KSPROPERTY naming the property set, the id and whether it gets or
 * sets; event and data requests add their own fields, and a status or data request is answered
 * with a VirtualAudioStatus. DriverChannel holds what one open direction owns until
 * closeDriverChannel.
 */
#pragma once

// The driver's private property channel: one record per direction with the
// filter handle, the data and state events and the wait on the state event.
// Every exchange is one synchronous property request of PropertySetVirtualAudio.
#include <cstdint>

#include "halcydsdk/sim/driver.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd {

constexpr GUID PropertySetVirtualAudio{0x903EB3CC, 0x7AEF, 0x4FEE, {0xAE, 0x30, 0x09, 0x39, 0x0D, 0x55, 0xB4, 0x91}};

enum VirtualAudioProperty : std::uint32_t {
    SpeakerEvents = 0,
    SpeakerReset = 1,
    SpeakerStatus = 2,
    SpeakerFormat = 3,
    SpeakerRead = 4,
    SpeakerState = 5,
    MicrophoneEvents = 6,
    MicrophoneReset = 7,
    MicrophoneStatus = 8,
    MicrophoneFormat = 9,
    MicrophoneWrite = 10,
    MicrophoneState = 11,
};

#pragma pack(push, 1)
struct KSPROPERTY {
    GUID Set;
    std::uint32_t Id;
    std::uint32_t Flags;
};
struct VirtualAudioEventsRequest {
    KSPROPERTY property;
    std::uint64_t dataEvent;
    std::uint64_t stateEvent;
};
struct VirtualAudioDataRequest {
    KSPROPERTY property;
    std::uint64_t buffer;
    std::int64_t length;
};
struct VirtualAudioStatus {
    std::int32_t transferred;
    std::uint32_t bufferBytes;
    std::uint32_t freeBytes;
    std::uint32_t usedBytes;
    std::uint32_t active;
    std::uint32_t reserved;
};
#pragma pack(pop)
// Both sides of a request must agree on these sizes: 16 + 4 + 4 for the header, then 8 + 8 more
// for either request, which gives 40.
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY is 24 bytes");
static_assert(sizeof(VirtualAudioEventsRequest) == 40, "events request is 40 bytes");
static_assert(sizeof(VirtualAudioDataRequest) == 40, "data request is 40 bytes");
static_assert(sizeof(VirtualAudioStatus) == 24, "status is 24 bytes");

// Negative, so a failed data call cannot be mistaken for a count of transferred data.
constexpr std::int32_t kDataRequestFailed = -0x0E003012;

struct DriverChannel {
    char16_t filterPath[260];
    sim::HANDLE filter;
    sim::HANDLE dataEvent;
    sim::HANDLE stateEvent;
    sim::HANDLE wait;
};

bool closeDriverChannel(DriverChannel *channel);
bool resetMicrophone(DriverChannel *channel);
bool resetSpeaker(DriverChannel *channel);
bool getMicrophoneFormat(DriverChannel *channel, WAVEFORMATEXTENSIBLE *format);
bool getSpeakerFormat(DriverChannel *channel, WAVEFORMATEXTENSIBLE *format);
WAVEFORMATEXTENSIBLE expectedStreamFormat();

} // namespace halcyd
