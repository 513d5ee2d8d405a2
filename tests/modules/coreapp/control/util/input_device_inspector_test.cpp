/*
 * Checks how CollectInputDeviceStats turns a tree of device nodes into counts of physical
 * keyboards and mice. Each table row fills a FakeDeviceTree, and the parameterized test then
 * collects the statistics and compares them with the row. The rows show the order of
 * identification: a shared USB ancestor first, then the hardware id, then the instance id, with
 * software-made devices left out. A keyboard and a mouse that meet at one USB ancestor make a
 * composite device. Two separate tests cover a device class that cannot be listed and an empty
 * tree.
 */
#include "modules/coreapp/control/util/input_device_inspector.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_device_tree.h"
#include "support/log_capture.h"

namespace {

using quillon::test::FakeDeviceTree;

const std::string kMouse = platform::kMouseClassGuid;
const std::string kKeyboard = platform::kKeyboardClassGuid;
// Used as the parent of the USB devices but never added as a node itself, so it marks the upper
// end of their branch.
const std::string kRootHub = "USB\\ROOT_HUB30\\4&1A2B&0&0";

// The two multi flags are not stored here, because the test derives them from the counts.
struct Expected {
    bool composite;
    int32_t keyboards;
    int32_t mice;
};

// The name becomes part of the test's name, so it must be unique and hold only characters that
// gtest accepts there.
struct TreeCase {
    const char *name;
    std::function<void(FakeDeviceTree &)> build;
    Expected expected;
};

// A USB device under the root hub and a chain of `interfaces` "&MI_" nodes
// below it; returns the id of the lowest node.
std::string usbChain(FakeDeviceTree &tree, const std::string &usb, int interfaces) {
    tree.add(usb, kRootHub);
    std::string parent = usb;
    for (int i = 0; i < interfaces; ++i) {
        const std::string id = "USB\\VID_1234&PID_5678&MI_0" + std::to_string(i) + "\\7&X&" + std::to_string(i);
        tree.add(id, parent);
        // Each node becomes the parent of the next, so the nodes stack up instead of lying side by
        // side, and `interfaces` sets how far the USB device is from the lowest node. With 0 the
        // USB device itself is returned.
        parent = id;
    }
    return parent;
}

const TreeCase kTreeCases[] = {
    {"ReceiverWithKeyboardAndMouseInterfacesIsOneCompositeDevice",
     [](FakeDeviceTree &t) {
         // The keyboard climbs through MI_00 and the mouse through MI_01, and both arrive at the
         // node ending in 5&ABC. That one shared ancestor gives one keyboard, one mouse and the
         // composite flag.
         t.add("USB\\VID_046D&PID_C52B\\5&ABC", kRootHub);
         t.add("USB\\VID_046D&PID_C52B&MI_00\\6&1", "USB\\VID_046D&PID_C52B\\5&ABC");
         t.add("USB\\VID_046D&PID_C52B&MI_01\\6&2", "USB\\VID_046D&PID_C52B\\5&ABC");
         t.add("HID\\VID_046D&PID_C52B&MI_00\\7&K", "USB\\VID_046D&PID_C52B&MI_00\\6&1", "HID\\VID_046D&PID_C52B",
               kKeyboard);
         t.add("HID\\VID_046D&PID_C52B&MI_01\\7&M", "USB\\VID_046D&PID_C52B&MI_01\\6&2", "HID\\VID_046D&PID_C52B",
               kMouse);
     },
     {true, 1, 1}},
    {"MouseWithTwoCollectionsCountsOnce",
     [](FakeDeviceTree &t) {
         t.add("USB\\VID_1111&PID_2222\\5&M", kRootHub);
         // The hardware ids differ in COL01 and COL02, so counting by them would give two mice.
         // The common USB parent makes it one.
         t.add("HID\\VID_1111&PID_2222&COL01\\1", "USB\\VID_1111&PID_2222\\5&M", "HID\\VID_1111&PID_2222&COL01",
               kMouse);
         t.add("HID\\VID_1111&PID_2222&COL02\\1", "USB\\VID_1111&PID_2222\\5&M", "HID\\VID_1111&PID_2222&COL02",
               kMouse);
     },
     {false, 0, 1}},
    {"BluetoothAndPs2KeyboardsCountByHardwareOrInstanceId",
     [](FakeDeviceTree &t) {
         // No USB node lies above this keyboard, so its hardware id identifies it. With the two
         // PS/2 keyboards below, that makes three.
         t.add("BTHENUM\\{00001124}_VID&0002046D\\8&1", "BTH\\MS_BTHBRB\\7&1");
         t.add("HID\\{00001124}_VID&0002046D\\9&1", "BTHENUM\\{00001124}_VID&0002046D\\8&1",
               "HID\\{00001124}_VID&0002046D", kKeyboard);
         // Two PS/2 ports without hardware ids: the instance ids tell them apart.
         t.add("ACPI\\PNP0303\\4&1", "ACPI\\PNP0A03\\0", "", kKeyboard);
         t.add("ACPI\\PNP0303\\4&2", "ACPI\\PNP0A03\\0", "", kKeyboard);
     },
     {false, 3, 0}},
    {"TwoIdenticalUsbMiceOnDifferentPortsCountTwice",
     [](FakeDeviceTree &t) {
         t.add("USB\\VID_1111&PID_2222\\5&PORT1", kRootHub);
         t.add("USB\\VID_1111&PID_2222\\5&PORT2", kRootHub);
         // Both mice have the same hardware id, and only the USB nodes above them, PORT1 and
         // PORT2, keep them from merging into one.
         t.add("HID\\VID_1111&PID_2222\\6&1", "USB\\VID_1111&PID_2222\\5&PORT1", "HID\\VID_1111&PID_2222", kMouse);
         t.add("HID\\VID_1111&PID_2222\\6&2", "USB\\VID_1111&PID_2222\\5&PORT2", "HID\\VID_1111&PID_2222", kMouse);
     },
     {false, 0, 2}},
    {"SoftwareEnumeratedParentsAreSkipped",
     [](FakeDeviceTree &t) {
         t.add("ROOT\\SYSTEM\\0001", "");
         t.add("ROOT\\", "");
         t.add("ROOT", "");
         // The three mice have different hardware ids, so one that was wrongly kept would raise
         // the count instead of merging with another.
         t.add("HID\\SOFT\\1", "ROOT\\SYSTEM\\0001", "HID\\SOFT", kMouse);
         t.add("HID\\SOFT\\2", "ROOT\\", "HID\\SOFT2", kMouse);
         // Four characters are no "ROOT\" prefix: this one counts.
         t.add("HID\\SOFT\\3", "ROOT", "HID\\SOFT3", kMouse);
     },
     {false, 0, 1}},
    {"VirtualInputKeywordsInAnyCaseAreSkipped",
     [](FakeDeviceTree &t) {
         t.add("HID\\A\\1", "ACPI\\X", "HID\\zqInput_Mouse", kMouse);
         // Here the keyword is in the instance id and not in the hardware id, so both ids have to
         // be searched.
         t.add("HID\\TWBHID\\1", "ACPI\\X", "HID\\B", kMouse);
         t.add("HID\\C\\1", "ACPI\\X", "HID\\krinput", kKeyboard);
         t.add("HID\\D\\1", "ACPI\\X", "HID\\twhid", kKeyboard);
         t.add("HID\\E\\1", "ACPI\\X", "HID\\REAL", kKeyboard);
     },
     {false, 1, 0}},
    {"RootHubOnTheWayFallsBackToHardwareId",
     [](FakeDeviceTree &t) {
         // A hub's own interface node above the device: the walk reaches the hub.
         t.add("USB\\ROOT_HUB\\4&1", "PCI\\VEN_8086\\3");
         // The walk passes this interface node and finds the hub, which is not taken as the
         // device, so the keyboard is counted by its hardware id.
         t.add("USB\\VID_1111&PID_0001&MI_00\\5&1", "USB\\ROOT_HUB\\4&1");
         t.add("HID\\K\\1", "USB\\VID_1111&PID_0001&MI_00\\5&1", "HID\\VID_1111&PID_0001", kKeyboard);
         // The hub id is in lower case and is the mouse's direct parent, with no interface node
         // between them.
         t.add("usb\\root_hub30\\4&2", "PCI\\VEN_8086\\4");
         t.add("HID\\M\\1", "usb\\root_hub30\\4&2", "HID\\VID_1111&PID_0002", kMouse);
     },
     {false, 1, 1}},
    {"EightInterfaceNodesFindNoAncestor",
     [](FakeDeviceTree &t) {
         // The walk up is limited. The eight interface nodes are the first eight ancestors and the
         // USB device would be the ninth, which is out of reach.
         const std::string lowest = usbChain(t, "USB\\VID_1234&PID_5678\\5&DEEP", 8);
         t.add("HID\\DEEP\\1", lowest, "HID\\DEEP", kMouse);
         t.add("HID\\DEEP\\2", lowest, "HID\\DEEP", kKeyboard);
     },
     // Both fall back to the same hardware id key; no USB device is shared.
     {false, 1, 1}},
    {"SevenInterfaceNodesStillFindTheDevice",
     [](FakeDeviceTree &t) {
         // With one node fewer the USB device is the eighth ancestor, the last one the walk
         // reaches, so mouse and keyboard share it and the result is composite.
         const std::string lowest = usbChain(t, "USB\\VID_1234&PID_5678\\5&DEEP", 7);
         t.add("HID\\DEEP\\1", lowest, "HID\\DEEP", kMouse);
         t.add("HID\\DEEP\\2", lowest, "HID\\DEEP", kKeyboard);
     },
     {true, 1, 1}},
    {"DeviceWithoutAnyIdIsNotCounted",
     [](FakeDeviceTree &t) {
         // With neither a hardware id nor an instance id there is nothing to count this mouse by.
         // The next one lacks a parent and a hardware id, but its instance id is enough.
         t.add("", "ACPI\\X", "", kMouse);
         t.add("HID\\M\\1", "", "", kMouse);
     },
     {false, 0, 1}},
};

class InputDeviceTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(InputDeviceTreeTest, CountsPhysicalDevices) {
    // CollectInputDeviceStats takes no tree as an argument, so the fake has to be alive and filled
    // before the call.
    FakeDeviceTree tree;
    GetParam().build(tree);
    const InputDeviceStats stats = CollectInputDeviceStats();
    const Expected &want = GetParam().expected;
    EXPECT_EQ(stats.have_composite_device, want.composite);
    EXPECT_EQ(stats.keyboard_count, want.keyboards);
    EXPECT_EQ(stats.mouse_count, want.mice);
    // Two devices of a kind are enough to set the multi flag.
    EXPECT_EQ(stats.multi_keyboard, want.keyboards >= 2);
    EXPECT_EQ(stats.multi_mouse, want.mice >= 2);
}

INSTANTIATE_TEST_SUITE_P(Trees, InputDeviceTreeTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InputDeviceInspectorTest, FailedClassIsLoggedAndTheOtherStillCounts) {
    FakeDeviceTree tree;
    tree.add("ACPI\\PNP0303\\1", "ACPI\\X", "ACPI\\PNP0303", kKeyboard);
    tree.add("ACPI\\PNP0F13\\1", "ACPI\\X", "ACPI\\PNP0F13", kMouse);
    // The mouse above stays in the tree, so a count of 0 comes from the failed listing and not
    // from a missing device. The error number 13 must appear again in the log line.
    tree.failingClasses[kMouse] = 13;
    quillon::test::LogCapture log;

    const InputDeviceStats stats = CollectInputDeviceStats();

    EXPECT_EQ(stats.mouse_count, 0);
    EXPECT_EQ(stats.keyboard_count, 1);
    EXPECT_TRUE(log.has("error", "[input_device_inspector] SetupDiGetClassDevsW(MOUSE) failed err=13"));
}

// An empty tree is an ordinary result with zero counts and no flags set.
TEST(InputDeviceInspectorTest, NoDevicesGiveTheZeroRecord) {
    FakeDeviceTree tree;
    const InputDeviceStats stats = CollectInputDeviceStats();
    EXPECT_FALSE(stats.have_composite_device || stats.multi_keyboard || stats.multi_mouse);
    EXPECT_EQ(stats.keyboard_count + stats.mouse_count, 0);
}

} // namespace
