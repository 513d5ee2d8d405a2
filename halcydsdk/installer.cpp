/*
 * Installs and removes a root-enumerated device and its driver through SetupAPI, the configuration
 * manager and the service manager. An install first takes a snapshot of what is present, with or
 * without a check of the package files, then removes the old device and service, registers a new
 * device node and binds the driver to it. The removal steps accept things that are already gone,
 * because the snapshot can be out of date by then. Result codes run through the whole chain: 0 for
 * done, kInstallRestartNeeded when a restart must come first, other codes for failure. The logging
 * functions do not affect the install result.
 */
#include "halcydsdk/installer.h"

#include <cstring>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

namespace {

constexpr GUID kNullGuid{};

// Closes a device information set on every path.
struct DevInfoList {
    // Null means there is nothing to close. Code that closes the set early must null this field,
    // as uninstallDevice does, or the destructor closes it a second time.
    sim::HDEVINFO set = nullptr;
    ~DevInfoList() {
        if (set) {
            sim::SetupDiDestroyDeviceInfoList(set);
        }
    }
};

// Closes a service manager or service handle at the end of its scope. Functions that hold both
// declare the manager first, so reverse destruction closes the service before the manager. A copy
// would close the same handle twice.
struct ServiceHandle {
    sim::SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) {
            sim::CloseServiceHandle(h);
        }
    }
};

// The numbers are the dwCurrentState values of the Windows service API. A value outside 1 to 7,
// such as the 0 of a cleared status, gives "unknown".
const char *serviceStateName(DWORD state) {
    switch (state) {
    case 1:
        return "stopped";
    case 2:
        return "start_pending";
    case 3:
        return "stop_pending";
    case 4:
        return "running";
    case 5:
        return "continue_pending";
    case 6:
        return "pause_pending";
    case 7:
        return "paused";
    default:
        return "unknown";
    }
}

// Reads a string device property into the fixed 520-byte buffer.
bool readDeviceString(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, const sim::DEVPROPKEY &key,
                      std::u16string &out) {
    // 520 bytes hold 260 UTF-16 units, terminator included. A longer property makes the call fail,
    // and `out` then keeps its old value.
    BYTE buffer[520] = {};
    DWORD type = 0;
    if (!sim::SetupDiGetDevicePropertyW(set, device, &key, &type, buffer, sizeof buffer, nullptr, 0)) {
        return false;
    }
    const auto *text = reinterpret_cast<const char16_t *>(buffer);
    std::size_t n = 0;
    // The bound ends the scan at 260 units even when the data fills the buffer without a
    // terminator.
    while (n < sizeof buffer / 2 && text[n] != 0) {
        ++n;
    }
    out.assign(text, n);
    return true;
}

// Whether a file exists and is not a folder; logs the outcome.
bool packageFileThere(const std::u16string &path) {
    DWORD attributes = sim::GetFileAttributesW(path.c_str());
    // A failed lookup counts as missing whatever its cause, so a file that cannot be queried for
    // lack of rights is reported in the same way.
    if (attributes == sim::INVALID_FILE_ATTRIBUTES || (attributes & sim::FILE_ATTRIBUTE_DIRECTORY)) {
        HLOG(Error, u"package file missing: {}", path);
        return false;
    }
    HLOG(Info, u"package file present: {}", path);
    return true;
}

} // namespace

// Folds A to Z only, so the result does not depend on the locale; other letters must match
// exactly. For example 'R' (0x52) becomes 0x52 - 0x41 + 0x61 = 0x72, which is 'r'.
bool sameTextIgnoringCase(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') {
            x = static_cast<char16_t>(x - u'A' + u'a');
        }
        if (y >= u'A' && y <= u'Z') {
            y = static_cast<char16_t>(y - u'A' + u'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Turns a Win32 error code into the system's message. Callers pass the code taken right after the
// failing call, because the calls made here can change the thread's last error.
std::u16string win32ErrorText(std::uint32_t code) {
    char16_t *buffer = nullptr;
    DWORD n = sim::FormatMessageW(sim::FORMAT_MESSAGE_ALLOCATE_BUFFER | sim::FORMAT_MESSAGE_FROM_SYSTEM |
                                      sim::FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0x400, &buffer, 0, nullptr);
    // A code without a system message is given in hexadecimal: 48879 becomes "Unknown error code:
    // BEEF".
    if (n == 0 || buffer == nullptr) {
        return fromUtf8(fmt::format("Unknown error code: {:X}", code));
    }
    std::u16string text(buffer, n);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate this buffer, so the text is copied
    // first and the buffer then goes back through LocalFree.
    sim::LocalFree(buffer);
    // System messages usually end in a line break, which would split the log line.
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) {
        text.pop_back();
    }
    return text;
}

// Tells whether the Administrators group is enabled in the caller's token, not just whether the
// account belongs to it: under UAC an administrator who runs without elevation gets false. A
// failed check gives false too.
bool isUserAdmin() {
    const BYTE ntAuthority[6] = {0, 0, 0, 0, 0, 5};
    sim::SID *admins = nullptr;
    if (!sim::AllocateAndInitializeSid(ntAuthority, 2, 32, 544, &admins)) {
        return false;
    }
    sim::BOOL member = sim::FALSE;
    bool ok = sim::CheckTokenMembership(nullptr, admins, &member) != sim::FALSE;
    sim::FreeSid(admins);
    return ok && member != sim::FALSE;
}

// Appends the device's hardware ids to `ids` without clearing it, with one call for the size and a
// second for the data. False means that the property could not be read; a property of another type
// gives true and adds nothing.
bool getDeviceHardwareIds(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, std::vector<std::u16string> &ids) {
    DWORD type = 0, required = 0;
    sim::SetupDiGetDevicePropertyW(set, device, &DEVPKEY_Device_HardwareIds, &type, nullptr, 0, &required, 0);
    if (required == 0) {
        return false;
    }
    std::vector<BYTE> buffer;
    try {
        // The two extra zero bytes put one more UTF-16 terminator after the data, so a string
        // stored without its own still ends inside the buffer.
        buffer.assign(required + 2, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!sim::SetupDiGetDevicePropertyW(set, device, &DEVPKEY_Device_HardwareIds, &type, buffer.data(), required,
                                        &required, 0)) {
        return false;
    }
    std::u16string all(buffer.size() / 2, u'\0');
    std::memcpy(all.data(), buffer.data(), all.size() * 2);
    if (type == sim::DEVPROP_TYPE_STRING_LIST) {
        // Walks the strings up to the empty one that closes the list. For "AB" and "CD" the units
        // are A B 0 C D 0 0: `at` goes 0, 3, 6, and the zero at 6 ends the loop after two ids.
        std::size_t at = 0;
        while (at < all.size() && all[at] != 0) {
            std::size_t end = all.find(u'\0', at);
            ids.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    } else if (type == sim::DEVPROP_TYPE_STRING) {
        ids.push_back(all.substr(0, all.find(u'\0')));
    }
    return true;
}

// Returns the id as the device spells it, or an empty string when none matches. A failed read adds
// no ids and so counts as no match.
std::u16string matchingHardwareId(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, const std::u16string &hardwareId) {
    std::vector<std::u16string> ids;
    getDeviceHardwareIds(set, device, ids);
    for (const auto &id : ids) {
        if (sameTextIgnoringCase(id, hardwareId)) {
            return id;
        }
    }
    return {};
}

// Asks Plug and Play to enumerate the device tree again from its root, which the null device id
// selects. The request is asynchronous: true means that it was accepted, not that new devices have
// already appeared.
bool rescanDevices() {
    DWORD root = 0;
    DWORD cr = sim::CM_Locate_DevNodeW(&root, nullptr, sim::CM_LOCATE_DEVNODE_NORMAL);
    if (cr != sim::CR_SUCCESS) {
        HLOG(Error, "cannot locate the device tree root: {}", cr);
        return false;
    }
    cr = sim::CM_Reenumerate_DevNode(root, sim::CM_REENUMERATE_ASYNCHRONOUS);
    if (cr != sim::CR_SUCCESS) {
        HLOG(Error, "device rescan failed: {}", cr);
        return false;
    }
    return true;
}

// False covers both a missing device and a class that cannot be listed; only the log tells them
// apart. DIGCF_PRESENT leaves out devices that are registered but not there at the moment.
bool isDevicePresent(const GUID &classGuid, const std::u16string &hardwareId) {
    DevInfoList list;
    list.set = sim::SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, sim::DIGCF_PRESENT);
    if (list.set == nullptr) {
        HLOG(Error, "cannot list the devices of the class: {}", sim::GetLastError());
        return false;
    }
    // SetupAPI checks cbSize before it fills the record, so the size must be set before the first
    // enumeration call.
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; sim::SetupDiEnumDeviceInfo(list.set, i, &device); ++i) {
        if (!matchingHardwareId(list.set, &device, hardwareId).empty()) {
            return true;
        }
    }
    return false;
}

// Asks for enumerate and query rights only, less than the full manager access that
// logServiceConfig and stopAndDeleteService take, so it can also answer where those are refused.
bool serviceExists(const std::u16string &serviceName) {
    ServiceHandle manager;
    manager.h = sim::OpenSCManagerW(nullptr, nullptr, sim::SC_MANAGER_ENUMERATE_SERVICE);
    if (manager.h == nullptr) {
        HLOG(Error, "cannot open the service manager: {}", sim::GetLastError());
        return false;
    }
    ServiceHandle service;
    service.h =
        sim::OpenServiceW(manager.h, serviceName.c_str(), sim::SERVICE_QUERY_CONFIG | sim::SERVICE_QUERY_STATUS);
    // A service that exists but refuses these rights gives a null handle as well, and so reads as
    // not installed.
    return service.h != nullptr;
}

// Finds the full path, class name and class GUID of an INF file. The outputs are written together
// at the end, so a failure leaves the caller's values as they were.
bool resolveInfClass(const std::u16string &infPath, std::u16string &fullPath, std::u16string &className,
                     GUID &classGuid) {
    char16_t full[520] = {};
    DWORD n = sim::GetFullPathNameW(infPath.c_str(), 520, full, nullptr);
    if (n == 0) {
        HLOG(Error, u"cannot resolve {}: {}", infPath, win32ErrorText(sim::GetLastError()));
        return false;
    }
    // On success the count leaves out the terminator; when the buffer is too small it is the size
    // needed, terminator included. A path of 519 characters returns 519 and fits, while one of 520
    // returns 521 and is refused here.
    if (n > 520) {
        HLOG(Error, u"INF path too long: {}", infPath);
        return false;
    }
    char16_t name[32] = {};
    GUID guid{};
    if (!sim::SetupDiGetINFClassW(full, &guid, name, 32, nullptr)) {
        HLOG(Error, u"cannot read the class of {}: {}", std::u16string(full), win32ErrorText(sim::GetLastError()));
        return false;
    }
    fullPath = full;
    className = name;
    classGuid = guid;
    return true;
}

// Writes the service's configuration to the log. A failure ends it early and is not passed to the
// caller. Full manager access normally needs an administrator; without it only the error is
// logged.
void logServiceConfig(const std::u16string &serviceName) {
    ServiceHandle manager;
    manager.h = sim::OpenSCManagerW(nullptr, nullptr, sim::SC_MANAGER_ALL_ACCESS);
    if (manager.h == nullptr) {
        HLOG(Error, "cannot open the service manager: {}", sim::GetLastError());
        return;
    }
    ServiceHandle service;
    service.h = sim::OpenServiceW(manager.h, serviceName.c_str(), sim::SERVICE_QUERY_CONFIG);
    if (service.h == nullptr) {
        HLOG(Error, "cannot open the service: {}", sim::GetLastError());
        return;
    }
    DWORD needed = 0;
    // The call with no buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to set
    // `needed`; another error is a real failure.
    if (!sim::QueryServiceConfigW(service.h, nullptr, 0, &needed) && sim::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        HLOG(Error, "service configuration query failed: {}", sim::GetLastError());
        return;
    }
    // Eight-byte elements give the structure the alignment its pointers need. The count leaves
    // enough room: 300 bytes give 300 / 8 + 1 = 38 elements, or 304 bytes. The strings it points
    // to lie in this block too, so it must live until the log line is written.
    std::vector<std::uint64_t> storage(needed / 8 + 1);
    auto *config = reinterpret_cast<sim::QUERY_SERVICE_CONFIGW *>(storage.data());
    if (!sim::QueryServiceConfigW(service.h, config, needed, &needed)) {
        HLOG(Error, "service configuration query failed: {}", sim::GetLastError());
        return;
    }
    DWORD descNeeded = 0;
    if (!sim::QueryServiceDescriptionW(service.h, nullptr, 0, &descNeeded) &&
        sim::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        HLOG(Error, "service description query failed: {}", sim::GetLastError());
        return;
    }
    // One unit more than the reported bytes keeps the text terminated: 20 bytes give 20 / 2 + 1 =
    // 11 units. The resize below cuts it at the first terminator.
    std::u16string description(descNeeded / 2 + 1, u'\0');
    if (!sim::QueryServiceDescriptionW(service.h, description.data(), descNeeded, &descNeeded)) {
        HLOG(Error, "service description query failed: {}", sim::GetLastError());
        return;
    }
    description.resize(std::char_traits<char16_t>::length(description.c_str()));
    // Optional fields can be null or empty, and building a string from a null pointer would be
    // undefined behaviour.
    auto orNone = [](const char16_t *text) {
        return (text && *text) ? std::u16string(text) : std::u16string(u"<none>");
    };
    HLOG(Info,
         u"service {}: type {} start {} error control {} path {} start name {} description {} group {} tag {} "
         u"dependencies {}",
         serviceName, config->dwServiceType, config->dwStartType, config->dwErrorControl,
         orNone(config->lpBinaryPathName), orNone(config->lpServiceStartName),
         description.empty() ? std::u16string(u"<none>") : description, orNone(config->lpLoadOrderGroup),
         config->dwTagId, orNone(config->lpDependencies));
}

// Logs whether the device runs and what problem it reports. True means that its state could be
// told, which includes a device that is gone; false means that the query failed.
bool logDevNodeStatus(sim::HDEVINFO, sim::SP_DEVINFO_DATA *device) {
    DWORD status = 0, problem = 0;
    DWORD cr = sim::CM_Get_DevNode_Status(&status, &problem, device->DevInst, 0);
    if (cr == sim::CR_NO_SUCH_DEVNODE || cr == sim::CR_NO_SUCH_DEVINST) {
        HLOG(Info, "device not present ({})", cr);
        return true;
    }
    if (cr != sim::CR_SUCCESS) {
        HLOG(Error, "device status query failed: {}", cr);
        return false;
    }
    // A disabled device has DN_HAS_PROBLEM set as well, so this test must come before the general
    // one, which would log it as merely stopped with a problem number.
    if ((status & sim::DN_HAS_PROBLEM) && problem == sim::CM_PROB_DISABLED) {
        HLOG(Info, "device disabled, status {:#x} problem {}", status, problem);
    } else if (status & sim::DN_PRIVATE_PROBLEM) {
        HLOG(Info, "device {} with a private problem, status {:#x}", (status & sim::DN_STARTED) ? "running" : "stopped",
             status);
    } else if (status & sim::DN_HAS_PROBLEM) {
        HLOG(Info, "device {}, status {:#x} problem {}", (status & sim::DN_STARTED) ? "running" : "stopped", status,
             problem);
    } else {
        HLOG(Info, "device {}, status {:#x}", (status & sim::DN_STARTED) ? "running" : "stopped", status);
    }
    return true;
}

// Called by SetupScanFileQueueW for the queued files, in two modes. With a context it raises the
// counter that the context points to; without one it logs the target path from param1. Returning 0
// lets the scan go on.
DWORD driverFileScanCallback(void *context, DWORD, std::uintptr_t param1, std::uintptr_t) {
    if (context != nullptr) {
        ++*static_cast<std::uint32_t *>(context);
        return 0;
    }
    const auto *target = reinterpret_cast<const char16_t *>(param1);
    HLOG(Info, u"driver file {}", target ? std::u16string(target) : std::u16string());
    return 0;
}

// Selects the driver that the device has now, not the best match among those of its class. On
// success the built driver list stays attached to the device, and the caller destroys it when done
// with `driver`, as logDriverFiles does.
bool findInstalledDriver(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device, sim::SP_DRVINFO_DATA_W &driver) {
    sim::SP_DEVINSTALL_PARAMS_W params{sizeof(sim::SP_DEVINSTALL_PARAMS_W), 0, 0, nullptr};
    if (!sim::SetupDiGetDeviceInstallParamsW(set, device, &params)) {
        return false;
    }
    // DI_FLAGSEX_INSTALLEDDRIVER narrows the list to the installed driver, which is why index 0 is
    // enough below. DI_FLAGSEX_ALLOWEXCLUDEDDRVS keeps a driver whose INF excludes it from
    // selection.
    params.FlagsEx |= sim::DI_FLAGSEX_INSTALLEDDRIVER | sim::DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    if (sim::SetupDiSetDeviceInstallParamsW(set, device, &params)) {
        driver = sim::SP_DRVINFO_DATA_W{};
        // SetupAPI rejects the record without its size, so this must follow the reset, which
        // clears it.
        driver.cbSize = sizeof driver;
        return sim::SetupDiBuildDriverInfoList(set, device, sim::SPDIT_CLASSDRIVER) &&
               sim::SetupDiEnumDriverInfoW(set, device, sim::SPDIT_CLASSDRIVER, 0, &driver);
    }
    // This system always takes the installed-driver flags; the search through
    // the device's driver key that older systems need is not built here.
    params.FlagsEx &= ~(sim::DI_FLAGSEX_INSTALLEDDRIVER | sim::DI_FLAGSEX_ALLOWEXCLUDEDDRVS);
    sim::SetupDiSetDeviceInstallParamsW(set, device, &params);
    HLOG(Info, "the installed driver cannot be selected");
    return false;
}

// Lists the installed driver's files by filling a file queue as an installation would, then
// scanning the queue instead of committing it, so that no file is copied.
bool logDriverFiles(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device) {
    sim::SP_DRVINFO_DATA_W driver{};
    if (!findInstalledDriver(set, device, driver)) {
        HLOG(Info, "no installed driver to report");
        return false;
    }
    // This text stays when the file time cannot be converted. When only the locale formatting
    // fails, the date is written in the form 2021/03/05.
    std::u16string date = u"invalid";
    SYSTEMTIME when{};
    if (sim::FileTimeToSystemTime(&driver.DriverDate, &when)) {
        char16_t text[260] = {};
        if (sim::GetDateFormatW(0x400, 1, &when, nullptr, text, 260) > 0) {
            date = text;
        } else {
            date = fromUtf8(fmt::format("{:04}/{:02}/{:02}", when.wYear, when.wMonth, when.wDay));
        }
    }
    // The version packs four 16-bit parts, the highest first: 0x000A000100020003 is logged as
    // 10.1.2.3.
    std::uint64_t v = driver.DriverVersion;
    HLOG(Info, u"installed driver: type {} description {} manufacturer {} provider {} date {} version {}.{}.{}.{}",
         driver.DriverType, std::u16string(driver.Description), std::u16string(driver.MfgName),
         std::u16string(driver.ProviderName), date, static_cast<std::uint32_t>(v >> 48),
         static_cast<std::uint32_t>((v >> 32) & 0xFFFF), static_cast<std::uint32_t>((v >> 16) & 0xFFFF),
         static_cast<std::uint32_t>(v & 0xFFFF));
    sim::SP_DRVINFO_DETAIL_DATA_W detail{};
    detail.cbSize = sizeof detail;
    DWORD required = 0;
    // The detail record ends in an id list of varying length, for which the fixed structure has
    // little room. ERROR_INSUFFICIENT_BUFFER is therefore accepted, since the INF and section
    // names can be filled even then; the checks for empty names cover the other case.
    bool ok = (sim::SetupDiGetDriverInfoDetailW(set, device, &driver, &detail, sizeof detail, &required) ||
               sim::GetLastError() == ERROR_INSUFFICIENT_BUFFER) &&
              detail.InfFileName[0] != 0 && detail.SectionName[0] != 0;
    void *queue = nullptr;
    if (ok) {
        // The class installer works on the selected driver, so the selection must come before
        // DIF_INSTALLDEVICEFILES.
        ok = sim::SetupDiSetSelectedDriverW(set, device, &driver);
    }
    if (ok) {
        queue = sim::SetupOpenFileQueue();
        sim::SP_DEVINSTALL_PARAMS_W params{sizeof(sim::SP_DEVINSTALL_PARAMS_W), 0, 0, nullptr};
        ok = queue != nullptr && sim::SetupDiGetDeviceInstallParamsW(set, device, &params);
        if (ok) {
            // DI_NOVCP together with FileQueue makes the installer add its file operations to this
            // queue instead of opening and committing one of its own.
            params.Flags |= sim::DI_NOVCP;
            params.FileQueue = queue;
            ok = sim::SetupDiSetDeviceInstallParamsW(set, device, &params) &&
                 sim::SetupDiCallClassInstaller(sim::DIF_INSTALLDEVICEFILES, set, device);
        }
    }
    if (ok) {
        std::uint32_t count = 0;
        DWORD result = 0;
        // The first scan only counts, so that the total can be logged as a heading before the
        // second scan, with a null context, logs the files.
        sim::SetupScanFileQueueW(queue, sim::SPQ_SCAN_USE_CALLBACK, nullptr, &driverFileScanCallback, &count, &result);
        if (count > 0) {
            HLOG(Info, u"driver {} section {}: {} files", std::u16string(detail.InfFileName),
                 std::u16string(detail.SectionName), count);
        } else {
            HLOG(Info, u"driver {} section {}", std::u16string(detail.InfFileName), std::u16string(detail.SectionName));
        }
        sim::SetupScanFileQueueW(queue, sim::SPQ_SCAN_USE_CALLBACK, nullptr, &driverFileScanCallback, nullptr, &result);
    }
    // Runs on success and failure alike once a driver was found, because no scope guard owns the
    // list that findInstalledDriver built.
    sim::SetupDiDestroyDriverInfoList(set, device, sim::SPDIT_CLASSDRIVER);
    if (queue) {
        sim::SetupCloseFileQueue(queue);
    }
    if (!ok) {
        HLOG(Info, "the driver's files cannot be listed");
    }
    return ok;
}

// Logs the first matching device and stops there. It opens its own device set, so a device that
// left since isDevicePresent ran simply logs nothing.
void logDeviceDetails(const GUID &classGuid, const std::u16string &hardwareId) {
    DevInfoList list;
    list.set = sim::SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, sim::DIGCF_PRESENT);
    if (list.set == nullptr) {
        HLOG(Error, "cannot list the devices of the class: {}", sim::GetLastError());
        return;
    }
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; sim::SetupDiEnumDeviceInfo(list.set, i, &device); ++i) {
        if (!matchingHardwareId(list.set, &device, hardwareId).empty()) {
            logDevNodeStatus(list.set, &device);
            logDriverFiles(list.set, &device);
            return;
        }
    }
}

// Fills `state` and returns 0 when the package is complete, whether or not the service and device
// exist. Callers must check the code before they use `state`, because the service and device are
// looked up only after the files have passed.
std::uint32_t checkPackageState(const DriverPackageInfo &info, PackageState *state) {
    if (info.infPath.empty() || info.hardwareId.empty() || info.serviceName.empty() || info.driverFileName.empty() ||
        state == nullptr) {
        HLOG(Error, "incomplete driver package description");
        return kInstallFailed;
    }
    *state = PackageState{true, false, false};
    // filesPresent starts true and is only cleared from here on. A missing INF does not return at
    // once, so one run can report both files as missing.
    if (!packageFileThere(info.infPath)) {
        state->filesPresent = false;
    }
    std::u16string folder = info.infPath;
    // Either separator counts: `C:\pkg\drv.inf` gives `C:\pkg` and `/pkg/drv.inf` gives `/pkg`. A
    // bare file name, or a file directly under `/`, leaves no folder and is refused below.
    auto slash = folder.find_last_of(u"\\/");
    folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash);
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) {
        folder.pop_back();
    }
    if (folder.empty()) {
        HLOG(Error, u"the INF path {} has no folder", info.infPath);
        return kPackageIncomplete;
    }
    // The folder's own separator keeps POSIX package paths whole.
    char16_t separator = info.infPath[slash] == u'/' ? u'/' : u'\\';
    // A folder that is not empty proves that a separator was found, so `slash` was a valid index
    // for the choice just made.
    if (!packageFileThere(folder + separator + info.driverFileName)) {
        state->filesPresent = false;
    }
    if (!state->filesPresent) {
        HLOG(Error, "the driver package is incomplete");
        return kPackageIncomplete;
    }
    state->serviceInstalled = serviceExists(info.serviceName);
    HLOG(Info, u"service {} installed: {}", info.serviceName, state->serviceInstalled ? u"yes" : u"no");
    if (state->serviceInstalled) {
        logServiceConfig(info.serviceName);
    }
    state->devicePresent = isDevicePresent(info.classGuid, info.hardwareId);
    HLOG(Info, u"device {} present: {}", info.hardwareId, state->devicePresent ? u"yes" : u"no");
    if (state->devicePresent) {
        logDeviceDetails(info.classGuid, info.hardwareId);
    }
    return 0;
}

// Binds the driver to present devices that carry the hardware id, so createRootDevice has to
// register its device before it calls this. The function is looked up at run time, and a system
// without it gives kInstallFailed.
std::uint32_t updateDriverForDevice(const std::u16string &infPath, const std::u16string &hardwareId) {
    void *newdev = sim::LoadLibraryW(u"newdev.dll");
    auto update = newdev ? reinterpret_cast<sim::UpdateDriverForPlugAndPlayDevicesFn>(
                               sim::GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesW"))
                         : nullptr;
    if (update == nullptr) {
        // The error is read before FreeLibrary, which could replace it.
        HLOG(Error, "the driver update function is not available: {}", sim::GetLastError());
        if (newdev) {
            sim::FreeLibrary(newdev);
        }
        return kInstallFailed;
    }
    if (!infPath.empty()) {
        HLOG(Info, u"updating the driver of {} from {}", hardwareId, infPath);
    } else {
        HLOG(Info, u"updating the driver of {}", hardwareId);
    }
    sim::BOOL reboot = sim::FALSE;
    std::uint32_t result = 0;
    // INSTALLFLAG_FORCE installs the given driver even when the present one is a better match.
    // Passing `reboot` leaves the restart to the caller; with a null pointer Windows would prompt
    // the user itself when one is needed.
    if (update(nullptr, hardwareId.c_str(), infPath.c_str(), sim::INSTALLFLAG_FORCE, &reboot)) {
        HLOG(Info, "driver updated, reboot needed: {}", reboot != sim::FALSE);
        result = reboot ? kInstallRestartNeeded : 0;
    } else {
        // Saved first, because win32ErrorText calls the system again and the number is logged as
        // well.
        DWORD error = sim::GetLastError();
        HLOG(Error, u"driver update failed: {} ({})", win32ErrorText(error), error);
        result = kInstallFailed;
    }
    // `update` points into this library, so the library must stay loaded until the call has
    // returned.
    sim::FreeLibrary(newdev);
    return result;
}

// Makes a device node for a device that no bus reports, then has the driver installed on it
// through updateDriverForDevice.
std::uint32_t createRootDevice(const DriverPackageInfo &info) {
    // A multi-string: the id, then two terminators from the zeroed tail.
    char16_t ids[260] = {};
    // The longest id taken has 255 units. It is stored as (255 + 2) * 2 = 514 bytes, which is 257
    // units and fits the array of 260.
    if (info.hardwareId.size() + 1 > 256) {
        HLOG(Error, "hardware id longer than 255 characters");
        return kInstallFailed;
    }
    std::memcpy(ids, info.hardwareId.c_str(), info.hardwareId.size() * 2);
    DevInfoList list;
    list.set = sim::SetupDiCreateDeviceInfoList(&info.classGuid, nullptr);
    if (list.set == nullptr) {
        HLOG(Error, u"cannot create a device list: {}", win32ErrorText(sim::GetLastError()));
        return kInstallFailed;
    }
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    // The chain stops at the first failure, and its order matters: the node needs its hardware id
    // before DIF_REGISTERDEVICE makes it permanent, because the driver update finds devices by
    // that id. DICD_GENERATE_ID lets Windows build a unique instance id from the class name.
    bool ok = sim::SetupDiCreateDeviceInfoW(list.set, info.className.c_str(), &info.classGuid, nullptr, nullptr,
                                            sim::DICD_GENERATE_ID, &device) &&
              sim::SetupDiSetDeviceRegistryPropertyW(list.set, &device, sim::SPDRP_HARDWAREID,
                                                     reinterpret_cast<const BYTE *>(ids),
                                                     static_cast<DWORD>((info.hardwareId.size() + 2) * 2)) &&
              sim::SetupDiCallClassInstaller(sim::DIF_REGISTERDEVICE, list.set, &device);
    if (!ok) {
        HLOG(Error, u"cannot register the device: {}", win32ErrorText(sim::GetLastError()));
        return kInstallFailed;
    }
    HLOG(Info, u"device {} registered", info.hardwareId);
    std::uint32_t result = updateDriverForDevice(info.infPath, std::u16string(ids));
    if (result != 0) {
        HLOG(Error, "driver installation on the new device gave {:#010x}; removing the device", result);
        // The set and record from the creation are still open, so the removal meets exactly this
        // node and not another device with the same id.
        if (sim::SetupDiCallClassInstaller(sim::DIF_REMOVE, list.set, &device)) {
            HLOG(Info, "new device removed");
        } else {
            HLOG(Error, u"cannot remove the new device: {}", win32ErrorText(sim::GetLastError()));
        }
    }
    return result;
}

// Removes one device through its class installer and tells whether a restart must finish the work.
// Callers read what they need from the device first, since its properties go with it.
std::uint32_t removeDeviceNode(sim::HDEVINFO set, sim::SP_DEVINFO_DATA *device) {
    sim::SP_REMOVEDEVICE_PARAMS params{};
    // cbSize covers the header alone, while the call below passes the size of the whole structure.
    // InstallFunction tells SetupAPI which kind of parameters follow the header.
    params.ClassInstallHeader.cbSize = sizeof(sim::SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = sim::DIF_REMOVE;
    // Global scope removes the device from all hardware profiles, so no single profile has to be
    // named.
    params.Scope = sim::DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (!sim::SetupDiSetClassInstallParamsW(set, device, &params.ClassInstallHeader, sizeof params)) {
        HLOG(Error, u"cannot prepare the removal: {}", win32ErrorText(sim::GetLastError()));
        return kInstallFailed;
    }
    if (!sim::SetupDiCallClassInstaller(sim::DIF_REMOVE, set, device)) {
        HLOG(Error, u"device removal failed: {}", win32ErrorText(sim::GetLastError()));
        return kInstallFailed;
    }
    sim::SP_DEVINSTALL_PARAMS_W install{sizeof(sim::SP_DEVINSTALL_PARAMS_W), 0, 0, nullptr};
    // The class installer reports a pending restart through these flags, so they are read after
    // the removal. When they cannot be read, a restart is assumed.
    if (!sim::SetupDiGetDeviceInstallParamsW(set, device, &install)) {
        HLOG(Warning, u"cannot read the install parameters after the removal: {}", win32ErrorText(sim::GetLastError()));
        return kInstallRestartNeeded;
    }
    if (install.Flags & (sim::DI_NEEDRESTART | sim::DI_NEEDREBOOT)) {
        HLOG(Info, "device removed; a restart completes the removal");
        return kInstallRestartNeeded;
    }
    HLOG(Info, "device removed");
    return 0;
}

// Removes the device with this hardware id, then its driver package and service. When no device
// matches, the result is 0 and the package and service are left alone.
std::uint32_t uninstallDevice(const GUID *classGuid, const std::u16string &hardwareId) {
    // A null pointer or a zero GUID widens the search to all device classes.
    bool allClasses = classGuid == nullptr || *classGuid == kNullGuid;
    DevInfoList list;
    list.set = allClasses
                   ? sim::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, sim::DIGCF_PRESENT | sim::DIGCF_ALLCLASSES)
                   : sim::SetupDiGetClassDevsW(classGuid, nullptr, nullptr, sim::DIGCF_PRESENT);
    if (list.set == nullptr) {
        HLOG(Error, u"cannot list the devices: {}", win32ErrorText(sim::GetLastError()));
        return kInstallFailed;
    }
    std::uint32_t result = kInstallFailed;
    bool found = false;
    std::u16string infName, serviceName;
    sim::SP_DEVINFO_DATA device{sizeof(sim::SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; sim::SetupDiEnumDeviceInfo(list.set, i, &device); ++i) {
        std::u16string match = matchingHardwareId(list.set, &device, hardwareId);
        if (match.empty()) {
            continue;
        }
        HLOG(Info, u"removing device {}", match);
        std::u16string text;
        // The INF and service names are properties of the device, so they must be read before
        // removeDeviceNode takes it away; the clean-up after the loop uses them. A name that
        // cannot be read at all stays empty, and its clean-up step is skipped.
        if (readDeviceString(list.set, &device, DEVPKEY_Device_DriverInfPath, text)) {
            infName = text;
        }
        if (readDeviceString(list.set, &device, DEVPKEY_Device_Service, text)) {
            serviceName = text;
        }
        result = removeDeviceNode(list.set, &device);
        found = true;
        if (classGuid != nullptr) {
            break; // with a class only the first match goes
        }
    }
    // Closed by hand so that the set is not held open during the rescan and the package removal.
    // The null keeps the destructor from closing it again.
    sim::SetupDiDestroyDeviceInfoList(list.set);
    list.set = nullptr;
    if (!found) {
        HLOG(Info, u"no device {} present", hardwareId);
        return 0;
    }
    rescanDevices();
    if (!infName.empty()) {
        // SUOI_FORCEDELETE removes the package even when a device still uses it. A failure is
        // logged and leaves the result as it was.
        if (sim::SetupUninstallOEMInfW(infName.c_str(), sim::SUOI_FORCEDELETE, nullptr)) {
            HLOG(Info, u"driver package {} removed", infName);
        } else {
            HLOG(Warning, u"cannot remove driver package {}: {}", infName, sim::GetLastError());
        }
    }
    // Only a pending restart is carried into the result; another failure to remove the service
    // shows in the log alone.
    if (!serviceName.empty() && stopAndDeleteService(serviceName) == kInstallRestartNeeded) {
        result = kInstallRestartNeeded;
    }
    return result;
}

// Stops the service, then deletes it. A service that does not exist gives 0, so replaceAndInstall
// can call this after uninstallDevice has already deleted it.
std::uint32_t stopAndDeleteService(const std::u16string &serviceName) {
    if (serviceName.empty()) {
        return kInstallFailed;
    }
    ServiceHandle manager;
    manager.h = sim::OpenSCManagerW(nullptr, nullptr, sim::SC_MANAGER_ALL_ACCESS);
    if (manager.h == nullptr) {
        HLOG(Error, "cannot open the service manager: {}", sim::GetLastError());
        return kInstallFailed;
    }
    ServiceHandle service;
    service.h = sim::OpenServiceW(manager.h, serviceName.c_str(),
                                  sim::DELETE_ACCESS | sim::SERVICE_STOP | sim::SERVICE_QUERY_STATUS);
    if (service.h == nullptr) {
        DWORD error = sim::GetLastError();
        if (error == sim::ERROR_SERVICE_DOES_NOT_EXIST) {
            HLOG(Info, u"service {} does not exist", serviceName);
            return 0;
        }
        HLOG(Error, u"cannot open service {}: {}", serviceName, error);
        return kInstallFailed;
    }
    sim::SERVICE_STATUS_PROCESS status{};
    // Success here means that the request was accepted; the service may need some time to stop,
    // hence the polling.
    if (sim::ControlService(service.h, sim::SERVICE_CONTROL_STOP, &status)) {
        std::uint64_t begin = sim::GetTickCount64();
        // Checks about every 200 ms for some 1.5 seconds, so roughly eight times, and ends early
        // once the service has stopped or its state cannot be read.
        while (sim::GetTickCount64() - begin < 1500) {
            sim::Sleep(200);
            if (!sim::QueryServiceStatusEx(service.h, &status) || status.dwCurrentState == sim::SERVICE_STOPPED) {
                break;
            }
        }
    } else {
        // None of these cases ends the function, because a service that is not running, or does
        // not stop, can still be marked for deletion.
        DWORD error = sim::GetLastError();
        if (error == sim::ERROR_INVALID_SERVICE_CONTROL) {
            HLOG(Error, u"service {} refuses the stop request", serviceName);
        } else if (error == sim::ERROR_SERVICE_NOT_ACTIVE) {
            HLOG(Warning, u"service {} is not running", serviceName);
        } else {
            HLOG(Error, u"stopping service {} failed: {}", serviceName, error);
        }
    }
    // DeleteService only marks the service. Windows drops it once it has stopped and its open
    // handles are closed, so this handle still serves for the query below.
    if (!sim::DeleteService(service.h)) {
        DWORD error = sim::GetLastError();
        if (error == sim::ERROR_SERVICE_MARKED_FOR_DELETE) {
            HLOG(Info, u"service {} is already marked for deletion", serviceName);
        } else {
            HLOG(Error, u"deleting service {} failed: {}", serviceName, error);
        }
    }
    // Cleared so that a failed query leaves the state at 0, which is not SERVICE_STOPPED: an
    // unknown state then asks for a restart.
    status = sim::SERVICE_STATUS_PROCESS{};
    sim::QueryServiceStatusEx(service.h, &status);
    if (status.dwCurrentState == sim::SERVICE_STOPPED) {
        HLOG(Info, u"service {} stopped and deleted", serviceName);
        return 0;
    }
    HLOG(Info, u"service {} still runs; a restart completes its removal", serviceName);
    return kInstallRestartNeeded;
}

// Gives the new service about a second to start, roughly five checks, and logs the states seen
// meanwhile. A timeout is not passed on, because the device and driver are already installed when
// replaceAndInstall calls this.
void waitForServiceRunning(const std::u16string &serviceName) {
    ServiceHandle manager;
    manager.h = sim::OpenSCManagerW(nullptr, nullptr, sim::SC_MANAGER_ALL_ACCESS);
    if (manager.h == nullptr) {
        HLOG(Error, "cannot open the service manager: {}", sim::GetLastError());
        return;
    }
    ServiceHandle service;
    service.h = sim::OpenServiceW(manager.h, serviceName.c_str(),
                                  sim::DELETE_ACCESS | sim::SERVICE_STOP | sim::SERVICE_QUERY_STATUS);
    if (service.h == nullptr) {
        return;
    }
    std::uint64_t begin = sim::GetTickCount64();
    sim::SERVICE_STATUS_PROCESS status{};
    while (sim::GetTickCount64() - begin < 1000) {
        sim::Sleep(200);
        if (!sim::QueryServiceStatusEx(service.h, &status)) {
            break;
        }
        if (status.dwCurrentState == sim::SERVICE_RUNNING) {
            HLOG(Info, u"service {} running", serviceName);
            break;
        }
        HLOG(Debug, u"service {} state {} ({})", serviceName, status.dwCurrentState,
             fromUtf8(serviceStateName(status.dwCurrentState)));
    }
}

namespace {

// What an earlier installation left goes first, then the device is made anew.
std::uint32_t replaceAndInstall(const DriverPackageInfo &info, const PackageState &state) {
    // The device goes before the service, because a started device keeps its driver's service in
    // use.
    if (state.devicePresent) {
        HLOG(Info, u"removing the present device {} first", info.hardwareId);
        std::uint32_t removed = uninstallDevice(&info.classGuid, info.hardwareId);
        rescanDevices();
        // A device whose removal waits for a restart is still partly there, so the new one is not
        // created yet and the install has to be run again afterwards. Other removal failures do
        // not stop it here.
        if (removed == kInstallRestartNeeded) {
            HLOG(Info, "the removal needs a restart first");
            return kInstallRestartNeeded;
        }
    }
    // The snapshot dates from before the device removal, which may have deleted this service too;
    // stopAndDeleteService then finds nothing and returns 0.
    if (state.serviceInstalled) {
        HLOG(Info, u"removing the present service {} first", info.serviceName);
        if (stopAndDeleteService(info.serviceName) == kInstallRestartNeeded) {
            HLOG(Info, "the service removal needs a restart first");
            return kInstallRestartNeeded;
        }
    }
    std::uint32_t result = createRootDevice(info);
    rescanDevices();
    if (result == 0) {
        HLOG(Info, "device and driver installed");
        waitForServiceRunning(info.serviceName);
        return 0;
    }
    if (result == kInstallRestartNeeded) {
        HLOG(Info, "the installation needs a restart");
        return result;
    }
    HLOG(Error, "installation failed: {:#010x}", result);
    return result;
}

} // namespace

// Installs from a package whose files are checked first. Nothing is removed unless that check
// returns 0, so an incomplete package leaves the present installation in place.
std::uint32_t installDriverPackage(const DriverPackageInfo &info) {
    PackageState state;
    std::uint32_t code = checkPackageState(info, &state);
    if (code != 0) {
        HLOG(Info, "package check gave {:#010x}", code);
        return code;
    }
    return replaceAndInstall(info, state);
}

// Skips the file check, so it also accepts an empty INF path, which updateDriverForDevice passes
// on as an empty string. It sets only the two state fields that replaceAndInstall reads.
std::uint32_t installWithoutPackage(const DriverPackageInfo &info) {
    PackageState state;
    state.serviceInstalled = serviceExists(info.serviceName);
    state.devicePresent = isDevicePresent(info.classGuid, info.hardwareId);
    HLOG(Info, u"without a package: service {} installed: {}, device {} present: {}", info.serviceName,
         state.serviceInstalled ? u"yes" : u"no", info.hardwareId, state.devicePresent ? u"yes" : u"no");
    return replaceAndInstall(info, state);
}

} // namespace halcyd
