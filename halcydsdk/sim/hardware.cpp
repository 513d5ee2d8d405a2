#include "halcydsdk/sim/hardware.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "halcydsdk/sim/driver.h"
#include "halcydsdk/sim/state.h"

namespace halcyd::sim {

namespace {

std::atomic<AudioHardware *> g_hardware{nullptr};
// Reads of the hardware begun so far: a view's order.
std::atomic<std::uint64_t> g_hardwareReads{0};

// The copies' hardware objects and the one held. Plain storage without a
// destructor: copies are removed from their unload hooks, which may run
// after exit() destroyed this library's static objects.
std::mutex g_copiesMutex;
constexpr std::size_t kMostCopies = 16;
AudioHardware *g_copies[kMostCopies] = {};
AudioHardware *g_holder = nullptr;

constexpr const char16_t *kHardwareIdOfVirtualDevice = u"KVVirtualDevice\\halcyd";
constexpr GUID kVirtualDeviceClass{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool isVirtualDevice(const detail::State::Device &d) {
    return std::any_of(d.hardwareIds.begin(), d.hardwareIds.end(), [](const std::u16string &id) {
        return detail::lower16(id) == detail::lower16(kHardwareIdOfVirtualDevice);
    });
}

// The device node of the loaded virtual device: one that the installer
// registered, or one the server already had when this process came.
detail::State::Device &virtualDeviceNode(detail::State &s) {
    for (auto &d : s.devices) {
        if (isVirtualDevice(d)) {
            return d;
        }
    }
    detail::State::Device d;
    d.devInst = s.nextDevInst++;
    d.instanceId = "ROOT\\MEDIA\\" + std::to_string(s.nextInstance++);
    d.classGuid = kVirtualDeviceClass;
    d.hardwareIds = {kHardwareIdOfVirtualDevice};
    s.devices.push_back(d);
    return s.devices.back();
}

void mirrorVirtualDevice(detail::State &s, bool installed, bool broken) {
    if (!installed && !broken) {
        // A node that the installer registered but whose driver is not on
        // yet stays, as a root device without a working driver would.
        s.devices.erase(
            std::remove_if(s.devices.begin(), s.devices.end(),
                           [](const detail::State::Device &d) { return isVirtualDevice(d) && d.hasDriver; }),
            s.devices.end());
        return;
    }
    detail::State::Device &d = virtualDeviceNode(s);
    d.service = u"halcyd";
    d.name = s.driverUpdate.deviceName;
    // Started; or, with half of it gone, a node whose start failed.
    d.status = installed ? 0x0180200A : 0x01802400;
    d.problem = installed ? 0 : 10; // CM_PROB_FAILED_START
    d.hasDriver = true;
    if (d.driverInfPath.empty()) {
        d.driverInfPath = u"oem-sound-server.inf";
    }
    auto &service = s.services["halcyd"];
    service.state = SERVICE_RUNNING;
    if (service.binaryPath.empty()) {
        service.binaryPath = u"\\SystemRoot\\System32\\drivers\\halcyd.sys";
    }
}

} // namespace

void useAudioHardware(AudioHardware *hardware) {
    g_hardware.store(hardware);
}

void addAudioHardware(AudioHardware *hardware) {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    for (AudioHardware *&slot : g_copies) {
        if (slot == nullptr) {
            slot = hardware;
            break;
        }
    }
    AudioHardware *none = nullptr;
    g_hardware.compare_exchange_strong(none, hardware);
}

void removeAudioHardware(AudioHardware *hardware) {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    AudioHardware *next = nullptr;
    for (AudioHardware *&slot : g_copies) {
        if (slot == hardware) {
            slot = nullptr;
        } else if (slot != nullptr && next == nullptr) {
            next = slot;
        }
    }
    if (g_holder == hardware) {
        g_holder = nullptr;
    }
    AudioHardware *used = hardware;
    g_hardware.compare_exchange_strong(used, next);
}

bool holdAudioHardware(AudioHardware *hardware) {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    if (g_holder != nullptr && g_holder != hardware) {
        return false;
    }
    g_holder = hardware;
    g_hardware.store(hardware);
    return true;
}

void leaveAudioHardware(AudioHardware *hardware) {
    std::lock_guard<std::mutex> lock(g_copiesMutex);
    if (g_holder == hardware) {
        g_holder = nullptr;
    }
}

void holdHardwareForFork() {
    g_copiesMutex.lock();
    // The system's own state, which every call of a child takes (even its
    // exit, for the log's last line): no thread holds it across a round trip
    // of the hardware's, so the fork waits only for a short hold.
    detail::state().mutex.lock();
    holdDriverForFork();
}

void releaseHardwareAfterFork() {
    releaseDriverAfterFork();
    detail::state().mutex.unlock();
    g_copiesMutex.unlock();
}

void replaceHardwareInChild(AudioHardware *parents, AudioHardware *own) {
    for (AudioHardware *&slot : g_copies) {
        slot = slot == parents ? own : slot;
    }
    g_holder = g_holder == parents ? own : g_holder;
    g_hardware.compare_exchange_strong(parents, own);
}

bool realHardware() {
    return g_hardware.load() != nullptr;
}

bool hardwareReachableFromThisProcess() {
    AudioHardware *hw = g_hardware.load();
    return hw == nullptr || hw->reachableFromThisProcess();
}

bool systemFiles() {
    return g_hardware.load() == nullptr;
}

void reachHardwareAtOnce() {
    if (AudioHardware *hw = g_hardware.load()) {
        hw->reachAtOnce();
    }
}

void letGoOfVirtualDevice() {
    if (AudioHardware *hw = g_hardware.load()) {
        hw->letGoOfVirtualDevice();
    }
}

namespace detail {

AudioHardware *hardware() {
    return g_hardware.load();
}

HardwareView readHardware() {
    HardwareView view;
    view.order = g_hardwareReads.fetch_add(1) + 1;
    view.hardware = g_hardware.load();
    if (view.hardware != nullptr && !view.hardware->reachableFromThisProcess() &&
        view.hardware->inheritedStillHolds()) {
        // What the process it came from knew stays while that process lives.
        view.inherited = true;
    } else if (view.hardware != nullptr) {
        // Out of reach for good once that process ended: the read fails, and
        // the hardware logs why.
        view.reachable = view.hardware->snapshot(view.snapshot);
    }
    return view;
}

void hardwareChanged(State &s) {
    s.hardwareRead = g_hardwareReads.fetch_add(1) + 1;
}

void mirrorHardware(State &s, const HardwareView &view) {
    if (view.order <= s.hardwareRead || view.inherited) {
        return; // what a newer read showed stays, as does what the parent knew in a child that cannot ask
    }
    s.hardwareRead = view.order;
    AudioHardware *hw = view.hardware;
    s.audioServiceDown = false;
    if (hw == nullptr) {
        return;
    }
    const HardwareSnapshot &snap = view.snapshot;
    const bool reachable = view.reachable;
    // Without the server there is no device tree and no endpoint to list.
    s.failDeviceList = !reachable;
    s.audioServiceDown = !reachable;
    mirrorVirtualDevice(s, reachable && snap.virtualInstalled, reachable && snap.virtualBroken);
    std::string owner;
    for (const auto &d : s.devices) {
        if (isVirtualDevice(d) && d.hasDriver) {
            owner = d.instanceId;
        }
    }
    s.endpoints.clear();
    for (auto &row : s.defaults) {
        for (auto &id : row) {
            id.clear();
        }
    }
    if (!reachable) {
        return;
    }
    for (const auto &h : snap.endpoints) {
        State::Endpoint e;
        e.id = h.id;
        e.flow = h.flow;
        e.state = 1;
        bool own = h.virtualDevice && !owner.empty();
        std::u16string side = h.flow == 1 ? u"microphone" : u"speaker";
        e.props["friendlyName"] = h.description;
        e.props["matchingDeviceId"] = own ? std::u16string(kHardwareIdOfVirtualDevice) : u"SOUNDSERVER\\" + h.driver;
        e.props["filterPath"] = own ? u"\\\\?\\root#media#halcyd#wave" + side : u"\\\\?\\soundserver#" + h.id;
        e.props["deviceKey"] = h.id;
        e.props["driverInfPath"] = own ? u"halcyd.inf" : u"soundserver.inf";
        e.props["serviceName"] = own ? u"halcyd" : h.driver;
        if (own) {
            e.owner = owner;
        }
        for (const auto &session : h.sessions) {
            e.sessions.push_back({session.pid, session.running ? 1 : 0, false});
        }
        s.endpoints.push_back(std::move(e));
    }
}

HardwareDefaults hardwareDefaults() {
    HardwareDefaults out;
    if (AudioHardware *hw = g_hardware.load()) {
        out.known = hw->defaults(out.ids);
    }
    return out;
}

void mirrorDefaults(State &s, const HardwareDefaults &known) {
    if (g_hardware.load() == nullptr || s.audioServiceDown || !known.known) {
        return; // the server went meanwhile: no default, as mirrorHardware left them
    }
    for (int flow = 0; flow < 2; ++flow) {
        for (auto &id : s.defaults[flow]) {
            id = known.ids[flow];
        }
    }
}

} // namespace detail

} // namespace halcyd::sim
