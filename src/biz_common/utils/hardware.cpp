/*
 * Answers questions about the Windows version, the processor and the displays by querying the
 * platform layer, and turns a failed query into a plain default, false or 30. Both version tests
 * hand a predicate to one shared helper, which prefers the workstation service and falls back to
 * the kernel's record. No result is kept here, so the calls need no order and each one asks again.
 */
#include "biz_common/utils/hardware.h"

#include <algorithm>
#include <functional>

#include "base/log/log.h"
#include "platform/displays.h"
#include "platform/system_info.h"
#include "xbase/string_conv.h"

bool Hardware::GetRealOSVersion(OsVersionRecord &info) {
    const auto version = platform::rtlGetVersion();
    if (!version) {
        LOG_ERROR(LogModule::Global) << "GetProcAddress failed";
        return false;
    }
    // The record is filled only after the query has succeeded, so a false return leaves the
    // caller's info as it was.
    info.dwOSVersionInfoSize = 276;
    info.dwMajorVersion = version->major;
    info.dwMinorVersion = version->minor;
    info.dwBuildNumber = version->build;
    info.dwPlatformId = version->platformId;
    info.szCSDVersion = version->servicePack;
    LOG_INFO(LogModule::Global) << "status:" << 0;
    return true;
}

// Looks at the native machine, not the process's own architecture, so an emulated x64 program on
// ARM64 still gets true. A failed query also gives false.
bool Hardware::IsArmSystem() {
    const auto machine = platform::isWow64Process2NativeMachine();
    if (!machine) {
        LOG_WARN(LogModule::Global) << "could not found function IsWow64Process2";
        return false;
    }
    LOG_INFO(LogModule::Global) << "pIsWow64Process2 call success. nativeMachine:" << *machine;
    return *machine == platform::kMachineArm64;
}

namespace {

// Asks the workstation service, falling back to the kernel's record, and
// applies the test to the major and minor version of whichever answered.
bool versionAtLeast(const std::function<bool(uint32_t, uint32_t)> &test) {
    uint32_t status = 0;
    const auto workstation = platform::netWkstaGetInfo(&status);
    // Stays false when both sources fail, so an unknown version counts as too old.
    bool answer = false;
    if (workstation) {
        answer = test(workstation->major, workstation->minor);
    } else {
        OsVersionRecord info;
        if (Hardware::GetRealOSVersion(info)) {
            LOG_INFO(LogModule::Global) << "dwMajorVersion:" << info.dwMajorVersion
                                        << " dwMinorVersion:" << info.dwMinorVersion
                                        << " dwBuildNumber:" << info.dwBuildNumber
                                        << " dwPlatformId:" << info.dwPlatformId << " szCSDVersion:"
                                        << xbase::toNarrowString(info.szCSDVersion, xbase::kCodePageAnsi);
            answer = test(info.dwMajorVersion, info.dwMinorVersion);
        } else {
            LOG_ERROR(LogModule::Global) << "GetRealOSVersion failed";
        }
    }
    if (workstation) {
        LOG_INFO(LogModule::Global) << "wki100_ver_major:" << workstation->major
                                    << " wki100_ver_minor:" << workstation->minor;
    } else {
        LOG_ERROR(LogModule::Global) << "NetWkstaGetInfo failed statusRet:" << status;
    }
    return answer;
}

} // namespace

bool Hardware::IsOsWin10OrAbove() {
    // Windows 10 and 11 both report major 10, while Windows 8.1 reports 6.3 and fails the test.
    return versionAtLeast([](uint32_t major, uint32_t) { return major > 9; });
}

bool Hardware::IsOsWin8OrAbove() {
    // Windows 8 is 6.2 and passes; Windows 7 is 6.1 and does not.
    return versionAtLeast([](uint32_t major, uint32_t minor) { return major > 9 || (major == 6 && minor > 1); });
}

int Hardware::getMaxFrameRate() {
    // The starting value is also the floor: displays at 60 and 144 give 144, a lone one at 24
    // gives 30.
    uint32_t result = 30;
    const auto devices = platform::displays().devices();
    for (size_t index = 0; index < devices.size(); ++index) {
        const auto &device = devices[index];
        if (!device.attachedToDesktop) {
            continue;
        }
        // One unreadable display is logged and skipped, so the others still count.
        if (!device.modeAvailable) {
            LOG_ERROR(LogModule::Global) << "EnumDisplaySetting failed, device_index=" << index;
            continue;
        }
        result = std::max(result, device.frequency);
        LOG_INFO(LogModule::Global) << "dmDisplayFrequency:" << device.frequency << " max_frame_rate:" << result
                                    << " device_index:" << index;
    }
    return static_cast<int>(result);
}
