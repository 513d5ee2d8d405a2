/*
 * Answers device setup, driver installation, service control, registry, file, identity and message
 * calls from the one State record, which applySystemConfig() fills from the configuration. Handles
 * hold device numbers or lower-case service names instead of pointers into the record, so each
 * call looks its object up again under the mutex. A new device goes from a set's pending list to
 * registration, and the driver update then gives it a driver, a service and endpoints, which
 * settle() brings to life as the clock moves. Listing a driver's files needs a fixed order: flags,
 * driver list, selection, queue, class installer, scan. Most failures go through SetLastError;
 * registry and CM_ calls return their codes directly.
 */
#include "halcydsdk/sim/system.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/local_time.h"
#include "halcydsdk/sim/sim.h"
#include "halcydsdk/sim/state.h"

namespace halcyd::sim {

using detail::get;
using detail::lower;
using detail::lower16;
using detail::State;
using detail::state;

namespace {

// The setup class for media devices. classFrom() yields it for the word "media", so a
// configuration need not spell out the GUID.
constexpr GUID kMediaClass{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Half of a property key: SetupDiGetDevicePropertyW pairs this set with pid 3 for the hardware ids
// and pid 6 for the service. The driver set below goes with pid 5 (the INF path), the name set
// with pid 10.
constexpr GUID kDevPropFmtDevice{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
constexpr GUID kDevPropFmtDriver{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
constexpr GUID kDevPropFmtName{0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};

std::string narrow(const std::u16string &s) {
    return utf16ToUtf8(s);
}
std::u16string wide(const std::string &s) {
    return utf8ToUtf16(s);
}

// The word is matched in any letter case; all other text has to be a GUID that parseGuid() can
// read.
GUID classFrom(const std::string &text) {
    return lower(text) == "media" ? kMediaClass : detail::parseGuid(text);
}

// Appends to the log that callLog() shows to tests. The mutex must be held, as the list is part of
// the shared record.
void record(State &s, const std::string &call) {
    s.calls.push_back(call);
}

// Null when the number is unknown, which includes devices still pending in a set. The pointer goes
// into s.devices, so it is good only while the mutex is held and the vector is unchanged.
State::Device *findDevice(State &s, DWORD devInst) {
    for (auto &d : s.devices) {
        if (d.devInst == devInst) {
            return &d;
        }
    }
    return nullptr;
}

// Hardware ids compare without regard to letter case, so an INF's spelling may differ from the one
// a device was registered with.
bool hasHardwareId(const State::Device &d, const std::u16string &id) {
    for (const auto &h : d.hardwareIds) {
        if (lower16(h) == lower16(id)) {
            return true;
        }
    }
    return false;
}

std::u16string endpointSuffix(int n) {
    return wide(std::to_string(n));
}

// FILETIME value (100 ns since 1601) of a "YYYY-MM-DD" date.
std::uint64_t fileTimeOf(const std::string &date) {
    // The fields are read as UTC by timegm, so the host's time zone cannot shift the day. The
    // first day of 1970 gives 0 + 11644473600 seconds, hence 116444736000000000.
    std::tm tm{};
    // Fewer than three numbers throws to whoever applies the configuration, rather than yielding a
    // half-read date.
    if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) {
        throw std::runtime_error("\"" + date + "\" is not YYYY-MM-DD");
    }
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // 11644473600 is the number of seconds between 1601, where FILETIME starts, and 1970, where
    // timegm starts.
    auto secs = static_cast<std::uint64_t>(timegm(&tm)) + 11644473600ull;
    return secs * 10'000'000ull;
}

std::uint64_t versionOf(const std::string &text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (std::uint64_t{a & 0xFFFF} << 48) | (std::uint64_t{b & 0xFFFF} << 32) | (std::uint64_t{c & 0xFFFF} << 16) |
           (d & 0xFFFF);
}

// `capacity` counts UTF-16 units and must be at least 1, since one is kept for the terminator.
// Longer text is cut: with 256 units at most 255 are copied.
void copyText(char16_t *out, std::size_t capacity, const std::u16string &text) {
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n * 2);
    out[n] = 0;
}

} // namespace

// Belongs to the caller, from SetupOpenFileQueue to SetupCloseFileQueue. Device sets refer to it
// without owning it.
struct FileQueue {
    std::vector<std::u16string> files;
};

// What an HDEVINFO points at: a list of device numbers taken when the set was made, plus
// per-device install settings keyed by those numbers. Several calls change it without the system's
// mutex, so one set must not be used by two threads at once.
struct DevInfoSet {
    std::vector<DWORD> devInsts;
    std::vector<State::Device> pending; // created here, not yet registered
    // Carries DI_NOVCP from the caller into the file listing, and DI_NEEDREBOOT from a removal
    // back to the caller.
    std::map<DWORD, DWORD> installFlags;
    std::map<DWORD, DWORD> installFlagsEx;
    // Not owned: destroying the set leaves the queues open.
    std::map<DWORD, FileQueue *> queues;
    std::map<DWORD, bool> removeRequested;
    // True once a list was built with DI_FLAGSEX_INSTALLEDDRIVER set; the driver queries find
    // nothing otherwise.
    std::map<DWORD, bool> driverList;
    std::map<DWORD, bool> selected;
};

// Either the manager, with no name, or one service by its lower-case key. As the name is looked up
// on each use, a handle may outlive its service.
struct ScHandle {
    bool manager = false;
    std::string name;
};

// An open Parameters key, held as the lower-case name of its service, so a service deleted
// meanwhile is simply not found.
struct RegKey {
    std::string service;
};

// Keeps the two sub-authorities that CheckTokenMembership compares; the authority bytes are not
// stored.
struct SID {
    DWORD sub[2];
};

namespace detail {

// Clears the device, service, log and message parts before reading, so nothing of an earlier
// system shows through, and takes a default for each absent key. A value of the wrong type throws,
// as does a date that cannot be read.
void applySystemConfig(State &s, const nlohmann::json &cfg) {
    s.devices.clear();
    s.services.clear();
    s.driverStore.clear();
    s.calls.clear();
    s.messages.clear();
    // Starting at 100 keeps configured devices clear of 1, the number CM_Locate_DevNodeW gives to
    // the root of the tree.
    s.nextDevInst = 100;
    s.nextInstance = 0;
    s.nextOem = 5;
    s.driverUpdate = State::DriverUpdate{};
    s.removeNeedsReboot = get<bool>(cfg, "removeNeedsReboot", false);
    s.removeFails = get<bool>(cfg, "removeFails", false);
    s.failDeviceList = get<bool>(cfg, "failDeviceList", false);
    s.admin = get<bool>(cfg, "admin", true);
    for (const auto &d : get<nlohmann::json>(cfg, "devices", nlohmann::json::array())) {
        State::Device dev;
        dev.devInst = s.nextDevInst++;
        // The fallback text is built before get() runs, so the instance counter advances for
        // devices with an id of their own too. If the first device names its id and the second
        // does not, the second becomes ROOT\MEDIA\1.
        dev.instanceId = get<std::string>(d, "instanceId", "ROOT\\MEDIA\\" + std::to_string(s.nextInstance++));
        dev.classGuid = classFrom(get<std::string>(d, "class", "media"));
        auto ids = d.find("hardwareIds");
        if (ids == d.end() || ids->is_null()) {
            // An absent list makes the property query answer ERROR_NOT_FOUND. An empty array
            // differs: the query then succeeds with an empty list.
            dev.hasHardwareIds = false;
        } else if (ids->is_string()) {
            // A plain string instead of an array makes the property come back as a single string,
            // not as a string list.
            dev.idsAsString = true;
            dev.hardwareIds.push_back(wide(ids->get<std::string>()));
        } else {
            for (const auto &h : *ids) {
                dev.hardwareIds.push_back(wide(h.get<std::string>()));
            }
        }
        dev.service = wide(get<std::string>(d, "service", ""));
        dev.driverInfPath = wide(get<std::string>(d, "driverInfPath", ""));
        dev.name = wide(get<std::string>(d, "name", ""));
        bool started = get<bool>(d, "started", true);
        // The two status words differ in the bits 0x0A alone, which are present when the device is
        // started.
        dev.status = started ? 0x0180200A : 0x01802000;
        // Disabled wins over "started": the problem bit is set and the problem code becomes 22,
        // whatever the other key says.
        if (get<bool>(d, "disabled", false)) {
            dev.status = 0x01802400; // DN_HAS_PROBLEM
            dev.problem = 22;
        }
        if (d.contains("driver")) {
            const auto &drv = d["driver"];
            dev.hasDriver = true;
            dev.driver.description = wide(get<std::string>(drv, "description", ""));
            dev.driver.manufacturer = wide(get<std::string>(drv, "manufacturer", ""));
            dev.driver.provider = wide(get<std::string>(drv, "provider", ""));
            dev.driver.inf = wide(get<std::string>(drv, "inf", ""));
            dev.driver.section = wide(get<std::string>(drv, "section", ""));
            dev.driver.date = fileTimeOf(get<std::string>(drv, "date", "2024-01-15"));
            dev.driver.version = versionOf(get<std::string>(drv, "version", "1.0.0.0"));
            for (const auto &f : get<nlohmann::json>(drv, "files", nlohmann::json::array())) {
                dev.driver.files.push_back(wide(f.get<std::string>()));
            }
        }
        // Read last, so an explicit status or problem overrides what "started" and "disabled"
        // worked out.
        dev.status = get<DWORD>(d, "status", dev.status);
        dev.problem = get<DWORD>(d, "problem", dev.problem);
        s.devices.push_back(dev);
    }
    for (const auto &name : get<nlohmann::json>(cfg, "driverStore", nlohmann::json::array())) {
        s.driverStore.push_back(name.get<std::string>());
    }
    auto update = get<nlohmann::json>(cfg, "driverUpdate", nlohmann::json::object());
    s.driverUpdate.reboot = get<bool>(update, "reboot", false);
    s.driverUpdate.error = get<DWORD>(update, "error", 0);
    s.driverUpdate.endpointDelayMs = get<std::int64_t>(update, "endpointDelayMs", 0);
    s.driverUpdate.switchDefaults = get<bool>(update, "switchDefaults", true);
    s.driverUpdate.serviceStartAfterMs = get<std::int64_t>(update, "serviceStartAfterMs", 0);
    s.driverUpdate.deviceName = wide(get<std::string>(update, "deviceName", "Halcyd Virtual Audio Device"));
    // Held in a named variable because items() refers to the object it is called on; a temporary
    // would be gone before the loop body ran. The same goes for the messages below.
    const nlohmann::json section1 = get<nlohmann::json>(cfg, "services", nlohmann::json::object());
    for (const auto &[name, svc] : section1.items()) {
        State::Service service;
        service.binaryPath = wide(get<std::string>(svc, "binaryPath", ""));
        std::string st = get<std::string>(svc, "state", "running");
        // A state text that is not recognised counts as running. For "startPending" runningAt is
        // left at 0, so settle() does not move such a service on.
        service.state = st == "stopped"        ? SERVICE_STOPPED
                        : st == "startPending" ? SERVICE_START_PENDING
                                               : SERVICE_RUNNING;
        service.onStop = get<std::string>(svc, "onStop", "stops");
        service.description = wide(get<std::string>(svc, "description", ""));
        // An empty "parameters" object still creates the key; leaving it out makes RegOpenKeyExW
        // report the key as not found.
        if (svc.contains("parameters")) {
            service.parameters.clear();
            for (const auto &[vname, v] : svc["parameters"].items()) {
                State::Service::Value value;
                std::string type = get<std::string>(v, "type", "dword");
                if (type == "dword") {
                    value.type = REG_DWORD;
                    DWORD n = get<DWORD>(v, "value", 0);
                    value.bytes.resize(4);
                    std::memcpy(value.bytes.data(), &n, 4);
                } else if (type == "sz") {
                    value.type = REG_SZ;
                    // The terminator is part of the stored bytes, as in a real registry string:
                    // "ab" takes 6 bytes.
                    std::u16string text = wide(get<std::string>(v, "value", "")) + u'\0';
                    value.bytes.resize(text.size() * 2);
                    std::memcpy(value.bytes.data(), text.data(), value.bytes.size());
                } else {
                    // Any other type name is taken as binary, with the value given as an array of
                    // byte numbers.
                    value.type = REG_BINARY;
                    for (const auto &b : get<nlohmann::json>(v, "value", nlohmann::json::array())) {
                        value.bytes.push_back(b.get<BYTE>());
                    }
                }
                service.parameters[lower(vname)] = value;
            }
            // A marker among the values, which RegOpenKeyExW looks for and RegQueryValueExW hides
            // from callers.
            service.parameters["\x01key"] = {}; // the Parameters key exists
        }
        s.services[lower(name)] = service;
    }
    const nlohmann::json section2 = get<nlohmann::json>(cfg, "messages", nlohmann::json::object());
    for (const auto &[code, text] : section2.items()) {
        // The codes are decimal text, so 0xE000020B is written "3758096907"; a key that does not
        // start with a number throws.
        s.messages[static_cast<DWORD>(std::stoul(code))] = wide(text.get<std::string>());
    }
}

// Mirrors the hardware first, then applies the clock, reading the time once so that endpoints and
// services are judged at the same instant. Something due at tick 500 takes effect when the time is
// 500 or later.
void settle(State &s, const HardwareView &view) {
    mirrorHardware(s, view);
    std::uint64_t now = nowTicks(s);
    for (auto &e : s.endpoints) {
        // Zero means the endpoint is already there. Resetting it makes the switch of defaults
        // happen once, so a default chosen later is not overwritten.
        if (e.appearAt != 0 && e.appearAt <= now) {
            e.appearAt = 0;
            if (e.switchOnAppear) {
                // Takes over all three roles of the endpoint's direction; row 1 is capture and row
                // 0 playback.
                for (auto &d : s.defaults[e.flow == 1 ? 1 : 0]) {
                    d = e.id;
                }
            }
        }
    }
    for (auto &[name, svc] : s.services) {
        // A runningAt of 0 stands for a start that never completes, so the service stays pending.
        if (svc.state == SERVICE_START_PENDING && svc.runningAt != 0 && svc.runningAt <= now) {
            svc.state = SERVICE_RUNNING;
        }
    }
}

} // namespace detail

// ---- SetupAPI

HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, const char16_t *, void *, DWORD flags) {
    // Snapshots the numbers of the matching devices; those registered later are not in the set.
    // The settled lock lets real hardware's device be mirrored before the listing. A class must be
    // given unless DIGCF_ALLCLASSES is set, and failure is a null handle. The caller frees the set
    // with SetupDiDestroyDeviceInfoList.
    State &s = state();
    detail::SettledLock lock(s);
    if (s.failDeviceList) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!(flags & DIGCF_ALLCLASSES) && classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *set = new DevInfoSet;
    for (const auto &d : s.devices) {
        if ((flags & DIGCF_ALLCLASSES) || d.classGuid == *classGuid) {
            set->devInsts.push_back(d.devInst);
        }
    }
    return set;
}

// Starts with no devices, as a place for SetupDiCreateDeviceInfoW to put new ones. The class
// argument is not used.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID *, void *) {
    return new DevInfoSet;
}

// Devices created in the set but not yet registered disappear with it; registered ones live on in
// the system. A null set is allowed.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    delete set;
    return TRUE;
}

// Callers count the index up from 0 until ERROR_NO_MORE_ITEMS ends the walk.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *data) {
    if (set == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= set->devInsts.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    data->DevInst = set->devInsts[index];
    const State::Device *d = findDevice(s, data->DevInst);
    // A device removed since the set was made is still enumerated, with a zero class; later
    // queries for it answer ERROR_NO_SUCH_DEVINST.
    data->ClassGuid = d ? d->classGuid : GUID{};
    return TRUE;
}

// Meant to be called twice: first without a buffer to learn the type and the size in bytes, then
// with one. A key that is not simulated leaves the value empty and ends as ERROR_NOT_FOUND, like a
// property the device lacks.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA *data, const DEVPROPKEY *key, DWORD *type, BYTE *buffer,
                               DWORD size, DWORD *required, DWORD) {
    if (set == nullptr || data == nullptr || key == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const State::Device *d = findDevice(s, data->DevInst);
    if (d == nullptr) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    std::u16string value;
    DWORD valueType = DEVPROP_TYPE_STRING;
    if (key->fmtid == kDevPropFmtDevice && key->pid == 3) {
        if (!d->hasHardwareIds) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        if (d->idsAsString) {
            value = d->hardwareIds.empty() ? u"" : d->hardwareIds[0];
        } else {
            valueType = DEVPROP_TYPE_STRING_LIST;
            // Each id brings its own terminator and the common one added below closes the list, so
            // "A" and "B" make 5 units, 10 bytes.
            for (const auto &h : d->hardwareIds) {
                value += h + u'\0';
            }
        }
    } else if (key->fmtid == kDevPropFmtDevice && key->pid == 6) {
        value = d->service;
    } else if (key->fmtid == kDevPropFmtDriver && key->pid == 5) {
        value = d->driverInfPath;
    } else if (key->fmtid == kDevPropFmtName && key->pid == 10) {
        value = d->name;
    }
    // An empty string counts as absent, while an empty list is a real answer and comes back as a
    // lone terminator of 2 bytes.
    if (value.empty() && valueType == DEVPROP_TYPE_STRING) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    value += u'\0';
    DWORD bytes = static_cast<DWORD>(value.size() * 2);
    *type = valueType;
    // The type and size are stored before the buffer is checked, since the sizing call ends in the
    // failure below.
    if (required) {
        *required = bytes;
    }
    if (buffer == nullptr || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, value.data(), bytes);
    return TRUE;
}

// The new device waits in the set's pending list, where the system's lookups cannot see it until
// DIF_REGISTERDEVICE moves it over. It can be given its hardware ids meanwhile. Without
// DICD_GENERATE_ID the call is refused, as the id is always made here.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, const char16_t *name, const GUID *classGuid, const char16_t *, void *,
                              DWORD flags, SP_DEVINFO_DATA *data) {
    if (set == nullptr || name == nullptr || classGuid == nullptr || !(flags & DICD_GENERATE_ID)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    State::Device dev;
    dev.devInst = s.nextDevInst++;
    char buf[16];
    // The counter is shared with configured devices: after two of them, a device created as
    // "media" becomes ROOT\MEDIA\0002.
    std::snprintf(buf, sizeof buf, "%04d", s.nextInstance++);
    std::string upper = narrow(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    dev.instanceId = "ROOT\\" + upper + "\\" + buf;
    dev.classGuid = *classGuid;
    dev.status = 0x01802400;
    dev.problem = 28; // no driver yet
    set->pending.push_back(dev);
    if (data) {
        data->DevInst = dev.devInst;
        data->ClassGuid = dev.classGuid;
    }
    return TRUE;
}

// Sets the hardware ids of a device that is still pending; a registered one answers
// ERROR_NO_SUCH_DEVINST. The buffer is a list of zero-terminated strings with its size in bytes:
// "A" and "B" with their closing zero fill 10 bytes. Ids set earlier are replaced.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD property, const BYTE *buffer,
                                       DWORD size) {
    if (set == nullptr || data == nullptr || property != SPDRP_HARDWAREID || buffer == nullptr || size < 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (auto &dev : set->pending) {
        if (dev.devInst == data->DevInst) {
            std::u16string all(size / 2, u'\0');
            std::memcpy(all.data(), buffer, all.size() * 2);
            dev.hardwareIds.clear();
            std::size_t at = 0;
            while (at < all.size() && all[at] != 0) {
                std::size_t end = all.find(u'\0', at);
                dev.hardwareIds.push_back(all.substr(at, end - at));
                at = end + 1;
            }
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
}

// Takes removal parameters alone. The size has to cover the whole SP_REMOVEDEVICE_PARAMS, of which
// the header passed in is the beginning.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, const SP_CLASSINSTALL_HEADER *params,
                                   DWORD size) {
    if (set == nullptr || data == nullptr || params == nullptr || size < sizeof(SP_REMOVEDEVICE_PARAMS) ||
        params->InstallFunction != DIF_REMOVE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    set->removeRequested[data->DevInst] = true;
    return TRUE;
}

// Carries out the three requests simulated here: registering, removing, and listing a driver's
// files. Others answer ERROR_DI_DO_DEFAULT. The lock is a unique_lock because a removal has to let
// go of it around the hardware call.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, SP_DEVINFO_DATA *data) {
    if (set == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (function == DIF_REGISTERDEVICE) {
        for (auto it = set->pending.begin(); it != set->pending.end(); ++it) {
            if (it->devInst == data->DevInst) {
                record(s, "register " + it->instanceId);
                // Ownership passes from the set to the system. The device keeps its number, so the
                // caller's SP_DEVINFO_DATA stays valid for the driver update that follows.
                s.devices.push_back(*it);
                set->pending.erase(it);
                return TRUE;
            }
        }
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    if (function == DIF_REMOVE) {
        // A configured failure leaves the device, its endpoints and the call log untouched.
        if (s.removeFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        auto it = std::find_if(s.devices.begin(), s.devices.end(),
                               [&](const State::Device &d) { return d.devInst == data->DevInst; });
        if (it == s.devices.end()) {
            SetLastError(ERROR_NO_SUCH_DEVINST);
            return FALSE;
        }
        // Copied because the endpoints are matched by owner after the device, and with it this
        // iterator, is gone.
        std::string owner = it->instanceId;
        // Real hardware is asked to drop its device only for the virtual device's own id; other
        // devices exist in the record alone.
        if (AudioHardware *hw = detail::hardware(); hw && hasHardwareId(*it, u"KVVirtualDevice\\halcyd")) {
            // Without the system's lock, as for the install.
            const DWORD devInst = it->devInst;
            // From here until the lock is back, other threads may change the device list, so the
            // iterator is dead. The number copied above serves to find the device again.
            lock.unlock();
            const DWORD error = hw->removeVirtualDevice();
            lock.lock();
            if (error != 0) {
                SetLastError(error);
                return FALSE;
            }
            // What was read of the hardware before the removal is older than this.
            detail::hardwareChanged(s);
            it = std::find_if(s.devices.begin(), s.devices.end(),
                              [&](const State::Device &d) { return d.devInst == devInst; });
        }
        // Logged after the hardware agreed, so a failed removal leaves no entry.
        record(s, "remove " + owner);
        if (it != s.devices.end()) {
            s.devices.erase(it); // a mirror of the hardware meanwhile may have taken it already
        }
        // Endpoints belong to the device by instance id and would otherwise still be listed with
        // no device behind them.
        s.endpoints.erase(std::remove_if(s.endpoints.begin(), s.endpoints.end(),
                                         [&](const State::Endpoint &e) { return e.owner == owner; }),
                          s.endpoints.end());
        // The wish for a restart is not part of the return value: the caller reads it afterwards
        // through SetupDiGetDeviceInstallParamsW.
        set->installFlags[data->DevInst] = s.removeNeedsReboot ? DI_NEEDREBOOT : 0;
        return TRUE;
    }
    if (function == DIF_INSTALLDEVICEFILES) {
        const State::Device *d = findDevice(s, data->DevInst);
        FileQueue *queue = set->queues.count(data->DevInst) ? set->queues[data->DevInst] : nullptr;
        // Guards the order of calls. The device needs an installed driver that has been selected
        // from a built list, and a queue of the caller's own together with DI_NOVCP. A missing
        // step is answered as an invalid parameter.
        if (d == nullptr || !d->hasDriver || !set->selected[data->DevInst] || queue == nullptr ||
            !(set->installFlags[data->DevInst] & DI_NOVCP)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Replaces whatever the queue held; SetupScanFileQueueW then walks these paths.
        queue->files = d->driver.files; // queued, not copied
        return TRUE;
    }
    SetLastError(ERROR_DI_DO_DEFAULT);
    return FALSE;
}

// Settings not made yet read as zero and a null queue. The count() checks keep a read from adding
// entries to the maps.
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DEVINSTALL_PARAMS_W *params) {
    if (set == nullptr || data == nullptr || params == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    params->Flags = set->installFlags.count(data->DevInst) ? set->installFlags[data->DevInst] : 0;
    params->FlagsEx = set->installFlagsEx.count(data->DevInst) ? set->installFlagsEx[data->DevInst] : 0;
    params->FileQueue = set->queues.count(data->DevInst) ? set->queues[data->DevInst] : nullptr;
    return TRUE;
}

// Overwrites all three settings together. To change one flag, a caller first reads the record with
// SetupDiGetDeviceInstallParamsW, or the others are lost.
BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA *data, const SP_DEVINSTALL_PARAMS_W *params) {
    if (set == nullptr || data == nullptr || params == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    set->installFlags[data->DevInst] = params->Flags;
    set->installFlagsEx[data->DevInst] = params->FlagsEx;
    set->queues[data->DevInst] = static_cast<FileQueue *>(params->FileQueue);
    return TRUE;
}

namespace {
// The installed driver, provided the caller has built the list for it; null otherwise. The mutex
// must be held while the result is in use.
const State::Device *installedDriverOf(State &s, HDEVINFO set, SP_DEVINFO_DATA *data) {
    const State::Device *d = findDevice(s, data->DevInst);
    if (d == nullptr || !d->hasDriver || !set->driverList[data->DevInst]) {
        return nullptr;
    }
    return d;
}
} // namespace

// DI_FLAGSEX_INSTALLEDDRIVER has to be stored through SetupDiSetDeviceInstallParamsW beforehand.
// Without it the call still succeeds, but the list is empty and the enumeration ends at once.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD type) {
    if (set == nullptr || data == nullptr || type != SPDIT_CLASSDRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the installed driver is listed here, and only when asked for it.
    set->driverList[data->DevInst] = (set->installFlagsEx[data->DevInst] & DI_FLAGSEX_INSTALLEDDRIVER) != 0;
    return TRUE;
}

// At most one entry exists, so index 1 already answers ERROR_NO_MORE_ITEMS, as does a device with
// no driver or no built list.
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD type, DWORD index, SP_DRVINFO_DATA_W *info) {
    if (set == nullptr || data == nullptr || info == nullptr || type != SPDIT_CLASSDRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const State::Device *d = installedDriverOf(s, set, data);
    if (d == nullptr || index != 0) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    info->DriverType = SPDIT_CLASSDRIVER;
    copyText(info->Description, 256, d->driver.description);
    copyText(info->MfgName, 256, d->driver.manufacturer);
    copyText(info->ProviderName, 256, d->driver.provider);
    // The 64-bit time is split into halves, which FileTimeToSystemTime joins again.
    info->DriverDate.dwLowDateTime = static_cast<DWORD>(d->driver.date);
    info->DriverDate.dwHighDateTime = static_cast<DWORD>(d->driver.date >> 32);
    info->DriverVersion = d->driver.version;
    return TRUE;
}

// Even a filled record comes back with FALSE. Callers tell the cases apart by the last error:
// ERROR_INSUFFICIENT_BUFFER means the section, INF path and description are in place, while
// ERROR_NO_MORE_ITEMS means there is no driver and nothing was written.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DRVINFO_DATA_W *info,
                                 SP_DRVINFO_DETAIL_DATA_W *detail, DWORD size, DWORD *required) {
    if (set == nullptr || data == nullptr || info == nullptr || detail == nullptr ||
        size < sizeof(SP_DRVINFO_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const State::Device *d = installedDriverOf(s, set, data);
    if (d == nullptr) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    copyText(detail->SectionName, 256, d->driver.section);
    // The record stores the bare INF name; callers get it as a full path in the system's INF
    // folder.
    copyText(detail->InfFileName, 260, u"C:\\Windows\\INF\\" + d->driver.inf);
    copyText(detail->DrvDescription, 256, d->driver.description);
    detail->HardwareID[0] = 0;
    // The hardware ids do not fit the fixed record: the call says so, as Windows does.
    if (required) {
        *required = static_cast<DWORD>(sizeof(SP_DRVINFO_DETAIL_DATA_W) + 64);
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
}

// The driver passed in is not compared with anything, since the list holds one at most. What
// counts is that a list was built, which the file listing in SetupDiCallClassInstaller relies on.
BOOL SetupDiSetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA *data, SP_DRVINFO_DATA_W *info) {
    if (set == nullptr || data == nullptr || info == nullptr || !set->driverList[data->DevInst]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    set->selected[data->DevInst] = true;
    return TRUE;
}

// Drops the selection with the list, so listing files again needs both steps anew. The install
// flags and the queue stay.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA *data, DWORD) {
    if (set == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    set->driverList.erase(data->DevInst);
    set->selected.erase(data->DevInst);
    return TRUE;
}

void *SetupOpenFileQueue() {
    return new FileQueue;
}

// The set a queue was attached to still holds its address, so the files must not be listed through
// that set afterwards. Null is allowed.
BOOL SetupCloseFileQueue(void *queue) {
    delete static_cast<FileQueue *>(queue);
    return TRUE;
}

// Hands each path to the callback until one call returns non-zero. TRUE means the scan ran, not
// that it reached the end: *result is 0 after a full walk and the callback's own value after a
// stop. No lock is held, so the callback may call back into the system.
BOOL SetupScanFileQueueW(void *queue, DWORD flags, void *, PSP_FILE_CALLBACK_W callback, void *context, DWORD *result) {
    auto *q = static_cast<FileQueue *>(queue);
    if (q == nullptr || callback == nullptr || !(flags & SPQ_SCAN_USE_CALLBACK)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (result) {
        *result = 0;
    }
    for (const auto &file : q->files) {
        // The path travels as an integer and points into the queue, so a callback that wants to
        // keep it has to copy the text.
        DWORD r = callback(context, SPFILENOTIFY_QUEUESCAN, reinterpret_cast<std::uintptr_t>(file.c_str()), 0);
        if (r != 0) {
            if (result) {
                *result = r;
            }
            break;
        }
    }
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *out) {
    if (fileTime == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint64_t value = (std::uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
    std::uint64_t secs = value / 10'000'000ull;
    // Times before 1970 are refused, as the unsigned subtraction below would wrap. Exactly
    // 11644473600 seconds passes and gives 0 milliseconds since 1970.
    if (secs < 11644473600ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without gmtime_r, whose time-zone lock a forked child may find held for ever.
    *out = calendarTime(static_cast<std::int64_t>(value / 10'000 - 11644473600000ull));
    return TRUE;
}

// Writes month/day/year without padding, ignoring locale and format. Month 3, day 7 of 1999 is
// "3/7/1999", and the result is 9 because the terminator is counted. A null buffer is answered as
// too small and returns 0, not the size.
int GetDateFormatW(DWORD, DWORD, const SYSTEMTIME *date, const char16_t *, char16_t *buffer, int size) {
    if (date == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text =
        wide(std::to_string(date->wMonth) + "/" + std::to_string(date->wDay) + "/" + std::to_string(date->wYear));
    int needed = static_cast<int>(text.size() + 1);
    if (buffer == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), static_cast<std::size_t>(needed) * 2);
    return needed;
}

namespace {
// Strips blanks and double quotes from both ends, so a quoted INF value compares like a bare one.
// Text of nothing but these becomes empty.
std::string trim(std::string text) {
    auto notBlank = [](unsigned char c) { return !std::isspace(c) && c != '"'; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
    text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
    return text;
}
} // namespace

// Reads the setup class an INF declares. Both the class name and a readable class GUID are needed,
// else ERROR_INVALID_CLASS. Sizes count characters with the terminator, so "Media" needs 6.
BOOL SetupDiGetINFClassW(const char16_t *infPath, GUID *classGuid, char16_t *className, DWORD size, DWORD *required) {
    if (infPath == nullptr || classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::filesystem::path file;
    {
        // The mutex is needed to map the path, because a reload may replace the root. The block
        // ends before the file is read, so slow reading holds nobody up.
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!detail::hostPath(s, infPath, file)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    std::ifstream in(file);
    if (!in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A minimal reader: [Version] Class= and ClassGuid=.
    std::string line, section, cls, guid;
    while (std::getline(in, line)) {
        // A comment runs from the first semicolon to the end of the line, inside quotes too.
        auto semicolon = line.find(';');
        if (semicolon != std::string::npos) {
            line.erase(semicolon);
        }
        line = trim(line);
        if (!line.empty() && line[0] == '[') {
            // Kept in lower case with its brackets, which is the form the test for "[version]"
            // expects.
            section = lower(line);
            continue;
        }
        auto eq = line.find('=');
        if (section != "[version]" || eq == std::string::npos) {
            continue;
        }
        std::string key = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        if (key == "class") {
            cls = value;
        } else if (key == "classguid") {
            guid = value;
        }
    }
    if (cls.empty() || guid.empty()) {
        SetLastError(ERROR_INVALID_CLASS);
        return FALSE;
    }
    try {
        *classGuid = detail::parseGuid(guid);
    } catch (const std::exception &) {
        SetLastError(ERROR_INVALID_CLASS);
        return FALSE;
    }
    std::u16string name = wide(cls);
    // Given before the buffer check, so a call without a buffer learns the length. The class GUID
    // has been stored by then as well.
    if (required) {
        *required = static_cast<DWORD>(name.size() + 1);
    }
    if (className == nullptr || name.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(className, name.c_str(), (name.size() + 1) * 2);
    return TRUE;
}

// Removes a package by its published name, in any letter case. The attempt is logged first, so
// tests see it even when the name is unknown and the call fails.
BOOL SetupUninstallOEMInfW(const char16_t *infName, DWORD, void *) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string name = narrow(infName ? infName : u"");
    record(s, "SetupUninstallOEMInfW " + name);
    auto it = std::find_if(s.driverStore.begin(), s.driverStore.end(),
                           [&](const std::string &n) { return lower(n) == lower(name); });
    if (it == s.driverStore.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    s.driverStore.erase(it);
    return TRUE;
}

// Finds the root of the tree alone, asked for by a null id. Its number 1 is what
// CM_Reenumerate_DevNode accepts for a rescan.
DWORD CM_Locate_DevNodeW(DWORD *devInst, const char16_t *deviceId, DWORD) {
    if (devInst == nullptr || deviceId != nullptr) {
        return 31; // CR_INVALID_POINTER / not the root
    }
    *devInst = 1;
    return CR_SUCCESS;
}

// Changes nothing in the tree; the log entry, made for any device number, lets a test see that a
// rescan was asked for.
DWORD CM_Reenumerate_DevNode(DWORD devInst, DWORD) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "rescan");
    return devInst == 1 ? CR_SUCCESS : CR_NO_SUCH_DEVINST;
}

// Reports through its return code and leaves the last error alone. It reads the tree as last
// mirrored without asking the hardware again, and either output may be null.
DWORD CM_Get_DevNode_Status(DWORD *status, DWORD *problem, DWORD devInst, DWORD) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const State::Device *d = findDevice(s, devInst);
    if (d == nullptr) {
        return CR_NO_SUCH_DEVINST;
    }
    if (status) {
        *status = d->status;
    }
    if (problem) {
        *problem = d->problem;
    }
    return CR_SUCCESS;
}

namespace {

// Its address serves as the module handle of newdev.dll; the value is not used.
int g_newdev;

// Installs the driver on all devices with the hardware id; reached through LoadLibraryW and
// newdevProc(). Checks come first, so a refusal changes nothing but the log. Then follow the
// hardware, the driver store, the .sys file, the service, the devices and their endpoints, and
// settle() at the end applies what is already due.
BOOL simUpdateDriver(void *, const char16_t *hardwareId, const char16_t *infPath, DWORD, BOOL *reboot) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (hardwareId == nullptr || infPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    record(s, "update " + narrow(hardwareId));
    // The configured failure comes before all file and device checks, so a test gets its error
    // without providing an INF.
    if (s.driverUpdate.error != 0) {
        SetLastError(s.driverUpdate.error);
        return FALSE;
    }
    // A system without Windows files (the sound server) loads its virtual
    // device without a package; the simulated one installs from the INF.
    const bool files = systemFiles();
    // With no files in play this name stands in for the INF, which makes the service "halcyd" and
    // the driver file "halcyd.sys".
    std::filesystem::path inf = "halcyd.inf";
    if (files && !detail::hostPath(s, infPath, inf)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::error_code ec;
    if (files && !std::filesystem::is_regular_file(inf, ec)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A function because it has to run twice: the pointers lead into s.devices and go stale if the
    // list changes while the lock is released.
    auto findTargets = [&] {
        std::vector<State::Device *> found;
        for (auto &d : s.devices) {
            if (hasHardwareId(d, hardwareId)) {
                found.push_back(&d);
            }
        }
        return found;
    };
    std::vector<State::Device *> targets = findTargets();
    if (targets.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    AudioHardware *hw = detail::hardware();
    detail::HardwareView view;
    if (hw) {
        // Without the system's lock: loading the device takes round trips of
        // the hardware's, which no other caller (nor a forked child) waits for.
        lock.unlock();
        const DWORD error = hw->installVirtualDevice();
        if (error == 0) {
            // Read after the install so that the view already shows the new device, and still
            // without the lock. It is mirrored by settle() at the end.
            view = detail::readHardware();
        }
        lock.lock();
        if (error != 0) {
            SetLastError(error);
            return FALSE;
        }
        targets = findTargets(); // the device tree may have been mirrored meanwhile
    } else {
        view = detail::readHardware(); // the simulated hardware: no round trip
    }
    // Each successful update publishes under a fresh number; the first after a reload is oem5.inf.
    std::string oem = "oem" + std::to_string(s.nextOem++) + ".inf";
    s.driverStore.push_back(oem);
    // The driver file beside the INF goes to the system's driver folder.
    std::filesystem::path sys = inf.parent_path() / (inf.stem().string() + ".sys");
    if (files) {
        std::ifstream in(sys, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string reason;
        // When no .sys file can be opened beside the INF the copy is skipped and the update
        // carries on.
        if (in.good() || in.eof()) {
            detail::writeSystemFile(s, u"C:\\Windows\\System32\\drivers\\" + wide(sys.filename().string()),
                                    bytes.data(), bytes.size(), &reason);
        }
    }
    std::string serviceName = inf.stem().string();
    // The service is named after the INF and created on first use: "Halcyd.inf" gives the key
    // "halcyd" and a path ending in "Halcyd.sys". An existing service is reused, and a pending
    // deletion is cancelled.
    State::Service &svc = s.services[lower(serviceName)];
    svc.binaryPath = u"\\SystemRoot\\System32\\drivers\\" + wide(sys.filename().string());
    svc.markedForDelete = false;
    std::uint64_t now = detail::nowTicks(s);
    if (s.driverUpdate.serviceStartAfterMs == 0) {
        svc.state = SERVICE_RUNNING;
    } else {
        svc.state = SERVICE_START_PENDING;
        // A negative delay stores 0, which settle() takes as never. A delay of 300 at tick 1000
        // makes the service run at 1300.
        svc.runningAt = s.driverUpdate.serviceStartAfterMs < 0
                            ? 0
                            : now + static_cast<std::uint64_t>(s.driverUpdate.serviceStartAfterMs);
    }
    for (State::Device *d : targets) {
        d->service = wide(serviceName);
        d->driverInfPath = wide(oem);
        d->name = s.driverUpdate.deviceName;
        // The same word applySystemConfig() uses for a started device. It replaces the no-driver
        // problem the device was created with.
        d->status = 0x0180200A; // started
        d->problem = 0;
        d->hasDriver = true;
        d->driver = State::Device::Driver{u"Halcyd Virtual Audio Device",
                                          u"Halcyd",
                                          u"Halcyd",
                                          wide(oem),
                                          u"Halcyd.NT",
                                          fileTimeOf("2024-01-15"),
                                          versionOf("1.0.0.1"),
                                          {u"C:\\Windows\\System32\\drivers\\" + wide(sys.filename().string())}};
        // Updating a device that has endpoints already must not add a second pair.
        bool hasEndpoints = std::any_of(s.endpoints.begin(), s.endpoints.end(),
                                        [&](const State::Endpoint &e) { return e.owner == d->instanceId; });
        // Real hardware brings its own endpoints.
        if (hw || hasEndpoints || s.driverUpdate.endpointDelayMs < 0) {
            continue;
        }
        int n = static_cast<int>(d->devInst);
        // One endpoint per direction, 0 for speakers and 1 for the microphone. The device number
        // in the id keeps devices apart: number 100 gives "halcyd-spk-100" and "halcyd-mic-100".
        for (int flow = 0; flow < 2; ++flow) {
            State::Endpoint e;
            e.flow = flow;
            e.owner = d->instanceId;
            e.id = (flow == 1 ? u"{0.0.1.00000000}.{halcyd-mic-" : u"{0.0.0.00000000}.{halcyd-spk-") +
                   endpointSuffix(n) + u"}";
            std::u16string kind = flow == 1 ? u"Microphone" : u"Speakers";
            e.props["friendlyName"] = kind + u" (" + d->name + u")";
            e.props["matchingDeviceId"] = hardwareId;
            e.props["filterPath"] = u"\\\\?\\root#media#" + endpointSuffix(n) +
                                    u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave" +
                                    (flow == 1 ? u"microphone" : u"speaker");
            e.props["deviceKey"] = e.id;
            e.props["driverInfPath"] = wide(oem);
            e.props["serviceName"] = wide(serviceName);
            e.appearAt = now + static_cast<std::uint64_t>(s.driverUpdate.endpointDelayMs);
            // Zero would tell settle() that the endpoint is already present and the switch of
            // defaults would be missed. At tick 0 without a delay the endpoint therefore appears
            // at tick 1.
            if (e.appearAt == 0) {
                e.appearAt = 1;
            }
            e.switchOnAppear = s.driverUpdate.switchDefaults;
            s.endpoints.push_back(e);
        }
    }
    // Without this, endpoints and hardware state that are due now would not show until some later
    // call settles the system.
    detail::settle(s, view);
    if (reboot) {
        *reboot = s.driverUpdate.reboot ? TRUE : FALSE;
    }
    return TRUE;
}

} // namespace

// Knows newdev.dll by its bare name, in any letter case; other names fail with error 126, module
// not found.
void *LoadLibraryW(const char16_t *name) {
    if (name && lower16(name) == u"newdev.dll") {
        return &g_newdev;
    }
    SetLastError(126);
    return nullptr;
}

// Nothing is counted or unloaded, so the handle and the function taken from it keep working.
BOOL FreeLibrary(void *module) {
    return module == &g_newdev ? TRUE : FALSE;
}

namespace detail {
// The function name must match exactly, letter case included. Other modules and names give null,
// and the last error is left for the caller to set.
void *newdevProc(void *module, const char *name) {
    if (module == &g_newdev && name && std::strcmp(name, "UpdateDriverForPlugAndPlayDevicesW") == 0) {
        return reinterpret_cast<void *>(&simUpdateDriver);
    }
    return nullptr;
}
} // namespace detail

// ---- files

DWORD GetFileAttributesW(const char16_t *path) {
    // Separates three outcomes: the private folder was refused or the file cannot be examined
    // (access denied), it is absent (not found), or it exists. Links are followed, so a link to a
    // folder reports a folder.
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::filesystem::path file;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!detail::hostPath(s, path, file)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_FILE_ATTRIBUTES;
        }
    }
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    // An absent file may set the error code too. Excluding that case keeps it from being reported
    // as access denied.
    if (ec && st.type() != std::filesystem::file_type::not_found) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!std::filesystem::exists(st)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return std::filesystem::is_directory(st) ? FILE_ATTRIBUTE_DIRECTORY : 0x20;
}

DWORD GetFullPathNameW(const char16_t *path, DWORD size, char16_t *buffer, char16_t **filePart) {
    // Only POSIX paths are tidied, by text alone: "/a/./b/../c" becomes "/a/c". Windows paths come
    // back as given. Success returns the length without the terminator, 4 for "/a/c"; a buffer
    // that is missing or too small returns the size with it, 5.
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full = path;
    if (full[0] == u'/') {
        full = wide(std::filesystem::path(narrow(full)).lexically_normal().string());
    }
    if (full.size() + 1 > size || buffer == nullptr) {
        return static_cast<DWORD>(full.size() + 1);
    }
    std::memcpy(buffer, full.c_str(), (full.size() + 1) * 2);
    if (filePart) {
        // Points into the caller's buffer, just past the last separator of either kind, or to its
        // start when there is none.
        auto slash = full.find_last_of(u"/\\");
        *filePart = buffer + (slash == std::u16string::npos ? 0 : slash + 1);
    }
    return static_cast<DWORD>(full.size());
}

// Expands %SystemRoot% and %windir% in any letter case. The return value counts the terminator and
// is the same whether or not the text was written, so callers compare it with their size:
// "%windir%\x" needs 13.
DWORD ExpandEnvironmentStringsW(const char16_t *source, char16_t *buffer, DWORD size) {
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string in = source, out;
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] == u'%') {
            auto end = in.find(u'%', i + 1);
            if (end != std::u16string::npos) {
                std::u16string name = lower16(in.substr(i + 1, end - i - 1));
                if (name == u"systemroot" || name == u"windir") {
                    out += u"C:\\Windows";
                    i = end + 1;
                    continue;
                }
            }
        }
        // An unknown name stays as it is. Just its first percent sign is copied before the search
        // resumes, so the closing one may open the next name: "%a%windir%" gives "%aC:\Windows".
        out += in[i++];
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (buffer != nullptr && size >= needed) {
        std::memcpy(buffer, out.c_str(), needed * 2);
    }
    return needed;
}

// ---- service control manager

SC_HANDLE OpenSCManagerW(const char16_t *, const char16_t *, DWORD) {
    // The machine, database and access arguments have no effect. The handle is good for
    // OpenServiceW; the calls on a single service reject it.
    auto *h = new ScHandle;
    h->manager = true;
    return h;
}

// Needs a handle from OpenSCManagerW, not one of a service. The name is found in any letter case,
// and the caller closes the handle with CloseServiceHandle.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t *name, DWORD) {
    if (manager == nullptr || !manager->manager || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string key = lower(narrow(name));
    if (!s.services.count(key)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto *h = new ScHandle;
    h->name = key;
    return h;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    delete handle;
    return TRUE;
}

// Supports the stop request alone and checks it before the service, so another control gives
// ERROR_INVALID_SERVICE_CONTROL even for a stopped one.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS_PROCESS *status) {
    if (service == nullptr || service->manager) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(service->name);
    if (control != SERVICE_CONTROL_STOP) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    if (it == s.services.end() || it->second.state == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    record(s, "stop " + service->name);
    if (it->second.onStop == "stops") {
        it->second.state = SERVICE_STOPPED;
        // Completes a DeleteService that came while the service was still running.
        if (it->second.markedForDelete) {
            s.services.erase(it);
        }
    } else {
        // A service set to ignore stops stays here, as settle() moves only starting services on.
        // Callers that wait for it need a limit of their own.
        it->second.state = SERVICE_STOP_PENDING;
    }
    // The record is just cleared; the state after the request is to be had from
    // QueryServiceStatusEx.
    if (status) {
        *status = SERVICE_STATUS_PROCESS{};
    }
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS *status) {
    if (service == nullptr || service->manager || status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    // Settling first lets a caller that polls see a pending service turn to running once its tick
    // has come.
    detail::SettledLock lock(s);
    auto it = s.services.find(service->name);
    *status = SERVICE_STATUS_PROCESS{};
    status->dwServiceType = 1; // kernel driver
    // A service deleted while the handle was open reads as stopped instead of failing the query.
    status->dwCurrentState = it == s.services.end() ? SERVICE_STOPPED : it->second.state;
    return TRUE;
}

// A stopped service goes at once; any other is marked and goes when ControlService stops it. A
// second request gives ERROR_SERVICE_MARKED_FOR_DELETE, and so does one for a service that is
// already gone.
BOOL DeleteService(SC_HANDLE service) {
    if (service == nullptr || service->manager) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(service->name);
    if (it == s.services.end() || it->second.markedForDelete) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    record(s, "DeleteService " + service->name);
    if (it->second.state == SERVICE_STOPPED) {
        s.services.erase(it);
    } else {
        it->second.markedForDelete = true;
    }
    return TRUE;
}

// Fills one block: the record, then the strings its pointers refer to. They hold only as long as
// the caller's buffer. A first call without a buffer fails but reports the size.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW *config, DWORD size, DWORD *needed) {
    if (service == nullptr || service->manager || needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(service->name);
    if (it == s.services.end()) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    std::u16string path = it->second.binaryPath;
    std::u16string display = wide(service->name);
    // The last 2 units are the empty dependency list. A path of 3 characters and a name of 6 need
    // (3+1+6+1+2)*2 = 26 bytes beyond the record.
    DWORD bytes = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + (path.size() + 1 + display.size() + 1 + 2) * 2);
    *needed = bytes;
    if (config == nullptr || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Clearing the whole buffer also supplies the zeros that make up the dependency list at the
    // end.
    std::memset(config, 0, size);
    auto *text = reinterpret_cast<char16_t *>(config + 1);
    config->dwServiceType = 1;
    config->dwStartType = 3;
    config->dwErrorControl = 1;
    std::memcpy(text, path.c_str(), (path.size() + 1) * 2);
    // A service without a path gets a null pointer, though its terminator still takes up a place
    // in the block.
    config->lpBinaryPathName = path.empty() ? nullptr : text;
    text += path.size() + 1;
    std::memcpy(text, display.c_str(), (display.size() + 1) * 2);
    config->lpDisplayName = text;
    text += display.size() + 1;
    config->lpDependencies = text; // empty multi-string
    return TRUE;
}

// Sizes are in bytes. An empty description, or a service that no longer exists, succeeds with an
// empty string, which needs 2.
BOOL QueryServiceDescriptionW(SC_HANDLE service, char16_t *buffer, DWORD size, DWORD *needed) {
    if (service == nullptr || service->manager || needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(service->name);
    std::u16string text = it == s.services.end() ? u"" : it->second.description;
    *needed = static_cast<DWORD>((text.size() + 1) * 2);
    if (buffer == nullptr || size < *needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), *needed);
    return TRUE;
}

// ---- registry

LSTATUS RegOpenKeyExW(HKEY root, const char16_t *subKey, DWORD, DWORD, HKEY *out) {
    // Opens one kind of key: the Parameters key of a service under HKEY_LOCAL_MACHINE, in any
    // letter case. "SYSTEM\CurrentControlSet\Services\halcyd\Parameters" leads to the service
    // "halcyd". Errors are returned, not stored as the last error.
    if (root != HKEY_LOCAL_MACHINE || subKey == nullptr || out == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    std::string path = lower(narrow(subKey));
    const std::string prefix = "system\\currentcontrolset\\services\\", suffix = "\\parameters";
    // The length test keeps the prefix and suffix from sharing a backslash and makes sure that a
    // service name remains between them.
    if (path.rfind(prefix, 0) != 0 || path.size() <= prefix.size() + suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(name);
    if (it == s.services.end() || !it->second.parameters.count("\x01key")) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    *out = new RegKey{name};
    return 0;
}

// Sizes are in bytes. Null data asks for the type and size and succeeds. A buffer that is too
// small returns 234 with the size needed, and nothing is copied.
LSTATUS RegQueryValueExW(HKEY key, const char16_t *name, DWORD *, DWORD *type, BYTE *data, DWORD *size) {
    if (key == nullptr || name == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto svc = s.services.find(key->service);
    if (svc == s.services.end()) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    auto it = svc->second.parameters.find(lower(narrow(name)));
    // The marker for the key itself must not be readable as a value.
    if (it == svc->second.parameters.end() || lower(narrow(name)) == "\x01key") {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    if (type) {
        *type = it->second.type;
    }
    DWORD bytes = static_cast<DWORD>(it->second.bytes.size());
    if (data != nullptr) {
        if (size == nullptr || *size < bytes) {
            if (size) {
                *size = bytes;
            }
            return 234; // ERROR_MORE_DATA
        }
        std::memcpy(data, it->second.bytes.data(), bytes);
    }
    if (size) {
        *size = bytes;
    }
    return 0;
}

LSTATUS RegCloseKey(HKEY key) {
    delete key;
    return 0;
}

// ---- security

BOOL AllocateAndInitializeSid(const BYTE authority[6], BYTE count, DWORD sub0, DWORD sub1, SID **sid) {
    // Handles SIDs of exactly two sub-authorities. The authority must be given but has no effect,
    // and the caller releases the result with FreeSid.
    if (authority == nullptr || sid == nullptr || count != 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sid = new SID{{sub0, sub1}};
    return TRUE;
}

// Only the built-in administrators group (32, 544) can be a member, and then just when the
// configuration says "admin"; any other SID is a plain no. The token argument is ignored.
BOOL CheckTokenMembership(void *, SID *sid, BOOL *isMember) {
    if (sid == nullptr || isMember == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    *isMember = (s.admin && sid->sub[0] == 32 && sid->sub[1] == 544) ? TRUE : FALSE;
    return TRUE;
}

void FreeSid(SID *sid) {
    delete sid;
}

// ---- messages

DWORD FormatMessageW(DWORD flags, const void *, DWORD code, DWORD, char16_t **buffer, DWORD, void *) {
    // Looks in the configured messages first, so a configuration can replace a built-in text. Only
    // system messages in an allocated buffer are supported. The length returned leaves out the
    // terminator.
    if (!(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.messages.find(code);
        if (it != s.messages.end()) {
            text = it->second;
        } else {
            static const std::map<DWORD, std::u16string> builtIn{
                {2, u"The system cannot find the file specified.\r\n"},
                {5, u"Access is denied.\r\n"},
                {87, u"The parameter is incorrect.\r\n"},
                {1060, u"The specified service does not exist as an installed service.\r\n"},
                {0xE000020B, u"The device instance does not exist in the hardware tree.\r\n"}};
            auto b = builtIn.find(code);
            if (b != builtIn.end()) {
                text = b->second;
            }
        }
    }
    // A message configured as empty text counts as unknown too. The caller's pointer is cleared,
    // so there is nothing to free.
    if (text.empty()) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        *buffer = nullptr;
        return 0;
    }
    // Allocated as an array of char16_t, which LocalFree depends on when it deletes the memory.
    auto *out = new char16_t[text.size() + 1];
    std::memcpy(out, text.c_str(), (text.size() + 1) * 2);
    *buffer = out;
    return static_cast<DWORD>(text.size());
}

// For buffers from FormatMessageW alone, since it deletes them with the type they were allocated
// with. Null is allowed.
void LocalFree(void *memory) {
    delete[] static_cast<char16_t *>(memory);
}

// ---- test view

std::vector<DeviceView> devices() {
    // Copies registered devices as last mirrored, without settling; those pending in a set are not
    // shown. A device without hardware ids gets an empty one.
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<DeviceView> out;
    for (const auto &d : s.devices) {
        out.push_back({d.instanceId, d.classGuid, d.hardwareIds.empty() ? u"" : d.hardwareIds[0], true});
    }
    return out;
}

// A service marked for deletion still exists until it stops, so it counts here.
bool serviceExists(const std::string &name) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.services.count(lower(name)) != 0;
}

std::vector<std::string> driverStore() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.driverStore;
}

// A copy in the order the calls were recorded, so later calls do not alter a log a test is looking
// at.
std::vector<std::string> callLog() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

// Lets a test drop the entries of its preparation and then see just the calls of the step it
// checks.
void clearCallLog() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

} // namespace halcyd::sim
