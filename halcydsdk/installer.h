#pragma once

// The installer: puts the virtual audio device and its driver package on the
// machine and takes them off again. Every operation runs on the caller's
// thread, keeps no state and answers with a result code of the 0x0E0009xx
// family; the INF itself is only handed to the system, never read here.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/sim/system.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd {

constexpr std::uint32_t kInstallRestartNeeded = 0x0E000901;
constexpr std::uint32_t kInstallFailed = 0x0E000902;
constexpr std::uint32_t kPackageIncomplete = 0x0E000905;

constexpr GUID kMediaClassGuid{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr const char16_t *kVirtualHardwareId = u"KVVirtualDevice\\halcyd";

constexpr sim::DEVPROPKEY DEVPKEY_Device_HardwareIds{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 3};
constexpr sim::DEVPROPKEY DEVPKEY_Device_Service{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 6};
constexpr sim::DEVPROPKEY DEVPKEY_Device_DriverInfPath{
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
constexpr sim::DEVPROPKEY DEVPKEY_NAME{{0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}},
                                       10};

struct DriverPackageInfo {
    std::u16string infPath;
    std::u16string hardwareId;
    std::u16string serviceName;
    std::u16string driverFileName;
    std::u16string className;
    GUID classGuid{};
};

struct PackageState {
    bool filesPresent = false;
    bool serviceInstalled = false;
    bool devicePresent = false;
};

std::uint32_t installDriverPackage(const DriverPackageInfo &info);
// The same on a system that loads the virtual device itself, no kernel driver
// involved: no package files are needed or checked (infPath may be empty).
std::uint32_t installWithoutPackage(const DriverPackageInfo &info);
std::uint32_t checkPackageState(const DriverPackageInfo &info, PackageState *state);
std::uint32_t createRootDevice(const DriverPackageInfo &info);
std::uint32_t updateDriverForDevice(const std::u16string &infPath, const std::u16string &hardwareId);
std::uint32_t uninstallDevice(const GUID *classGuid, const std::u16string &hardwareId);
std::uint32_t removeDeviceNode(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device);
std::uint32_t stopAndDeleteService(const std::u16string &serviceName);
void waitForServiceRunning(const std::u16string &serviceName);
bool rescanDevices();
bool getDeviceHardwareIds(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, std::vector<std::u16string> &ids);
// The device's first hardware id equal to `hardwareId` without regard to case; empty when none is.
std::u16string matchingHardwareId(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, const std::u16string &hardwareId);
bool isDevicePresent(const GUID &classGuid, const std::u16string &hardwareId);
bool serviceExists(const std::u16string &serviceName);
bool resolveInfClass(const std::u16string &infPath, std::u16string &fullPath, std::u16string &className,
                     GUID &classGuid);
void logServiceConfig(const std::u16string &serviceName);
void logDeviceDetails(const GUID &classGuid, const std::u16string &hardwareId);
bool logDevNodeStatus(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device);
bool logDriverFiles(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device);
bool findInstalledDriver(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, sim::SP_DRVINFO_DATA_W &driver);
DWORD driverFileScanCallback(void *context, DWORD notification, std::uintptr_t param1, std::uintptr_t param2);
bool isUserAdmin();
std::u16string win32ErrorText(std::uint32_t code);

// Whole-string comparison without regard to ASCII letter case.
bool sameTextIgnoringCase(const std::u16string &a, const std::u16string &b);

} // namespace halcyd
