/*
 * Answers two questions from the headers of PE images: whether the packaged and the installed
 * driver differ, and whether the running system is supported. Both read through readHeaders, which
 * validates the file and leaves the stream just behind the file header, where the checksum reader
 * carries on. A guard lifts the file redirection of 32-bit processes during each read, so that
 * system paths reach the real files. What cannot be read counts as a differing driver or an
 * unsupported system.
 */
#include "halcydsdk/system_checks.h"

#include <fstream>

#include "halcydsdk/logger.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/sim.h"

namespace halcyd {

// A 32-bit process on 64-bit Windows is otherwise led from System32 to SysWOW64. The switch
// applies to the calling thread, so the guard must end on the thread that made it. Where the
// functions do not exist, nothing is changed.
FsRedirectionGuard::FsRedirectionGuard() {
    void *kernel32 = sim::GetModuleHandleW(u"kernel32.dll");
    if (kernel32 == nullptr) {
        return;
    }
    disable_ = reinterpret_cast<DisableFn>(sim::GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
    revert_ = reinterpret_cast<RevertFn>(sim::GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
    if (disable_) {
        disabled_ = disable_(&oldValue_);
    }
}

FsRedirectionGuard::~FsRedirectionGuard() {
    // Only a successful disable filled oldValue_ with something that can be handed back.
    if (disabled_ != 0 && revert_) {
        revert_(oldValue_);
    }
}

namespace {

std::uint16_t le16(const unsigned char *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char *p) {
    // Each byte is widened before its shift: a top byte of 0x80 or more would not fit a signed int
    // after 24 places.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Opens the file and reads the DOS header and the PE file header; the stream
// is left open for the caller. False when the file is not a PE image.
struct PeHeaders {
    std::ifstream file;
    std::int64_t size = 0;
    std::int32_t lfanew = 0;
    unsigned char fileHeader[20] = {};
};

bool readHeaders(const std::u16string &path, PeHeaders &pe) {
    pe.file.open(sim::toHostPath(path), std::ios::binary);
    if (!pe.file) {
        return false;
    }
    pe.file.seekg(0, std::ios::end);
    pe.size = static_cast<std::int64_t>(pe.file.tellg());
    pe.file.seekg(0, std::ios::beg);
    if (pe.size <= 63) {
        return false;
    }
    unsigned char dos[64];
    if (!pe.file.read(reinterpret_cast<char *>(dos), 64) || le16(dos) != 0x5A4D) {
        return false;
    }
    pe.lfanew = static_cast<std::int32_t>(le32(dos + 60));
    // An offset with its top bit set turns negative in the cast and is refused here. The 24 bytes
    // are the signature's 4 and the file header's 20.
    if (pe.lfanew <= 0 || pe.size < static_cast<std::int64_t>(pe.lfanew) + 24) {
        return false;
    }
    unsigned char sig[4];
    pe.file.seekg(pe.lfanew, std::ios::beg);
    if (!pe.file.read(reinterpret_cast<char *>(sig), 4) || le32(sig) != 0x00004550) {
        return false;
    }
    return static_cast<bool>(pe.file.read(reinterpret_cast<char *>(pe.fileHeader), 20));
}

} // namespace

std::optional<std::uint16_t> readPeMachine(const std::u16string &path) {
    // Must stand before the file is opened, as the redirection acts on the path at opening.
    FsRedirectionGuard guard;
    PeHeaders pe;
    std::optional<std::uint16_t> result;
    if (readHeaders(path, pe)) {
        result = le16(pe.fileHeader);
    }
    pe.file.close();
    return result;
}

std::optional<std::uint32_t> readPeChecksum(const std::u16string &path) {
    FsRedirectionGuard guard;
    PeHeaders pe;
    std::optional<std::uint32_t> result;
    if (readHeaders(path, pe)) {
        std::uint16_t optionalSize = le16(pe.fileHeader + 16);
        unsigned char magic[2];
        // The checksum lies 64 bytes into the optional header in both the 32-bit and the 64-bit
        // format, hence the 68 bytes needed. With lfanew 128 the magic is at 152, the checksum at
        // 216 to 219, and the file must have at least 220 bytes.
        if (optionalSize >= 2 && pe.file.read(reinterpret_cast<char *>(magic), 2) &&
            (le16(magic) == 0x010B || le16(magic) == 0x020B) && optionalSize >= 68 &&
            pe.size >= static_cast<std::int64_t>(pe.lfanew) + 92) {
            unsigned char sum[4];
            pe.file.seekg(pe.lfanew + 88, std::ios::beg);
            if (pe.file.read(reinterpret_cast<char *>(sum), 4)) {
                result = le32(sum);
            }
        }
    }
    pe.file.close();
    return result;
}

// Compares the stored checksums, not the contents; true unless both can be read, are equal and are
// not zero.
bool driverFileDiffers(const std::u16string &packaged, const std::u16string &installed) {
    auto a = readPeChecksum(packaged);
    auto b = readPeChecksum(installed);
    if (a) {
        HLOG(Debug, u"packaged driver {} checksum {:#010x}", packaged, *a);
    } else {
        HLOG(Debug, u"packaged driver {}: no checksum", packaged);
    }
    if (b) {
        HLOG(Debug, u"installed driver {} checksum {:#010x}", installed, *b);
    } else {
        HLOG(Debug, u"installed driver {}: no checksum", installed);
    }
    if (!a || !b) {
        return true;
    }
    // Zero means that no checksum was stored, so two zeros say nothing about the files being
    // equal.
    if (*a != 0 && *a == *b) {
        HLOG(Info, u"the packaged and the installed driver are the same");
        return false;
    }
    HLOG(Info, u"the packaged and the installed driver differ");
    return true;
}

// Returns 0 for a supported system, otherwise the error code. The version is checked first, then
// the machine type of the system's own ntdll.dll on disk, which tells the system's architecture
// even when this process runs emulated.
std::uint32_t checkOsVersion() {
    void *ntdll = sim::GetModuleHandleW(u"ntdll.dll");
    auto rtlGetVersion =
        ntdll ? reinterpret_cast<sim::RtlGetVersionFn>(sim::GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (rtlGetVersion == nullptr) {
        HLOG(Error, "the version query is not available");
        return kErrUnsupportedOs;
    }
    RTL_OSVERSIONINFOEXW info{};
    // Has to be set before the call, which tells by the size which structure it may fill.
    info.dwOSVersionInfoSize = sizeof(info);
    std::int32_t status = rtlGetVersion(&info);
    if (status != 0) {
        HLOG(Error, "the version query failed with status {:#x}", static_cast<std::uint32_t>(status));
        return kErrUnsupportedOs;
    }
    HLOG(Info, "system version {}.{} build {}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
    // Both limits must be met: 10.0 build 16299 passes, while 10.0 build 15063 and 6.3 build 9600
    // are refused.
    if (info.dwMajorVersion < 10 || info.dwBuildNumber < 16299) {
        HLOG(Error, "unsupported system {}.{} build {}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
        return kErrUnsupportedOs;
    }
    if (!sim::systemFiles()) {
        // No system images to read here: the host answers as an x64 system.
        HLOG(Info, u"x64 system (no system image to read on this system)");
        return 0;
    }
    char16_t dir[260] = {};
    DWORD n = sim::GetSystemDirectoryW(dir, 260);
    // On success n is the length without the terminator; a buffer that is too small gives the size
    // needed instead, so from 260 on dir holds no usable path.
    if (n == 0 || n >= 260) {
        HLOG(Error, "the system folder cannot be found");
        return kErrUnsupportedOs;
    }
    std::u16string ntdllPath = std::u16string(dir, n) + u"\\ntdll.dll";
    if (std::string refusal = sim::filesRefusal(); !refusal.empty()) {
        // The image is missing because its folder was refused: that is the cause to report.
        HLOG(Error, "no system image to read: the simulated system's files: {}", refusal);
        return kErrUnsupportedOs;
    }
    auto machine = readPeMachine(ntdllPath);
    if (!machine) {
        HLOG(Error, u"the machine type of {} cannot be read", ntdllPath);
        return kErrUnsupportedOs;
    }
    switch (*machine) {
    // ARM has an error code of its own, so the caller can tell it from a system that is too old or
    // unreadable.
    case IMAGE_FILE_MACHINE_ARM:
    case IMAGE_FILE_MACHINE_ARMNT:
    case IMAGE_FILE_MACHINE_ARM64:
        HLOG(Error, u"{} is built for ARM (machine {:#06x})", ntdllPath, *machine);
        return kErrArmSystem;
    case IMAGE_FILE_MACHINE_AMD64:
        HLOG(Info, u"x64 system");
        return 0;
    // A 32-bit x86 system ends here too.
    default:
        HLOG(Error, u"{} has the unsupported machine type {:#06x}", ntdllPath, *machine);
        return kErrUnsupportedOs;
    }
}

} // namespace halcyd
