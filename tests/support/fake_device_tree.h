#pragma once

// A device tree for tests: while one lives, the device queries answer from it.
//   FakeDeviceTree tree;
//   tree.add("USB\\VID_046D&PID_C52B\\1-2", "USB\\ROOT_HUB30\\USB1");
//   tree.add("HID\\VID_046D&PID_C52B\\INPUT3", "USB\\VID_046D&PID_C52B\\1-2", "HID\\VID_046D&PID_C52B",
//            platform::kMouseClassGuid);
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/device_tree.h"

namespace quillon::test {

class FakeDeviceTree : public platform::DeviceTreeSource {
public:
    FakeDeviceTree() { platform::setDeviceTreeSource(this); }
    ~FakeDeviceTree() override { platform::setDeviceTreeSource(nullptr); }
    FakeDeviceTree(const FakeDeviceTree &) = delete;
    FakeDeviceTree &operator=(const FakeDeviceTree &) = delete;

    // A node; a non-empty `classGuid` also makes it a present member of that class.
    void add(const std::string &instanceId, const std::string &parentId, const std::string &hardwareId = {},
             const std::string &classGuid = {}) {
        platform::DeviceNode node{instanceId, {}, parentId};
        if (!hardwareId.empty()) {
            node.hardwareIds.push_back(hardwareId);
        }
        tree.nodes[instanceId] = node;
        if (!classGuid.empty()) {
            tree.classes[classGuid].push_back(instanceId);
        }
    }

    std::shared_ptr<const platform::DeviceTree> deviceTree(const std::string &classGuid, uint32_t &error) override {
        auto failing = failingClasses.find(classGuid);
        if (failing != failingClasses.end()) {
            error = failing->second;
            return nullptr;
        }
        return std::make_shared<const platform::DeviceTree>(tree);
    }

    platform::DeviceTree tree;
    std::map<std::string, uint32_t> failingClasses; // class guid -> Win32 error
};

} // namespace quillon::test
