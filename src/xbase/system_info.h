#pragma once

// What the program reports about the computer it runs on.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace xbase {

// The extended version record as the kernel reports it; every field but the
// size is zero when the version cannot be read.
struct OsVersionInfo {
    uint32_t size = 284;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    std::u16string servicePack;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
};

OsVersionInfo getOsVersionInfo();
// The Windows name for a version (the table of the host's releases).
std::u16string windowsNameForVersion(uint32_t major, uint32_t minor, uint32_t build);
// The Windows name followed by " 64-bit" or " 32-bit".
std::u16string getOsDisplayName();
bool isOs64Bit();

struct CpuInfo {
    CpuInfo();
    int type = 0;
    int family = 0;
    int model = 0;
    int stepping = 0;
    int extendedModel = 0;
    int extendedFamily = 0;
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    std::string vendor = "unknown";
};

std::string getCpuBrandString();
uint64_t getTotalPhysicalMemoryMB();
// Display descriptions with neighbouring equal entries merged.
std::vector<std::u16string> getDisplayAdapterNames();
// "%02X:%02X:%02X:%02X:%02X:%02X" of the last adapter listed, or empty.
std::string getMacAddress();
// MAC and first IPv4 address of the last adapter listed; both empty on failure.
void getMacAndIpAddress(std::string &mac, std::string &ip);
std::u16string getComputerNameCached();
std::u16string getTempDirCached();
std::u16string getCurrentModuleDirectory();
int getScreenWidth();
int getScreenHeight();
// The first process whose executable name matches without regard to case, or 0.
uint32_t findProcessIdByName(const std::u16string &exeName);
bool isProcessRunning(const std::u16string &exeName, uint32_t processId);
// Puts the directory in front of PATH (separated by ':', the list separator
// here). An unset PATH becomes the directory alone; no length limit cuts it.
void prependToPath(const std::u16string &directory);
// A new random GUID, 36 lower-case characters, or "Null-Null-Null".
std::u16string createGuidString();

} // namespace xbase
