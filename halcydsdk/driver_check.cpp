/*
 * Decides whether the virtual device's driver can stay, needs an update or has to be installed,
 * and turns the outcome into 0 or an error code. checkDriver starts from the state
 * queryVirtualDevice reads; on a system without system files it hands over to
 * checkDeviceWithoutPackage, otherwise it compares the file the device's service runs with the one
 * in the package beside the host. Both ways to a fresh installation end in installKeepingDefaults,
 * which saves the user's default endpoints before it and puts them back after it. Once a driver
 * was installed or updated, pollForEndpoints repeats discoverEndpoints until the manager knows its
 * endpoints or the time is up.
 */
#include "halcydsdk/driver_check.h"

#include <cstring>
#include <filesystem>

#include "halcydsdk/defaults.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/installer.h"
#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/system.h"
#include "halcydsdk/system_checks.h"

namespace halcyd {

namespace {

// Both package paths are relative to the folder of the host's executable, which checkDriver puts
// in front of them; the working directory plays no part.
constexpr const char *kPackageInf = "drivers/VirtualAudio/x64/halcyd.inf";
constexpr const char *kPackageDriver = "drivers/VirtualAudio/x64/halcyd.sys";
// Given to a fresh installation only. For a device that already runs, checkDriver uses the service
// name read from the device itself, which may be another one.
constexpr const char16_t *kServiceName = u"halcyd";
constexpr const char16_t *kDriverFileName = u"halcyd.sys";

} // namespace

bool packageFileExists(const std::u16string &path) {
    std::error_code ec;
    // A missing file gives false with ec left clear, so the branch below is reached only when the
    // test itself failed, for example in a folder that may not be searched.
    bool exists = std::filesystem::exists(sim::toHostPath(path), ec);
    if (ec) {
        HLOG(Error, u"cannot test package file {}: {} ({})", path, fromUtf8(ec.message()), ec.value());
        return false;
    }
    return exists;
}

// True means that the device list could be read, not that the device exists: without a match the
// answer is true and state.present stays false. The status and problem outputs are written only
// when a match was found, so a caller that passes them must look at state.present first.
bool queryVirtualDevice(VirtualDeviceState &state, DWORD *status, DWORD *problem) {
    state = VirtualDeviceState{};
    sim::HDEVINFO set = sim::SetupDiGetClassDevsW(&kMediaClassGuid, nullptr, nullptr, sim::DIGCF_PRESENT);
    if (set == nullptr) {
        HLOG(Error, "media devices cannot be listed: {}", sim::GetLastError());
        return false;
    }
    // The first member must hold the structure's size, as the device set-up interface demands
    // before it fills the record.
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; sim::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (matchingHardwareId(set, &device, kVirtualHardwareId).empty()) {
            continue;
        }
        // The read is bounded to 518 of the 520 zeroed bytes, so the last char16_t stays zero and
        // the text is terminated whatever length comes back.
        BYTE buffer[520] = {};
        DWORD type = 0;
        if (sim::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_Service, &type, buffer, sizeof buffer - 2,
                                           nullptr, 0)) {
            state.serviceName = reinterpret_cast<const char16_t *>(buffer);
        }
        state.present = true;
        DWORD nodeStatus = 0, nodeProblem = 0;
        DWORD cr = sim::CM_Get_DevNode_Status(&nodeStatus, &nodeProblem, device.DevInst, 0);
        if (status) {
            *status = nodeStatus;
        }
        if (problem) {
            *problem = nodeProblem;
        }
        // Both are needed: the call must have worked and the started bit must be set. After a
        // failed call nodeStatus may still be 0, which would tell nothing about the device.
        if (cr == sim::CR_SUCCESS && (nodeStatus & sim::DN_STARTED)) {
            state.started = true;
        } else {
            HLOG(Debug, "virtual device not started: result {} status {:#x} problem {}", cr, nodeStatus, nodeProblem);
        }
        // The first matching device settles the answer; further ones with the same hardware id are
        // not looked at.
        break;
    }
    sim::SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Turns a service's image path into a plain file path that can be compared and opened. The order
// matters: kernel prefixes go first, then variables are expanded, then outer blanks are trimmed,
// and only then are quotes and arguments judged, since an expanded variable may bring blanks of
// its own.
std::u16string normalizeServiceImagePath(const std::u16string &path) {
    std::u16string text = path;
    if (text.rfind(u"\\SystemRoot\\", 0) == 0) {
        text = u"%SystemRoot%\\" + text.substr(12);
    } else if (text.rfind(u"\\??\\", 0) == 0) {
        text = text.substr(4);
    }
    // The first call only asks for the size, which counts the terminating zero; the string is cut
    // back to its real length afterwards, or that zero would stay inside it and spoil later
    // comparisons. If either call fails, the text goes on unexpanded.
    DWORD size = sim::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (size != 0) {
        std::u16string expanded(size, u'\0');
        if (sim::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), size) != 0) {
            expanded.resize(std::char_traits<char16_t>::length(expanded.c_str()));
            text = expanded;
        }
    }
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!text.empty() && blank(text.front())) {
        text.erase(0, 1);
    }
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    // With a leading quote the path ends at the closing one: "C:\a b\x.sys" -k gives C:\a b\x.sys.
    // Without a closing quote the text is treated like an unquoted one.
    if (!text.empty() && text[0] == u'"') {
        auto close = text.find(u'"', 1);
        if (close != std::u16string::npos) {
            return text.substr(1, close - 1);
        }
    }
    auto space = text.find(u' ');
    if (space != std::u16string::npos) {
        // An unquoted path with blanks that names an existing file is kept
        // whole; cutting it would make the driver look different forever.
        std::error_code ec;
        if (std::filesystem::is_regular_file(sim::toHostPath(text), ec)) {
            return text;
        }
        // No such file, so the rest counts as arguments: C:\a\x.sys -k gives C:\a\x.sys.
        return text.substr(0, space);
    }
    return text;
}

// An empty result stands for every failure on the way, from the service manager to an empty path.
// checkDriver then leaves the installed driver alone, as there is nothing to compare the package
// with.
std::optional<std::u16string> getServiceBinaryPath(const std::u16string &serviceName) {
    sim::SC_HANDLE manager = sim::OpenSCManagerW(nullptr, nullptr, sim::SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        HLOG(Error, "cannot open the service manager: {}", sim::GetLastError());
        return std::nullopt;
    }
    std::optional<std::u16string> result;
    sim::SC_HANDLE service = sim::OpenServiceW(manager, serviceName.c_str(), sim::SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        DWORD error = sim::GetLastError();
        if (error == sim::ERROR_SERVICE_DOES_NOT_EXIST) {
            HLOG(Error, u"service {} does not exist", serviceName);
        } else {
            HLOG(Error, "cannot open the service: {}", error);
        }
    } else {
        // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to
        // leave the needed byte count behind.
        DWORD needed = 0;
        if (sim::QueryServiceConfigW(service, nullptr, 0, &needed) ||
            sim::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            // Whole 64-bit words keep the structure with its pointers aligned; 100 bytes needed,
            // for example, give 100 / 8 + 1 = 13 words, or 104 bytes. The path pointer refers into
            // this storage, so it is normalised into a string of its own before the storage goes.
            std::vector<std::uint64_t> storage(needed / 8 + 1, 0);
            auto *config = reinterpret_cast<sim::QUERY_SERVICE_CONFIGW *>(storage.data());
            if (sim::QueryServiceConfigW(service, config, needed, &needed) && config->lpBinaryPathName &&
                *config->lpBinaryPathName) {
                result = normalizeServiceImagePath(config->lpBinaryPathName);
            }
        }
        sim::CloseServiceHandle(service);
    }
    sim::CloseServiceHandle(manager);
    return result;
}

bool readServiceParameter(const std::u16string &serviceName, const std::u16string &valueName, std::vector<BYTE> &bytes,
                          DWORD &type) {
    sim::HKEY key = nullptr;
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + serviceName + u"\\Parameters";
    sim::LSTATUS rc = sim::RegOpenKeyExW(sim::HKEY_LOCAL_MACHINE, path.c_str(), 0, sim::KEY_READ, &key);
    if (rc != 0) {
        if (rc == static_cast<sim::LSTATUS>(ERROR_FILE_NOT_FOUND)) {
            HLOG(Info, u"service {} has no parameters", serviceName);
        } else {
            HLOG(Info, u"service {} parameters cannot be opened: {}", serviceName, rc);
        }
        return false;
    }
    bool ok = false;
    DWORD size = 0;
    if (sim::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == 0) {
        // An empty value is a success with no bytes. Callers that expect a number must therefore
        // check the length too, as isDriverInitPending does.
        if (size == 0) {
            bytes.clear();
            ok = true;
        } else {
            bytes.assign(size, 0);
            rc = sim::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, bytes.data(), &size);
            if (rc != 0) {
                HLOG(Error, u"value {} cannot be read: {}", valueName, rc);
            } else {
                ok = true;
            }
        }
    }
    sim::RegCloseKey(key);
    return ok;
}

// The presence of the value decides, provided it is a REG_DWORD of at least four bytes; the number
// itself is only logged. checkDriver asks this so that it does not install over a driver that is
// still coming up.
bool isDriverInitPending(const std::u16string &serviceName) {
    std::vector<BYTE> bytes;
    DWORD type = 0;
    if (!readServiceParameter(serviceName, u"InitPendingFlags", bytes, type) || type != sim::REG_DWORD ||
        bytes.size() < 4) {
        return false;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    HLOG(Info, "InitPendingFlags = {}", value);
    return true;
}

// The 5000 ms are tested before each attempt only, so a slow last attempt may run past them. With
// attempts that take no time there are 25, at 0, 200 and so on up to 4800 ms.
bool VirtualAudioManager::pollForEndpoints() {
    std::uint64_t begin = sim::GetTickCount64();
    std::uint32_t attempts = 0;
    while (sim::GetTickCount64() - begin < 5000) {
        ++attempts;
        if (discoverEndpoints()) {
            HLOG(Info, "endpoints found after {} ms, {} attempts", sim::GetTickCount64() - begin, attempts);
            return true;
        }
        sim::Sleep(200);
    }
    HLOG(Warning, "endpoints not found after {} ms, {} attempts", sim::GetTickCount64() - begin, attempts);
    return false;
}

// The answer is dropped on purpose of the callers' codes: endpoints that appear late are logged as
// a warning and do not turn a finished installation or update into a failure.
void VirtualAudioManager::pollEndpointDiscovery() {
    HLOG(Info, "waiting for the virtual endpoints");
    pollForEndpoints();
}

std::uint32_t VirtualAudioManager::checkDriver() {
    HLOG(Debug, "driver check");
    VirtualDeviceState device;
    if (!queryVirtualDevice(device)) {
        HLOG(Error, "the virtual device cannot be queried");
        return kErrGeneral;
    }
    if (!sim::systemFiles()) {
        return checkDeviceWithoutPackage(device);
    }
    char16_t exe[520] = {};
    DWORD n = sim::GetModuleFileNameW(nullptr, exe, 520);
    if (n == 0) {
        HLOG(Error, "the host path cannot be read: {}", sim::GetLastError());
        return kErrGeneral;
    }
    // GetModuleFileNameW returns the length without the terminator, so exactly n characters form
    // the path; its parent is the folder that holds the package.
    std::filesystem::path folder = std::filesystem::path(toUtf8(std::u16string(exe, n))).parent_path();
    std::u16string infPath = fromUtf8((folder / kPackageInf).string());
    std::u16string driverPath = fromUtf8((folder / kPackageDriver).string());
    bool packagePresent = packageFileExists(infPath) && packageFileExists(driverPath);

    // A started device without a service name does not count as running here, since there would be
    // no driver file to look up; it goes on to the installation below.
    if (device.present && device.started && !device.serviceName.empty()) {
        HLOG(Info, u"virtual device running with service {}", device.serviceName);
        if (!packagePresent) {
            HLOG(Warning, "no driver package beside the host; the installed driver stays");
            return 0;
        }
        auto binary = getServiceBinaryPath(device.serviceName);
        if (!binary) {
            HLOG(Warning, "the installed driver file is unknown; it stays");
            return 0;
        }
        HLOG(Info, u"service {} runs {}", device.serviceName, *binary);
        if (!driverFileDiffers(driverPath, *binary)) {
            return 0;
        }
        HLOG(Info, "updating the driver");
        std::uint32_t result = updateDriverForDevice(infPath, kVirtualHardwareId);
        if (result == 0) {
            pollEndpointDiscovery();
        } else if (result == kInstallRestartNeeded) {
            HLOG(Info, "the driver update completes after a restart");
            pollEndpointDiscovery();
        } else {
            HLOG(Error, "driver update failed: {:#010x}", result);
        }
        // A running device never holds the start back: whether the update worked, waits for a
        // restart or failed, the answer is 0 and only the log tells them apart.
        return 0;
    }

    if (!packagePresent) {
        HLOG(Error, "the driver package beside the host is incomplete");
        return kErrPackageIncomplete;
    }
    DriverPackageInfo info;
    // The class comes from the package's own INF, and info.infPath is filled by the same call. If
    // it cannot be read, the package counts as incomplete and nothing gets installed.
    if (!resolveInfClass(infPath, info.infPath, info.className, info.classGuid)) {
        HLOG(Error, u"the class of {} cannot be read", infPath);
        return kErrPackageIncomplete;
    }
    info.hardwareId = kVirtualHardwareId;
    info.serviceName = kServiceName;
    info.driverFileName = kDriverFileName;
    if (device.present) {
        HLOG(Info, "virtual device present but not running");
        // Only a device that is present can be in this state; the caller gets a code of its own
        // instead of a second installation on top of the first.
        if (isDriverInitPending(device.serviceName)) {
            HLOG(Info, "the driver still initialises");
            return kErrInitPending;
        }
    } else {
        HLOG(Info, "virtual device not present");
    }
    return installKeepingDefaults(&installDriverPackage, info);
}

// The class is fixed to MEDIA here because there is no INF to read it from, and info.infPath stays
// empty.
std::uint32_t VirtualAudioManager::checkDeviceWithoutPackage(const VirtualDeviceState &device) {
    // The system loads the virtual device itself; no kernel driver, so no
    // package beside the host and nothing to update.
    if (device.present && device.started) {
        HLOG(Info, u"virtual device running with service {}; no driver package on this system", device.serviceName);
        return 0;
    }
    HLOG(Info, "virtual device not {}: set up without a driver package", device.present ? "running" : "present");
    DriverPackageInfo info;
    info.hardwareId = kVirtualHardwareId;
    info.serviceName = kServiceName;
    info.driverFileName = kDriverFileName;
    info.className = u"MEDIA";
    info.classGuid = kMediaClassGuid;
    return installKeepingDefaults(&installWithoutPackage, info);
}

// Runs either installer between saving and restoring the defaults and maps its result to the codes
// of checkDriver: 0 stays 0, a needed restart becomes kErrRestartNeeded, anything else
// kErrInstallFailed.
std::uint32_t VirtualAudioManager::installKeepingDefaults(std::uint32_t (*install)(const DriverPackageInfo &),
                                                          const DriverPackageInfo &info) {
    SavedDefaultEndpoints render, capture;
    saveDefaultEndpoints(Render, render);
    saveDefaultEndpoints(Capture, capture);
    std::uint32_t result = install(info);
    std::uint32_t code = 0;
    if (result == 0) {
        // The wait comes before the restore below, so a default that switches while the new
        // endpoints appear is covered by it. The restore runs after a failed installation as well.
        pollEndpointDiscovery();
    } else if (result == kInstallRestartNeeded) {
        HLOG(Info, "the installation completes after a restart");
        code = kErrRestartNeeded;
    } else {
        code = kErrInstallFailed;
    }
    // Installing an audio device may switch the defaults; the user's come back.
    restoreSavedDefaults(Render, render);
    restoreSavedDefaults(Capture, capture);
    return code;
}

} // namespace halcyd
