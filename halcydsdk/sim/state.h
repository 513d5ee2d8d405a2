#pragma once

// Internal record of the simulated system. Every facility keeps its part here,
// under the one mutex, so a reload replaces the whole system at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim::detail {

struct State {
    std::mutex mutex;
    nlohmann::json config;
    std::filesystem::path root;
    // The root is the user's private folder (no configuration named one):
    // it is checked as such before anything is written there.
    bool privateRoot = true;
    // Why the private root cannot be used (another user's, open to others, a
    // link, or no home known); empty otherwise. Nothing below it is reached
    // then, by name or otherwise.
    std::string rootRefusal;
    std::string configError;

    // host
    bool exeKnown = true;
    std::filesystem::path exePath;
    std::atomic<bool> console{false}; // read without the mutex (see GetConsoleWindow)

    // clock
    // Read without the mutex by the clock functions on any thread.
    std::atomic<bool> virtualClock{false};
    std::atomic<std::int64_t> localBaseMs{0}; // local wall time at tick 0, ms since 1970 (as if UTC)
    std::atomic<std::uint64_t> ticks{0};

    // version query and system folder
    bool ntdllLoaded = true;
    bool rtlGetVersion = true;
    std::int32_t rtlStatus = 0;
    DWORD major = 10, minor = 0, build = 19045;
    std::u16string systemDirectory = u"C:\\Windows\\System32";

    std::atomic<HRESULT> coInitResult{S_OK};

    // device tree
    struct Device {
        DWORD devInst = 0;
        std::string instanceId;
        GUID classGuid{};
        bool hasHardwareIds = true;
        bool idsAsString = false;
        std::vector<std::u16string> hardwareIds;
        std::u16string service;
        std::u16string driverInfPath;
        std::u16string name;
        DWORD status = 0;
        DWORD problem = 0;
        DWORD removeFlags = 0; // install params after a removal
        struct Driver {
            std::u16string description, manufacturer, provider, inf, section;
            std::uint64_t date = 0; // FILETIME value
            std::uint64_t version = 0;
            std::vector<std::u16string> files;
        };
        bool hasDriver = false;
        Driver driver;
    };
    std::vector<Device> devices;
    DWORD nextDevInst = 100;
    int nextInstance = 0;
    int nextOem = 5;
    bool removeNeedsReboot = false;
    bool removeFails = false;
    bool failDeviceList = false;
    std::vector<std::string> driverStore;
    std::vector<std::string> calls;
    // what installing the driver does
    struct DriverUpdate {
        bool reboot = false;
        DWORD error = 0;
        std::int64_t endpointDelayMs = 0; // -1: the endpoints never appear
        bool switchDefaults = true;
        std::int64_t serviceStartAfterMs = 0; // -1: the service never starts
        std::u16string deviceName = u"Halcyd Virtual Audio Device";
    } driverUpdate;

    // services
    struct Service {
        std::u16string binaryPath;
        DWORD state = 4;
        std::string onStop = "stops"; // "stops" or "ignores"
        bool markedForDelete = false;
        std::uint64_t runningAt = 0; // tick at which a start-pending service runs (0: never)
        std::u16string description;
        struct Value {
            DWORD type;
            std::vector<BYTE> bytes;
        };
        std::map<std::string, Value> parameters; // lower-case names
    };
    std::map<std::string, Service> services; // lower-case names
    bool admin = true;
    std::map<DWORD, std::u16string> messages;

    // Core Audio
    struct Endpoint {
        std::u16string id;
        std::int32_t flow = 0;
        DWORD state = 1;
        std::map<std::string, std::u16string> props; // by name: friendlyName, filterPath, ...
        std::string owner;                           // device instance of the virtual device
        std::uint64_t appearAt = 0;
        bool switchOnAppear = false;
        struct Session {
            DWORD pid;
            int state; // 0 inactive, 1 active, 2 expired
            bool systemSounds;
        };
        std::vector<Session> sessions;
    };
    std::vector<Endpoint> endpoints;
    std::u16string defaults[2][3];
    bool audioServiceDown = false;  // the audio hardware cannot be reached: nothing can be listed
    std::uint64_t hardwareRead = 0; // the order of the hardware's view mirrored last (see HardwareView)
    std::map<std::u16string, HRESULT> setDefaultFails;
};

State &state();

// What real audio hardware showed: its virtual device, endpoints and
// sessions, no defaults. Read without the mutex, as a sound server's answer
// takes a round trip: neither the system's other callers nor a forked child
// wait for it. Views are ordered by when their read began; a view older than
// the one mirrored last is not mirrored.
struct HardwareView {
    AudioHardware *hardware = nullptr; // none: the simulated hardware
    bool reachable = false;
    bool inherited = false; // out of this process's reach for good: what was mirrored stays
    HardwareSnapshot snapshot;
    std::uint64_t order = 0;
};
HardwareView readHardware();
// Applies what the clock has made due (endpoints appearing, services
// starting) and mirrors `view`; mutex held.
void settle(State &s, const HardwareView &view);
void mirrorHardware(State &s, const HardwareView &view);
// The hardware's device changed by this process's request: views read before
// are older than the state; mutex held.
void hardwareChanged(State &s);
// The mutex, taken after the hardware was read, with the system settled.
class SettledLock {
public:
    explicit SettledLock(State &s) : view_(readHardware()), lock_(s.mutex) { settle(s, view_); }

private:
    HardwareView view_;
    std::lock_guard<std::mutex> lock_;
};
// With real audio hardware: its defaults as a program starting now gets them
// (AudioHardware::defaults); only where a default is asked for, and without
// the mutex, as the hardware may wait for its first answer.
struct HardwareDefaults {
    bool known = false;
    std::u16string ids[2];
};
HardwareDefaults hardwareDefaults();
// Puts them in place; mutex held, after settle() (a SettledLock).
void mirrorDefaults(State &s, const HardwareDefaults &known);
AudioHardware *hardware();
void applySystemConfig(State &s, const nlohmann::json &cfg);
void applyAudioConfig(State &s, const nlohmann::json &cfg);
void applyDriverConfig(State &s, const nlohmann::json &cfg);
std::uint64_t nowTicks(State &s);
std::string lower(std::string text);
std::u16string lower16(std::u16string text);
GUID parseGuid(const std::string &text);
std::string guidText(const GUID &g);
void *newdevProc(void *module, const char *name);
// A Windows path's place below the root (empty for a POSIX path).
std::filesystem::path relativeHostPath(const std::u16string &path);
// The file here that `path` names (see toHostPath); false, with nothing
// reached, when it lies below a private root that was refused. Mutex held.
bool hostPath(const State &s, const std::u16string &path, std::filesystem::path &out);
// Writes one of the system's files below the root, links not followed; a
// private root must pass its checks first (a refusal is kept in rootRefusal).
// False with the reason. Mutex held.
bool writeSystemFile(State &s, const std::u16string &path, const void *data, std::size_t size, std::string *reason);

// Reads a typed member; throws std::runtime_error naming the key on a wrong type.
template <class T> T get(const nlohmann::json &obj, const char *key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return fallback;
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception &) {
        throw std::runtime_error(std::string("\"") + key + "\" has the wrong type");
    }
}

} // namespace halcyd::sim::detail
