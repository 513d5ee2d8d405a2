/*
 * Mirrors, with char16_t strings, the part of the Windows API that installs, inspects and removes
 * devices and services, so that such code can run against a simulated machine. A device set handle
 * and an SP_DEVINFO_DATA record run through the SetupAPI calls, and the record's DevInst leads on
 * to the CM_ calls. Those return their result code directly, as the registry calls do, instead of
 * through the last error. Tests read the outcome from the views and the call log at the end.
 */
#pragma once

// Device installation, services, registry, security and messages of the
// simulated system: the calls the installer and the driver check make, with
// the return values and last-error codes they compare. Handles are opaque
// pointers; a failed call returns FALSE/null and sets the last error.
#include <cstdint>
#include <string>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

using BOOL = int;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// ---- SetupAPI and the configuration manager
struct DevInfoSet;
using HDEVINFO = DevInfoSet *;

// On Windows the caller sets cbSize to the record's size before passing it in. DevInst is the
// number the CM_ calls take, so it links an enumerated device to its status.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    std::uintptr_t Reserved;
};

struct DEVPROPKEY {
    GUID fmtid;
    DWORD pid;
};

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DWORD InstallFunction;
};
// The header comes first so that its address can stand for the whole record in
// SetupDiSetClassInstallParamsW. By the Windows rule its cbSize covers the header alone (8 bytes),
// while that call's size argument covers the full record (16 bytes).
struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
};
// Fetch the record, change single bits and store it back, so that the other settings survive. DI_
// bits belong in Flags and DI_FLAGSEX_ bits in FlagsEx.
struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    void *FileQueue;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// One driver of a driver list (the installed driver when built with
// DI_FLAGSEX_INSTALLEDDRIVER).
struct SP_DRVINFO_DATA_W {
    DWORD cbSize;
    DWORD DriverType;
    std::uintptr_t Reserved;
    char16_t Description[256];
    char16_t MfgName[256];
    char16_t ProviderName[256];
    FILETIME DriverDate;
    // Windows packs four 16-bit parts here, highest first: 10.0.19041.1 is 0x000A00004A610001.
    std::uint64_t DriverVersion;
};

struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    FILETIME InfDate;
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    std::uintptr_t Reserved;
    char16_t SectionName[256];
    char16_t InfFileName[260];
    char16_t DrvDescription[256];
    // Only the start of a longer text: the hardware ID and the compatible IDs run on past the
    // declared end. The caller therefore allocates more than sizeof and passes that full size to
    // SetupDiGetDriverInfoDetailW, while cbSize stays the size of the fixed record.
    char16_t HardwareID[1];
};

constexpr DWORD SPDIT_CLASSDRIVER = 1;
constexpr DWORD DI_NOVCP = 0x8;
constexpr DWORD DI_FLAGSEX_ALLOWEXCLUDEDDRVS = 0x800;
constexpr DWORD DI_FLAGSEX_INSTALLEDDRIVER = 0x04000000;
constexpr DWORD DIF_INSTALLDEVICEFILES = 0x15;
constexpr DWORD SPQ_SCAN_USE_CALLBACK = 0x4;
constexpr DWORD SPFILENOTIFY_QUEUESCAN = 0x11;
// Queue-scan callback: context, notification, the target path, unused.
using PSP_FILE_CALLBACK_W = DWORD (*)(void *context, DWORD notification, std::uintptr_t param1, std::uintptr_t param2);

constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DICD_GENERATE_ID = 0x1;
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD DIF_REMOVE = 0x5;
constexpr DWORD DIF_REGISTERDEVICE = 0x19;
constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x1;
// This and DI_NEEDREBOOT are separate bits of Flags, so a restart check has to test both (mask
// 0x180).
constexpr DWORD DI_NEEDRESTART = 0x80;
constexpr DWORD DI_NEEDREBOOT = 0x100;
constexpr DWORD DEVPROP_TYPE_STRING = 0x12;
// The string type 0x12 with the list modifier 0x2000 added. Compare types for equality: masking
// with DEVPROP_TYPE_STRING would match a list too.
constexpr DWORD DEVPROP_TYPE_STRING_LIST = 0x2012;
constexpr DWORD DN_STARTED = 0x8;
constexpr DWORD DN_HAS_PROBLEM = 0x400;
constexpr DWORD DN_PRIVATE_PROBLEM = 0x8000;
// A problem number, not a bit like the DN_ values above: compare it for equality, and only when
// the status has DN_HAS_PROBLEM.
constexpr DWORD CM_PROB_DISABLED = 22;
constexpr DWORD CR_SUCCESS = 0;
// CR_ codes are a numbering of their own: 13 here is ERROR_INVALID_DATA among the last-error
// codes, so the two must not be mixed.
constexpr DWORD CR_NO_SUCH_DEVNODE = 13;
constexpr DWORD CR_NO_SUCH_DEVINST = 37;
constexpr DWORD CM_LOCATE_DEVNODE_NORMAL = 0;
constexpr DWORD CM_REENUMERATE_ASYNCHRONOUS = 4;
constexpr DWORD INSTALLFLAG_FORCE = 1;
constexpr DWORD SUOI_FORCEDELETE = 1;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;

HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, const char16_t *enumerator, void *parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID *classGuid, void *parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// Count index up from 0 until the call returns FALSE. By the Windows convention only
// ERROR_NO_MORE_ITEMS then means a normal end; another code is a real failure.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *data);
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA *data, const DEVPROPKEY *key, DWORD *type, BYTE *buffer,
                               DWORD size, DWORD *required, DWORD flags);
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, const char16_t *name, const GUID *classGuid, const char16_t *description,
                              void *parent, DWORD flags, SP_DEVINFO_DATA *data);
// For SPDRP_HARDWAREID Windows expects a list closed by an extra null, and size counts bytes: a
// one-letter ID takes three char16_t, so 6 bytes.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD property, const BYTE *buffer,
                                       DWORD size);
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, const SP_CLASSINSTALL_HEADER *params,
                                   DWORD size);
// Acts on what was stored before it: DIF_REMOVE needs its parameters set first, and
// DIF_REGISTERDEVICE a device already created in the set, with its hardware ID written.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, SP_DEVINFO_DATA *data);
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DEVINSTALL_PARAMS_W *params);
BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, const SP_DEVINSTALL_PARAMS_W *params);
// The install flags choose what is listed, so DI_FLAGSEX_INSTALLEDDRIVER has to be stored before
// this call. Enumeration and details follow, and SetupDiDestroyDriverInfoList ends the list's
// life.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD type, DWORD index, SP_DRVINFO_DATA_W *info);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DRVINFO_DATA_W *info,
                                 SP_DRVINFO_DETAIL_DATA_W *detail, DWORD size, DWORD *required);
BOOL SetupDiSetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DRVINFO_DATA_W *info);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD type);
void *SetupOpenFileQueue();
BOOL SetupCloseFileQueue(void *queue);
BOOL SetupScanFileQueueW(void *queue, DWORD flags, void *window, PSP_FILE_CALLBACK_W callback, void *context,
                         DWORD *result);
BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *systemTime);
// Short date of the user's locale ("M/d/yyyy" here); characters with the terminator, 0 on failure.
int GetDateFormatW(DWORD locale, DWORD flags, const SYSTEMTIME *date, const char16_t *format, char16_t *buffer,
                   int size);
BOOL SetupDiGetINFClassW(const char16_t *infPath, GUID *classGuid, char16_t *className, DWORD size, DWORD *required);
BOOL SetupUninstallOEMInfW(const char16_t *infName, DWORD flags, void *reserved);
DWORD CM_Locate_DevNodeW(DWORD *devInst, const char16_t *deviceId, DWORD flags);
DWORD CM_Reenumerate_DevNode(DWORD devInst, DWORD flags);
DWORD CM_Get_DevNode_Status(DWORD *status, DWORD *problem, DWORD devInst, DWORD flags);

// "newdev.dll" with "UpdateDriverForPlugAndPlayDevicesW".
using UpdateDriverForPlugAndPlayDevicesFn = BOOL (*)(void *parent, const char16_t *hardwareId, const char16_t *infPath,
                                                     DWORD flags, BOOL *rebootRequired);
void *LoadLibraryW(const char16_t *name);
BOOL FreeLibrary(void *module);

// ---- files and environment
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// Compare with INVALID_FILE_ATTRIBUTES before testing this bit: 0xFFFFFFFF & 0x10 is not zero, so
// a missing path would pass for a directory.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
DWORD GetFileAttributesW(const char16_t *path);
DWORD GetFullPathNameW(const char16_t *path, DWORD size, char16_t *buffer, char16_t **filePart);
// On Windows the count returned includes the terminator, whereas GetFullPathNameW leaves it out on
// success: for a four-character result, 5 against 4.
DWORD ExpandEnvironmentStringsW(const char16_t *source, char16_t *buffer, DWORD size);

// ---- service control manager
struct ScHandle;
using SC_HANDLE = ScHandle *;
constexpr DWORD SC_MANAGER_CONNECT = 0x1;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD DELETE_ACCESS = 0x10000;
// Access rights, control codes and states are three separate numberings: stopping needs the right
// SERVICE_STOP (0x20), sends control 1, and is finished when the state reads SERVICE_STOPPED, also
// 1.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

// The configuration record; its strings live in the caller's buffer behind it.
struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    // The string pointers lead into the buffer that was queried, so copying the record alone does
    // not keep the texts; that buffer must outlive their use.
    char16_t *lpBinaryPathName;
    char16_t *lpLoadOrderGroup;
    DWORD dwTagId;
    char16_t *lpDependencies;
    char16_t *lpServiceStartName;
    char16_t *lpDisplayName;
};

SC_HANDLE OpenSCManagerW(const char16_t *machine, const char16_t *database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t *name, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS_PROCESS *status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS *status);
BOOL DeleteService(SC_HANDLE service);
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW *config, DWORD size, DWORD *needed);
// Description text (SERVICE_CONFIG_DESCRIPTION); size query with a null buffer.
BOOL QueryServiceDescriptionW(SC_HANDLE service, char16_t *buffer, DWORD size, DWORD *needed);

// ---- registry (the services' Parameters keys)
struct RegKey;
using HKEY = RegKey *;
using LSTATUS = std::int32_t;
// A marker value, not the address of an object, so it must not be dereferenced. The unsigned cast
// zero-extends it to 0x0000000080000002 on 64-bit. A reinterpret_cast is no constant expression,
// which rules out constexpr.
HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
LSTATUS RegOpenKeyExW(HKEY root, const char16_t *subKey, DWORD options, DWORD access, HKEY *out);
// As on Windows, size counts bytes both ways, not characters: "abc" with its terminator is 8.
LSTATUS RegQueryValueExW(HKEY key, const char16_t *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);
LSTATUS RegCloseKey(HKEY key);

// ---- security
struct SID;
BOOL AllocateAndInitializeSid(const BYTE authority[6], BYTE count, DWORD sub0, DWORD sub1, SID **sid);
// The return value tells only whether the check ran; the answer itself is in isMember, so both
// have to be looked at.
BOOL CheckTokenMembership(void *token, SID *sid, BOOL *isMember);
void FreeSid(SID *sid);

// ---- messages: FORMAT_MESSAGE_ALLOCATE_BUFFER | FROM_SYSTEM | IGNORE_INSERTS form only.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
// With the allocate flag the call supplies the buffer and stores its address through the pointer;
// the caller releases it with LocalFree.
DWORD FormatMessageW(DWORD flags, const void *source, DWORD code, DWORD language, char16_t **buffer, DWORD size,
                     void *arguments);
void LocalFree(void *memory);

// ---- test view of the device tree and services
struct DeviceView {
    std::string instanceId;
    GUID classGuid;
    std::u16string hardwareId;
    bool present;
};
std::vector<DeviceView> devices();
bool serviceExists(const std::string &name);
std::vector<std::string> driverStore();
// Returned by value, so a copy taken earlier keeps its entries after clearCallLog.
std::vector<std::string> callLog(); // "SetupUninstallOEMInfW oem5.inf", "DeleteService halcyd", ...
void clearCallLog();

} // namespace halcyd::sim
