/*
 * Counts distinct mice and keyboards by walking the platform's device nodes of each class. Nodes
 * with a root-enumerated parent or a known virtual driver are skipped; the others are reduced to a
 * key, which is the USB device that carries them or, failing that, their hardware or instance id.
 * Keys go into sets, so several nodes of one USB device count once, and a USB id found in both
 * scans marks a composite device.
 */
#include "modules/coreapp/control/util/input_device_inspector.h"

#include <array>
#include <exception>
#include <string>
#include <unordered_set>

#include "base/log/log.h"
#include "platform/device_tree.h"

namespace {

// usb_devices holds bare USB ids for comparing the two scans; device_keys holds the same devices
// with a prefix plus the non-USB ones, and its size is the count.
struct DeviceClassScan {
    std::unordered_set<std::string> usb_devices;
    std::unordered_set<std::string> device_keys;
};

// Our own and other remote-control products' virtual input drivers: what they
// inject is no device the user holds.
constexpr std::array<const char *, 4> kVirtualInputKeywords = {"ZQINPUT", "KRINPUT", "TWHID", "TWBHID"};

// A composite device can hide behind a few interface levels; a longer chain is
// not a USB device we recognise.
constexpr int kMaxAncestorSteps = 8;

void LogErrorMessage(const std::string &text) {
    LOG_ERROR(LogModule::Global) << "[input_device_inspector] " << text;
}

// Changes ASCII letters only, whatever the locale. Ids are compared as text after this, so
// keywords and prefixes must be written in capitals to match.
std::string Upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool StartsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string &text, const char *needle) {
    return text.find(needle) != std::string::npos;
}

std::string InstanceId(const platform::DeviceNode &node) {
    return Upper(node.instanceId);
}

std::string ParentInstanceId(const platform::DeviceInfoSet &set, const platform::DeviceNode &node) {
    const platform::DeviceNode *parent = set.parentOf(node);
    return parent ? Upper(parent->instanceId) : std::string();
}

std::string FirstHardwareId(const platform::DeviceNode &node) {
    return node.hardwareIds.empty() ? std::string() : Upper(node.hardwareIds.front());
}

// Starts at the device's parent: the device itself is a HID collection, never
// the USB device that carries it.
std::string UsbAncestor(const platform::DeviceInfoSet &set, const platform::DeviceNode &device) {
    const platform::DeviceNode *current = &device;
    for (int step = 0; step < kMaxAncestorSteps; ++step) {
        const platform::DeviceNode *parent = set.parentOf(*current);
        if (!parent) {
            return {};
        }
        const std::string id = Upper(parent->instanceId);
        if (id.empty() || !StartsWith(id, "USB\\") || Contains(id, "USB\\ROOT_HUB")) {
            return {};
        }
        // "&MI_" marks one interface of a composite device, so the walk goes on: from
        // USB\VID_1234&PID_5678&MI_01\... it climbs to USB\VID_1234&PID_5678\..., which has no
        // such mark and is returned. The mouse and keyboard interfaces of one receiver thus end at
        // the same id.
        if (!Contains(id, "&MI_")) {
            return id;
        }
        current = parent;
    }
    return {};
}

DeviceClassScan ScanDeviceClass(const char *classGuid, const char *label) {
    DeviceClassScan scan;
    uint32_t error = 0;
    const auto set = platform::getClassDevices(classGuid, error);
    // A class that cannot be opened gives an empty scan: its count is 0 while the other class is
    // still counted.
    if (!set) {
        LogErrorMessage(std::string("SetupDiGetClassDevsW(") + label + ") failed err=" + std::to_string(error));
        return scan;
    }
    for (size_t index = 0; index < set->size(); ++index) {
        const platform::DeviceNode &device = set->device(index);
        const std::string instanceId = InstanceId(device);
        const std::string hardwareId = FirstHardwareId(device);
        const std::string parentId = ParentInstanceId(*set, device);

        if (parentId.size() >= 5 && StartsWith(parentId, "ROOT\\")) {
            continue;
        }
        bool isVirtual = false;
        for (const char *keyword : kVirtualInputKeywords) {
            isVirtual = isVirtual || Contains(instanceId, keyword) || Contains(hardwareId, keyword);
        }
        if (isVirtual) {
            continue;
        }

        const std::string usb = UsbAncestor(*set, device);
        if (!usb.empty()) {
            scan.usb_devices.insert(usb);
            scan.device_keys.insert("USB:" + usb);
            continue;
        }
        // A hardware id names a model rather than one unit, so non-USB nodes with the same first
        // hardware id share a key and count once. A node with neither id adds nothing.
        const std::string &id = hardwareId.empty() ? instanceId : hardwareId;
        if (!id.empty()) {
            scan.device_keys.insert("NONUSB:" + id);
        }
    }
    return scan;
}

} // namespace

InputDeviceStats CollectInputDeviceStats() {
    try {
        const DeviceClassScan mice = ScanDeviceClass(platform::kMouseClassGuid, "MOUSE");
        const DeviceClassScan keyboards = ScanDeviceClass(platform::kKeyboardClassGuid, "KEYBOARD");
        InputDeviceStats stats;
        stats.mouse_count = static_cast<int32_t>(mice.device_keys.size());
        stats.keyboard_count = static_cast<int32_t>(keyboards.device_keys.size());
        stats.multi_mouse = stats.mouse_count >= 2;
        stats.multi_keyboard = stats.keyboard_count >= 2;
        // A receiver with one mouse and one keyboard interface gives one key in each scan: both
        // counts are 1, both multi flags stay false, and the shared USB id sets this flag.
        for (const std::string &usb : mice.usb_devices) {
            if (keyboards.usb_devices.count(usb) != 0) {
                stats.have_composite_device = true;
                break;
            }
        }
        return stats;
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "CollectInputDeviceStats exception: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "CollectInputDeviceStats unknown exception";
    }
    // Reached after either catch; counts gathered before the exception are discarded.
    return {};
}
