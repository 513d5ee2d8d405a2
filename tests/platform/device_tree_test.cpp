/*
 * Tests how a Linux sysfs folder is turned into a device tree with Windows-style instance ids, and
 * how device classes are looked up in such a tree. The first test writes a fake sysfs with
 * keyboards, mice, USB hubs and interfaces, reads it back, and compares the class lists and the
 * parent links. The others cover a folder that does not exist, and a fake tree that stands in for
 * the system's, with a missing parent and a class that fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/device_tree.h"
#include "support/fake_device_tree.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

// A sysfs folder written the way the kernel lays it out: device folders under
// devices/ with "subsystem" links, and class/input entries linking to them.
class SysfsTree {
public:
    SysfsTree() : root_(quillon::test::makeTempDir("sysfs")) {}

    // Makes the folder of one device and returns it. An empty subsystem leaves out the link.
    // Creating a link that exists throws, so a path can be given with a subsystem only once, while
    // parent folders may exist already.
    fs::path device(const std::string &path, const std::string &subsystem,
                    const std::map<std::string, std::string> &attributes = {}) {
        const fs::path dir = root_ / "devices" / path;
        fs::create_directories(dir);
        if (!subsystem.empty()) {
            fs::create_directories(root_ / "bus" / subsystem);
            fs::create_symlink(root_ / "bus" / subsystem, dir / "subsystem");
        }
        for (const auto &[name, value] : attributes) {
            // An attribute name may hold a folder, as "id/vendor" does, which must exist before
            // the file can be opened.
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name) << value << "\n";
        }
        return dir;
    }

    // An input node with its ids and capability bitmaps, listed in class/input.
    void input(const std::string &path, const std::string &bus, const std::map<std::string, std::string> &caps) {
        // All input nodes get the same vendor and product, whatever USB device they hang under, so
        // the tests can tell a node's own ids from its parent's.
        std::map<std::string, std::string> attributes{
            {"id/bustype", bus}, {"id/vendor", "046d"}, {"id/product", "c52b"}};
        for (const auto &[name, value] : caps) {
            attributes["capabilities/" + name] = value;
        }
        const fs::path dir = device(path, "input", attributes);
        fs::create_directories(root_ / "class" / "input");
        // The entry is named after the last path element, so that element must be unique among the
        // inputs of a tree.
        fs::create_symlink(dir, root_ / "class" / "input" / dir.filename());
    }

    const fs::path &root() const { return root_; }

private:
    fs::path root_;
};

// The bitmaps are hexadecimal. Here ev has bit 1 (EV_KEY) but not bit 2 (EV_REL), and key has bits
// 1 to 63, the ordinary keys from KEY_ESC on.
const std::map<std::string, std::string> kKeyboardCaps{{"ev", "120013"}, {"key", "fffffffffffffffe"}};
// The key words are 64 bits wide with the highest first: 0x10000 is bit 16 of word 4, so 4 * 64 +
// 16 = 272, which is BTN_LEFT. In rel, 0x103 sets bits 0, 1 and 8: REL_X, REL_Y and REL_WHEEL.
const std::map<std::string, std::string> kMouseCaps{{"ev", "17"}, {"key", "10000 0 0 0 0"}, {"rel", "103"}};

// A missing node gives a marker text and not an empty string, because an empty parent is what a
// root node has.
std::string parentOf(const platform::DeviceTree &tree, const std::string &id) {
    auto it = tree.nodes.find(id);
    return it == tree.nodes.end() ? "<missing " + id + ">" : it->second.parentId;
}

} // namespace

TEST(DeviceTree, SysfsInputNodesTakeTheWindowsShape) {
    SysfsTree sys;
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    sys.device("pci0000:00/0000:00:14.0", "pci");
    sys.device(hub, "usb", {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"version", " 3.00"}});
    // Two interfaces, so each one is expected as a node of its own, with MI_00 and MI_01 in its
    // id. The leading space in the number must not disturb the reading.
    sys.device(hub + "/1-2", "usb", {{"idVendor", "046d"}, {"idProduct", "c52b"}, {"bNumInterfaces", " 2"}});
    sys.device(hub + "/1-2/1-2:1.0", "usb", {{"bInterfaceNumber", "00"}});
    sys.device(hub + "/1-2/1-2:1.1", "usb", {{"bInterfaceNumber", "01"}});
    sys.device(hub + "/1-2/1-2:1.0/0003:046D:C52B.0001", "hid");
    sys.device(hub + "/1-2/1-2:1.1/0003:046D:C52B.0002", "hid");
    sys.input(hub + "/1-2/1-2:1.0/0003:046D:C52B.0001/input/input3", "0003", kKeyboardCaps);
    sys.input(hub + "/1-2/1-2:1.1/0003:046D:C52B.0002/input/input4", "0003", kMouseCaps);
    // A single-interface mouse: Windows shows no interface node for it.
    sys.device(hub + "/1-3", "usb", {{"idVendor", "1111"}, {"idProduct", "2222"}, {"bNumInterfaces", " 1"}});
    sys.device(hub + "/1-3/1-3:1.0", "usb", {{"bInterfaceNumber", "00"}});
    sys.input(hub + "/1-3/1-3:1.0/input/input6", "0003", kMouseCaps);
    sys.device("platform/i8042", "platform");
    sys.device("platform/i8042/serio0", "serio");
    sys.input("platform/i8042/serio0/input/input1", "0011", kKeyboardCaps);
    sys.input("virtual/input/input9", "0006", kMouseCaps);
    // Malformed or missing capabilities leave a node out, nothing more.
    sys.input("virtual/input/input7", "0006", {{"ev", "zz"}, {"key", "ffff"}, {"rel", "3"}});
    sys.input("virtual/input/input8", "0006", {});

    const platform::DeviceTree tree = platform::readSysfsDeviceTree(sys.root());

    const std::vector<std::string> mice{"HID\\VID_046D&PID_C52B\\INPUT4", "HID\\VID_046D&PID_C52B\\INPUT6",
                                        "INPUT\\BUS_0006&VID_046D&PID_C52B\\INPUT9"};
    const std::vector<std::string> keyboards{"HID\\VID_046D&PID_C52B\\INPUT3",
                                             "INPUT\\BUS_0011&VID_046D&PID_C52B\\INPUT1"};
    // The order within a class is not part of what is tested, so both sides are sorted.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The whole lists are compared, so this also shows that input7 and input8 are in neither
    // class.
    EXPECT_EQ(sorted(tree.classes.at(platform::kMouseClassGuid)), sorted(mice));
    EXPECT_EQ(sorted(tree.classes.at(platform::kKeyboardClassGuid)), sorted(keyboards));

    // The checks from here follow input4 up to the root: interface, USB device, root hub, PCI
    // device. The hid folder between input and interface gives no node.
    EXPECT_EQ(parentOf(tree, "HID\\VID_046D&PID_C52B\\INPUT4"), "USB\\VID_046D&PID_C52B&MI_01\\1-2:1.1");
    EXPECT_EQ(parentOf(tree, "USB\\VID_046D&PID_C52B&MI_01\\1-2:1.1"), "USB\\VID_046D&PID_C52B\\1-2");
    EXPECT_EQ(parentOf(tree, "HID\\VID_046D&PID_C52B\\INPUT3"), "USB\\VID_046D&PID_C52B&MI_00\\1-2:1.0");
    EXPECT_EQ(parentOf(tree, "USB\\VID_046D&PID_C52B\\1-2"), "USB\\ROOT_HUB30\\USB1");
    EXPECT_EQ(parentOf(tree, "USB\\ROOT_HUB30\\USB1"), "PCI\\0000:00:14.0");
    EXPECT_EQ(parentOf(tree, "PCI\\0000:00:14.0"), "");
    // The node keeps its own ids, 046D and C52B, while its parent carries those of the USB device,
    // 1111 and 2222. The interface folder 1-3:1.0 is skipped.
    EXPECT_EQ(parentOf(tree, "HID\\VID_046D&PID_C52B\\INPUT6"), "USB\\VID_1111&PID_2222\\1-3");
    EXPECT_EQ(parentOf(tree, "INPUT\\BUS_0011&VID_046D&PID_C52B\\INPUT1"), "SERIO\\SERIO0");
    EXPECT_EQ(parentOf(tree, "SERIO\\SERIO0"), "PLATFORM\\I8042");
    // A virtual input has no hardware above it, so it is put under a fixed software parent.
    EXPECT_EQ(parentOf(tree, "INPUT\\BUS_0006&VID_046D&PID_C52B\\INPUT9"), "ROOT\\SOFTWARE_INPUT\\0000");
    EXPECT_EQ(tree.nodes.at("HID\\VID_046D&PID_C52B\\INPUT4").hardwareIds,
              std::vector<std::string>{"HID\\VID_046D&PID_C52B"});
}

TEST(DeviceTree, MissingSysfsGivesAnEmptyTree) {
    const platform::DeviceTree tree = platform::readSysfsDeviceTree(quillon::test::makeTempDir("nosys") / "absent");
    EXPECT_TRUE(tree.nodes.empty());
    EXPECT_TRUE(tree.classes.empty());
}

TEST(DeviceTree, ClassSetsComeFromTheInstalledSource) {
    quillon::test::FakeDeviceTree fake;
    fake.add("USB\\VID_1\\1", "");
    fake.add("HID\\M\\1", "USB\\VID_1\\1", "HID\\M", platform::kMouseClassGuid);
    // The parent named here is never added; the device must still be listed in its class.
    fake.add("HID\\ORPHAN\\1", "ACPI\\GONE", "", platform::kMouseClassGuid);
    fake.failingClasses[platform::kKeyboardClassGuid] = 5;

    uint32_t error = 0;
    const auto mice = platform::getClassDevices(platform::kMouseClassGuid, error);
    ASSERT_TRUE(mice.has_value());
    ASSERT_EQ(mice->size(), 2u);
    const platform::DeviceNode *parent = mice->parentOf(mice->device(0));
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->instanceId, "USB\\VID_1\\1");
    // This node was added with an empty parent id, so the walk upwards ends here.
    EXPECT_EQ(mice->parentOf(*parent), nullptr);
    EXPECT_EQ(mice->parentOf(mice->device(1)), nullptr); // parent not in the tree

    EXPECT_FALSE(platform::getClassDevices(platform::kKeyboardClassGuid, error).has_value());
    // The code set for the failing class comes back unchanged, which tells a failed query from an
    // empty class.
    EXPECT_EQ(error, 5u);
}
