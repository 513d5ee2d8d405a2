#pragma once

// Hardware and Windows-version questions about the machine. Every answer is logged.
#include <cstdint>
#include <string>

// The kernel's version record.
struct OsVersionRecord {
    uint32_t dwOSVersionInfoSize = 0;
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformId = 0;
    std::u16string szCSDVersion;
};

class Hardware {
public:
    // The version as the kernel reports it, whatever the program's manifest says.
    static bool GetRealOSVersion(OsVersionRecord &info);
    static bool IsArmSystem();
    static bool IsOsWin10OrAbove();
    static bool IsOsWin8OrAbove();
    // The highest refresh rate of the displays attached to the desktop, at least 30.
    static int getMaxFrameRate();
};
