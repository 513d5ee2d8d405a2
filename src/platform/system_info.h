#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The host's identity and hardware as the simulated Windows host reports them.
// The Windows version comes from the sysroot's configuration (host.ini,
// section "host", "os_version" = "major.minor.build", default 10.0.19045);
// the same section's "unavailable" lists host functions, comma-separated, that
// the simulated host lacks ("RtlGetVersion", "IsWow64Process2",
// "NetWkstaGetInfo"), so tests can reach the callers' fallbacks.
// Hardware facts come from the real machine.

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 2; // VER_PLATFORM_WIN32_NT
    std::u16string servicePack;
};

bool isHostFunctionAvailable(std::string_view name);

// RtlGetVersion: nullopt when the function is unavailable.
std::optional<OsVersion> rtlGetVersion();

// NetWkstaGetInfo level 100: the major and minor version, or nullopt with the
// host's status (2114, service not started) when unavailable.
struct WorkstationVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};
std::optional<WorkstationVersion> netWkstaGetInfo(uint32_t *status = nullptr);

// IMAGE_FILE_MACHINE_* of the real machine: 0x8664 (x64), 0xAA64 (ARM64), 0x14C (x86).
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;
inline constexpr uint16_t kMachineI386 = 0x14C;
uint16_t nativeMachine();
// IsWow64Process2's native machine; nullopt when the function is unavailable.
std::optional<uint16_t> isWow64Process2NativeMachine();
// GetNativeSystemInfo: a 64-bit architecture (x64 or ARM64).
bool isNative64Bit();

// CPUID of the real processor; zeros on processors without it.
struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf = 0);

uint64_t totalPhysicalMemoryBytes();

// The NetBIOS computer name: the host name in upper case, at most 15 characters.
std::string computerName();

// The SMBIOS system UUID (upper-case GUID form): DMI when readable, else made
// from the machine id. Empty when neither is available.
std::string hardwareUuid();

// SM_REMOTESESSION: true when this process runs in an SSH session, unless the
// host's configuration pins it (host.ini, section "host", "remote_session" = 0 or 1).
bool isRemoteSessionMetric();
// ProcessIdToSessionId: every process here runs in the console session 1.
uint32_t currentSessionId();
// ProcessIdToSessionId for one process: true with the session, or false with
// the last error set: 87 (invalid parameter) for a pid that is no running
// process, or the error the host's configuration names (host.ini, section
// "host", key "session_query_error" = a Win32 error other than 0).
bool processIdToSessionId(uint32_t pid, uint32_t *sessionId);

// The longest the clipboard waits for the peer, in milliseconds: def, unless
// the host's configuration shortens it (host.ini, section "host", key
// "clipboard_peer_timeout_ms" = 1 .. def), so a test of a silent peer need not
// wait the real time.
uint32_t clipboardPeerTimeoutMs(uint32_t def);

} // namespace platform
