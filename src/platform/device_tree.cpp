/*
 * Builds a Windows-shaped tree of mice and keyboards from sysfs and answers queries for the
 * members of one device class. getClassDevices takes a tree from the installed source or, when
 * there is none, walks /sys through readSysfsDeviceTree. That walk classifies each input node by
 * its capability bitmaps, then addAncestors climbs its folders and links the parents by id. The
 * finished tree is const behind a shared_ptr, so a DeviceInfoSet can point into it. The installed
 * source is the one piece of mutable state shared between calls.
 */
#include "platform/device_tree.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "platform/sysfs_attribute.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Not owned: whoever installs a source keeps it alive while queries may still use it. Null selects
// the /sys walk.
std::atomic<DeviceTreeSource *> g_deviceTreeSource{nullptr};

// A machine with more input nodes than this is not one we can reason about;
// the cap keeps a broken sysfs from making the walk unbounded.
constexpr size_t kMaxInputNodes = 1024;
constexpr int kMaxAncestors = 64;
constexpr const char *kSoftwareParent = "ROOT\\SOFTWARE_INPUT\\0000";

// EV_KEY, EV_REL, REL_X, REL_Y, BTN_LEFT of the kernel's input codes.
constexpr unsigned kEvKey = 1;
constexpr unsigned kEvRel = 2;
constexpr unsigned kRelX = 0;
constexpr unsigned kRelY = 1;
constexpr unsigned kBtnLeft = 0x110;

std::string upper(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char matters: toupper is undefined for a negative char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool pathExists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A capability bitmap as the kernel prints it: hexadecimal words separated by
// spaces, the most significant first. Any other text is no bitmap at all.
std::optional<std::vector<bool>> parseBitmap(const std::string &text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && word.size() < 16) {
            word += c;
        } else {
            return std::nullopt;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    std::vector<bool> bits;
    // The last word printed holds the lowest bits, so the words are taken from the back. With "1
    // 0" the word 0 fills bits 0 to 63 and the word 1 sets bit 64.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const unsigned long long value = std::stoull(*it, nullptr, 16);
        for (int b = 0; b < 64; ++b) {
            bits.push_back(((value >> b) & 1ULL) != 0);
        }
    }
    return bits;
}

bool bit(const std::vector<bool> &bits, unsigned index) {
    // The kernel leaves out leading zero words, so an index past the end is a clear bit, not an
    // error.
    return index < bits.size() && bits[index];
}

// A four-digit hexadecimal id attribute, or empty when it is anything else.
std::string hexId(const fs::path &file) {
    std::string text = readSysfsAttribute(file, 8);
    if (text.empty() || text.size() > 4) {
        return {};
    }
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    // Pads to four digits so that ids compare and join alike: "46d" becomes "046D", "3" becomes
    // "0003".
    return upper(std::string(4 - text.size(), '0') + text);
}

std::string subsystemOf(const fs::path &dir) {
    std::error_code ec;
    // The link's last component is the subsystem's name: a target ending in "bus/usb" gives "usb".
    // A folder without the link gives an empty string.
    const fs::path target = fs::read_symlink(dir / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

std::string usbVidPid(const fs::path &usbDevice) {
    const std::string vid = hexId(usbDevice / "idVendor");
    const std::string pid = hexId(usbDevice / "idProduct");
    if (vid.empty() || pid.empty()) {
        return {};
    }
    return "VID_" + vid + "&PID_" + pid;
}

// The Windows-shaped id of one sysfs ancestor, or empty when Windows shows no
// node for it (HID collections' own folders, the interface of a device with a
// single interface, folders that are no device at all).
std::string ancestorId(const fs::path &dir) {
    const std::string subsystem = subsystemOf(dir);
    const std::string name = upper(dir.filename().string());
    if (subsystem.empty() || subsystem == "hid" || subsystem == "input") {
        return {};
    }
    if (subsystem != "usb") {
        return upper(subsystem) + "\\" + name;
    }
    if (pathExists(dir / "bInterfaceNumber")) {
        const fs::path device = dir.parent_path();
        const std::string interfaces = readSysfsAttribute(device / "bNumInterfaces", 8);
        const std::string number = hexId(dir / "bInterfaceNumber");
        const std::string vidPid = usbVidPid(device);
        // An interface gets a node of its own only in a device with two or more; otherwise the
        // climb goes on to the device folder, which supplies the id.
        if (number.empty() || vidPid.empty() || interfaces.empty() || std::atoi(interfaces.c_str()) < 2) {
            return {};
        }
        // hexId returned four digits and the MI_ part takes the last two: "0001" gives "&MI_01".
        return "USB\\" + vidPid + "&MI_" + number.substr(2) + "\\" + name;
    }
    // Root hubs are the folders named usb1, usb2 and so on, tested here in upper case. A version
    // of "3.00" gives ROOT_HUB30; "2.00" or an unreadable one gives ROOT_HUB20.
    if (name.rfind("USB", 0) == 0) {
        const std::string version = readSysfsAttribute(dir / "version", 16);
        const bool super = !version.empty() && std::atof(version.c_str()) >= 3.0;
        return std::string("USB\\ROOT_HUB") + (super ? "30" : "20") + "\\" + name;
    }
    const std::string vidPid = usbVidPid(dir);
    return vidPid.empty() ? std::string() : "USB\\" + vidPid + "\\" + name;
}

// Adds the chain of Windows-shaped ancestors of `deviceDir` to the tree and
// returns the id of the nearest one (empty when there is none).
std::string addAncestors(DeviceTree &tree, const fs::path &devicesRoot, const fs::path &deviceDir) {
    std::string nearest;
    // Points at a map element across later insertions, which is sound because unordered_map keeps
    // references to its elements valid when it rehashes.
    DeviceNode *child = nullptr;
    fs::path dir = deviceDir.parent_path();
    for (int step = 0; step < kMaxAncestors && dir != devicesRoot && dir.has_relative_path(); ++step) {
        const std::string id = ancestorId(dir);
        if (!id.empty()) {
            // A folder with no id is skipped, so the child is linked to the next ancestor that has
            // one. The link is made before the known check below, so a new branch still joins a
            // chain added earlier.
            if (child) {
                child->parentId = id;
            } else {
                nearest = id;
            }
            // Must be asked before operator[], which would create the entry and make every id look
            // known.
            const bool known = tree.nodes.count(id) != 0;
            DeviceNode &node = tree.nodes[id];
            if (known) {
                // The rest of the chain was added with this node before.
                return nearest;
            }
            node.instanceId = id;
            child = &node;
        }
        dir = dir.parent_path();
    }
    return nearest;
}

} // namespace

DeviceInfoSet::DeviceInfoSet(std::shared_ptr<const DeviceTree> tree, std::vector<std::string> members)
    : tree_(std::move(tree)) {
    // The pointers stay valid because tree_ shares ownership of the const tree. An id without a
    // node is dropped, so size() can be smaller than the list passed in.
    for (const std::string &id : members) {
        auto it = tree_->nodes.find(id);
        if (it != tree_->nodes.end()) {
            members_.push_back(&it->second);
        }
    }
}

const DeviceNode &DeviceInfoSet::device(size_t index) const {
    // at() throws std::out_of_range for an index past the end.
    return *members_.at(index);
}

const DeviceNode *DeviceInfoSet::parentOf(const DeviceNode &node) const {
    if (node.parentId.empty()) {
        return nullptr;
    }
    auto it = tree_->nodes.find(node.parentId);
    return it == tree_->nodes.end() ? nullptr : &it->second;
}

void setDeviceTreeSource(DeviceTreeSource *source) {
    g_deviceTreeSource.store(source);
}

std::optional<DeviceInfoSet> getClassDevices(const std::string &classGuid, uint32_t &error) {
    std::shared_ptr<const DeviceTree> tree;
    if (DeviceTreeSource *source = g_deviceTreeSource.load()) {
        tree = source->deviceTree(classGuid, error);
    } else {
        tree = std::make_shared<const DeviceTree>(readSysfsDeviceTree("/sys"));
    }
    if (!tree) {
        return std::nullopt;
    }
    auto it = tree->classes.find(classGuid);
    // A class with no entry gives an empty set; nullopt is kept for a tree that could not be had.
    std::vector<std::string> members = it == tree->classes.end() ? std::vector<std::string>() : it->second;
    return DeviceInfoSet(std::move(tree), std::move(members));
}

DeviceTree readSysfsDeviceTree(const fs::path &sysRoot) {
    DeviceTree tree;
    std::error_code ec;
    // Resolved like the node folders below, so that addAncestors can recognise the top of its
    // climb by comparing paths.
    const fs::path devicesRoot = fs::weakly_canonical(sysRoot / "devices", ec);
    fs::directory_iterator it(sysRoot / "class" / "input", ec);
    size_t seen = 0;
    for (; !ec && it != fs::directory_iterator() && seen < kMaxInputNodes; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // Takes "input12" but not "input", "event3" or "mouse0": the prefix must be followed by
        // digits alone.
        if (entry.rfind("input", 0) != 0 || entry.size() == 5 ||
            entry.find_first_not_of("0123456789", 5) != std::string::npos) {
            continue;
        }
        ++seen;
        std::error_code pathError;
        const fs::path dir = fs::canonical(it->path(), pathError);
        if (pathError) {
            continue;
        }
        const auto ev = parseBitmap(readSysfsAttribute(dir / "capabilities" / "ev", 4096));
        const auto key = parseBitmap(readSysfsAttribute(dir / "capabilities" / "key", 4096));
        const auto rel = parseBitmap(readSysfsAttribute(dir / "capabilities" / "rel", 4096));
        const bool mouse =
            ev && key && rel && bit(*ev, kEvRel) && bit(*rel, kRelX) && bit(*rel, kRelY) && bit(*key, kBtnLeft);
        bool keyboard = ev && key && bit(*ev, kEvKey);
        // Every code from 1 to 31 must be present, so a device with just a few keys, such as a
        // power button, is no keyboard. A lowest word of fffffffe passes. One node may be both
        // mouse and keyboard and is then listed in both classes.
        for (unsigned code = 1; keyboard && code < 32; ++code) {
            keyboard = bit(*key, code);
        }
        if (!mouse && !keyboard) {
            continue;
        }

        const std::string bus = hexId(dir / "id" / "bustype");
        const std::string vid = hexId(dir / "id" / "vendor");
        const std::string pid = hexId(dir / "id" / "product");
        DeviceNode node;
        if (!bus.empty() && !vid.empty() && !pid.empty()) {
            // USB and Bluetooth input devices are HID devices on Windows.
            const bool hid = bus == "0003" || bus == "0005";
            const std::string hardwareId =
                hid ? "HID\\VID_" + vid + "&PID_" + pid : "INPUT\\BUS_" + bus + "&VID_" + vid + "&PID_" + pid;
            node.hardwareIds.push_back(hardwareId);
            // The entry name keeps two identical devices apart: "HID\VID_046D&PID_C52B\INPUT5" and
            // "...\INPUT6".
            node.instanceId = hardwareId + "\\" + upper(entry);
        } else {
            // A node with an incomplete id still counts in its class, but has no hardware ids.
            node.instanceId = "INPUT\\UNKNOWN\\" + upper(entry);
        }
        const std::string path = dir.generic_string();
        if (path.find("/devices/virtual/") != std::string::npos) {
            if (!tree.nodes.count(kSoftwareParent)) {
                tree.nodes[kSoftwareParent] = DeviceNode{kSoftwareParent, {}, {}};
            }
            node.parentId = kSoftwareParent;
        } else {
            node.parentId = addAncestors(tree, devicesRoot, dir);
        }
        if (mouse) {
            tree.classes[kMouseClassGuid].push_back(node.instanceId);
        }
        if (keyboard) {
            tree.classes[kKeyboardClassGuid].push_back(node.instanceId);
        }
        // Comes last because the move empties the node, whose id the class lists above copy.
        tree.nodes[node.instanceId] = std::move(node);
    }
    return tree;
}

} // namespace platform
