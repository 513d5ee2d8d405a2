#include "xbase/system_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QUuid>

#include "platform/displays.h"
#include "platform/local_names.h"
#include "platform/network_adapters.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "xbase/system_util.h"

namespace xbase {

OsVersionInfo getOsVersionInfo() {
    OsVersionInfo info;
    if (const auto v = platform::rtlGetVersion()) {
        info.majorVersion = v->major;
        info.minorVersion = v->minor;
        info.buildNumber = v->build;
        info.platformId = v->platformId;
        info.servicePack = v->servicePack;
        info.productType = 1; // VER_NT_WORKSTATION
    }
    return info;
}

std::u16string windowsNameForVersion(uint32_t major, uint32_t minor, uint32_t build) {
    if (major == 5) {
        return minor == 1 ? u"Windows XP" : minor == 2 ? u"Windows 2003" : u"Windows Based";
    }
    if (major == 6) {
        switch (minor) {
        case 0:
            return u"Windows Vista";
        case 1:
            return u"Windows 7";
        case 2:
            return u"Windows 8";
        case 3:
            return u"Windows 8.1";
        default:
            return u"Windows Based";
        }
    }
    if (major == 10 && minor == 0) {
        return build < 22000 ? u"Windows 10" : u"Windows 11";
    }
    return u"Windows Based";
}

std::u16string getOsDisplayName() {
    const OsVersionInfo v = getOsVersionInfo();
    return windowsNameForVersion(v.majorVersion, v.minorVersion, v.buildNumber) +
           (isOs64Bit() ? u" 64-bit" : u" 32-bit");
}

bool isOs64Bit() {
    return platform::isNative64Bit();
}

CpuInfo::CpuInfo() {
    const auto leaf0 = platform::cpuid(0);
    if (static_cast<int32_t>(leaf0.eax) <= 0) {
        return;
    }
    char vendorText[13] = {};
    std::memcpy(vendorText, &leaf0.ebx, 4);
    std::memcpy(vendorText + 4, &leaf0.edx, 4);
    std::memcpy(vendorText + 8, &leaf0.ecx, 4);
    const auto leaf1 = platform::cpuid(1);
    stepping = static_cast<int>(leaf1.eax & 0xf);
    extendedModel = static_cast<int>((leaf1.eax >> 16) & 0xf);
    model = static_cast<int>((leaf1.eax >> 4) & 0xf) | (extendedModel << 4);
    family = static_cast<int>((leaf1.eax >> 8) & 0xf);
    type = static_cast<int>((leaf1.eax >> 12) & 0x3);
    extendedFamily = static_cast<int>((leaf1.eax >> 20) & 0xff);
    mmx = leaf1.edx & (1u << 23);
    sse = leaf1.edx & (1u << 25);
    sse2 = leaf1.edx & (1u << 26);
    sse3 = leaf1.ecx & 1u;
    ssse3 = leaf1.ecx & (1u << 9);
    sse41 = leaf1.ecx & (1u << 19);
    sse42 = leaf1.ecx & (1u << 20);
    vendor = vendorText;
}

std::string getCpuBrandString() {
    char brand[64] = {};
    const uint32_t highest = platform::cpuid(0x80000000).eax;
    for (uint32_t leaf = 0x80000002; leaf <= highest && leaf <= 0x80000004; ++leaf) {
        const auto r = platform::cpuid(leaf);
        char *at = brand + (leaf - 0x80000002) * 16;
        std::memcpy(at, &r.eax, 4);
        std::memcpy(at + 4, &r.ebx, 4);
        std::memcpy(at + 8, &r.ecx, 4);
        std::memcpy(at + 12, &r.edx, 4);
    }
    return std::string(brand, strnlen(brand, sizeof brand));
}

uint64_t getTotalPhysicalMemoryMB() {
    return platform::totalPhysicalMemoryBytes() / 1048576;
}

std::vector<std::u16string> getDisplayAdapterNames() {
    std::vector<std::u16string> names;
    for (const auto &d : platform::displays().devices()) {
        if (names.empty() || names.back() != d.description) {
            names.push_back(d.description);
        }
    }
    return names;
}

namespace {
std::string formatMac(const platform::NetworkAdapter &a) {
    char text[18];
    const auto &b = a.address; // the first six bytes, whatever the address length
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}
} // namespace

std::string getMacAddress() {
    std::string mac, ip;
    getMacAndIpAddress(mac, ip);
    return mac;
}

void getMacAndIpAddress(std::string &mac, std::string &ip) {
    std::vector<platform::NetworkAdapter> list;
    if (!platform::networkAdapters().adapters(list)) {
        return;
    }
    for (const auto &a : list) {
        mac = formatMac(a);
        ip = a.ipv4;
    }
}

std::u16string getComputerNameCached() {
    static std::u16string name;
    if (name.empty()) {
        name = getComputerName();
    }
    return name;
}

std::u16string getTempDirCached() {
    static std::u16string dir;
    if (dir.empty()) {
        dir = getTempDir();
    }
    return dir;
}

std::u16string getCurrentModuleDirectory() {
    return getModuleDirectory();
}

namespace {
const platform::DisplayDevice *primaryDisplay(const std::vector<platform::DisplayDevice> &list) {
    for (const auto &d : list) {
        if (d.primary) {
            return &d;
        }
    }
    return list.empty() ? nullptr : &list.front();
}
} // namespace

int getScreenWidth() {
    const auto list = platform::displays().devices();
    const auto *d = primaryDisplay(list);
    return d ? d->width : 0;
}

int getScreenHeight() {
    const auto list = platform::displays().devices();
    const auto *d = primaryDisplay(list);
    return d ? d->height : 0;
}

uint32_t findProcessIdByName(const std::u16string &exeName) {
    const auto found = platform::findProcessesByName(platform::utf16ToUtf8(exeName));
    return found.empty() ? 0 : found.front().pid;
}

bool isProcessRunning(const std::u16string &exeName, uint32_t processId) {
    for (const auto &p : platform::findProcessesByName(platform::utf16ToUtf8(exeName))) {
        if (p.pid == processId) {
            return true;
        }
    }
    return false;
}

void prependToPath(const std::u16string &directory) {
    const char *old = std::getenv("PATH");
    std::string value = platform::localPathBytes(directory);
    if (old && *old) {
        value += ":";
        value += old;
    }
    setenv("PATH", value.c_str(), 1);
}

std::u16string createGuidString() {
    const QString text = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (text.size() != 36) {
        return u"Null-Null-Null";
    }
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size()));
}

} // namespace xbase
