/*
 * Declares the endpoint record, the property keys for its text fields and the functions that fill,
 * look up and compare such records. Results come back through reference parameters beside a bool
 * that reports success, so callers test the bool before they use the output.
 */
#pragma once

// Audio endpoint discovery: reading endpoints from Core Audio, deciding which
// belong to the virtual device, and the default-endpoint lookups. Every
// operation needs COM on the calling thread.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/com_ptr.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd {

// The values match Core Audio's EDataFlow and ERole. Both enums are unscoped with a 32-bit base,
// so they convert implicitly to the std::int32_t parameters used below.
enum DataFlow : std::int32_t { Render = 0, Capture = 1 };
enum EndpointRole : std::int32_t { Console = 0, Multimedia = 1, Communications = 2 };

// Owns copies of its strings, so a record stays valid after the endpoint's COM objects are
// released.
struct EndpointInfo {
    std::u16string friendlyName;
    std::u16string endpointId;
    std::u16string filterPath;
    std::u16string matchingDeviceId;
    std::u16string deviceKey;
    std::u16string driverInfPath;
    std::u16string serviceName;
};

// A key is a format GUID plus a number, and both must match: the friendly name and the service
// name share one GUID and differ only in 14 and 6, as the matching device id and the INF path do
// in 8 and 5.
constexpr sim::PROPERTYKEY PKEY_Device_FriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
constexpr sim::PROPERTYKEY PKEY_FilterPath{
    {0x233164C8, 0x1B2C, 0x4C7D, {0xBC, 0x68, 0xB6, 0x71, 0x68, 0x7A, 0x25, 0x67}}, 1};
constexpr sim::PROPERTYKEY PKEY_MatchingDeviceId{
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 8};
constexpr sim::PROPERTYKEY PKEY_DeviceKey{
    {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2};
constexpr sim::PROPERTYKEY PKEY_DriverInfPath{
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
constexpr sim::PROPERTYKEY PKEY_ServiceName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 6};

const char *roleName(std::int32_t role);
bool createDeviceEnumerator(ComPtr<sim::IMMDeviceEnumerator> &enumerator);
bool readStringProperty(sim::IPropertyStore *store, const sim::PROPERTYKEY &key, std::u16string &out);
bool getEndpointId(sim::IMMDevice *endpoint, std::u16string &out);
bool getFriendlyName(sim::IMMDevice *endpoint, std::u16string &out);
bool readEndpointInfo(sim::IMMDevice *endpoint, EndpointInfo &info);
bool enumerateActiveEndpoints(std::int32_t flow, std::vector<EndpointInfo> &list);
bool findVirtualDeviceName(std::u16string &out);
bool isVirtualEndpoint(const EndpointInfo &info, const std::u16string &deviceName);
bool findVirtualEndpointId(std::int32_t flow, std::u16string &out);
bool getDefaultEndpointId(std::int32_t flow, std::int32_t role, std::u16string &out);
// Active endpoints of the flow; 0 too when they cannot be listed, which
// `listed` (when given) tells apart.
std::uint32_t countActiveEndpoints(std::int32_t flow, bool *listed = nullptr);
void logWaveFormat(const char *label, const WAVEFORMATEXTENSIBLE *format);

} // namespace halcyd
