#pragma once

// The device tree as the Windows configuration manager shows it, for the few
// callers that count physical input devices. Node ids keep the Windows shape
// ("USB\VID_046D&PID_C52B\1-2", "&MI_01" for an interface of a composite USB
// device, "USB\ROOT_HUB30\USB1" for a root hub, a "ROOT\..." parent for
// software-created devices), so rules written for that shape apply unchanged.
//
//   uint32_t err = 0;
//   auto set = platform::getClassDevices(platform::kMouseClassGuid, err);
//   for (size_t i = 0; set && i < set->size(); ++i) {
//       const platform::DeviceNode &dev = set->device(i);
//       const platform::DeviceNode *parent = set->parentOf(dev);
//   }
//
// A set is a snapshot taken when it was opened: it may be read from any thread,
// and sets opened on several threads at once never share mutable state.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

inline constexpr const char *kMouseClassGuid = "{4D36E96F-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char *kKeyboardClassGuid = "{4D36E96B-E325-11CE-BFC1-08002BE10318}";

struct DeviceNode {
    std::string instanceId;
    std::vector<std::string> hardwareIds; // most specific first; may be empty
    std::string parentId;                 // empty at the top of the tree
};

// Every node by instance id, and the present members of each setup class.
struct DeviceTree {
    std::unordered_map<std::string, DeviceNode> nodes;
    std::map<std::string, std::vector<std::string>> classes; // class guid -> instance ids
};

// What SetupDiGetClassDevs hands back: the present devices of one class.
class DeviceInfoSet {
public:
    DeviceInfoSet(std::shared_ptr<const DeviceTree> tree, std::vector<std::string> members);

    size_t size() const { return members_.size(); }
    // The node at `index` (< size()).
    const DeviceNode &device(size_t index) const;
    // CM_Get_Parent: nullptr at the top of the tree or when the parent is unknown.
    const DeviceNode *parentOf(const DeviceNode &node) const;

private:
    std::shared_ptr<const DeviceTree> tree_;
    std::vector<const DeviceNode *> members_;
};

// What answers the device queries; tests install a fake in its place.
class DeviceTreeSource {
public:
    virtual ~DeviceTreeSource() = default;
    // The tree, or nullptr with a Win32 error code when it cannot be read.
    virtual std::shared_ptr<const DeviceTree> deviceTree(const std::string &classGuid, uint32_t &error) = 0;
};

// nullptr restores the host's own source (the tree read from /sys).
void setDeviceTreeSource(DeviceTreeSource *source);

// SetupDiGetClassDevs(DIGCF_PRESENT): nullopt with `error` set when the class
// cannot be listed.
std::optional<DeviceInfoSet> getClassDevices(const std::string &classGuid, uint32_t &error);

// The input devices under a sysfs folder (/sys on the host) in the Windows
// shape: mice are input nodes with relative X and Y and a left button,
// keyboards those with the first row of keys (Esc to D). Nodes under
// devices/virtual (uinput and other software devices) hang under
// "ROOT\SOFTWARE_INPUT\0000". Unreadable or malformed attributes leave a node
// out of a class, never fail the whole tree.
DeviceTree readSysfsDeviceTree(const std::filesystem::path &sysRoot);

} // namespace platform
