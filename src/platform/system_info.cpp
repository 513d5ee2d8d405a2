/*
 * Answers questions about the simulated Windows host from two sources: settings in host.ini and
 * the real machine. The settings come through hostSetting, which asks for the file's path again on
 * every call and keeps nothing between calls. Version queries first pass isHostFunctionAvailable
 * and then share configuredVersion, so the two cannot disagree about the version. Machine facts
 * come from uname, sysinfo, CPUID, gethostname and DMI, with a substitute value or an empty result
 * when the source fails. Numeric settings are parsed with strtoul, and what a malformed value
 * leads to differs from function to function.
 */
#include "platform/system_info.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform {

namespace {

// Reads one key of the "host" section. The value ends at its first NUL, so callers that compare or
// parse it see the text alone.
std::u16string hostSetting(std::u16string_view key, std::u16string_view def) {
    std::u16string value;
    getPrivateProfileString(u"host", key, def, value, 4096, hostConfigPath());
    const size_t nul = value.find(u'\0');
    if (nul != std::u16string::npos) {
        value.resize(nul);
    }
    return value;
}

std::string trimmed(std::string s) {
    const size_t b = s.find_first_not_of(" \t");
    const size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The default applies when the key is missing. Parsing stops after the first number that no dot
// follows, and the parts not reached stay 0: "10.0" gives 10, 0, 0.
OsVersion configuredVersion() {
    OsVersion v{10, 0, 19045, 2, {}};
    const std::string text = utf16ToUtf8(hostSetting(u"os_version", u"10.0.19045"));
    unsigned long parts[3] = {0, 0, 0};
    const char *p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char *end = nullptr;
        parts[i] = std::strtoul(p, &end, 10);
        if (!end || *end != '.') {
            break;
        }
        p = end + 1;
    }
    v.major = static_cast<uint32_t>(parts[0]);
    v.minor = static_cast<uint32_t>(parts[1]);
    v.build = static_cast<uint32_t>(parts[2]);
    return v;
}

} // namespace

bool isHostFunctionAvailable(std::string_view name) {
    const std::string list = utf16ToUtf8(hostSetting(u"unavailable", u""));
    size_t pos = 0;
    // With "RtlGetVersion, IsWow64Process2" the first comma is at 13, so the next item starts at
    // 14 and loses its leading space in trimmed. The <= lets an empty list, or one ending in a
    // comma, yield one last empty item.
    while (pos <= list.size()) {
        const size_t comma = list.find(',', pos);
        const std::string item = trimmed(list.substr(pos, comma == std::string::npos ? comma : comma - pos));
        if (equalsIgnoreAsciiCase(item, name)) {
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return true;
}

std::optional<OsVersion> rtlGetVersion() {
    if (!isHostFunctionAvailable("RtlGetVersion")) {
        return std::nullopt;
    }
    return configuredVersion();
}

std::optional<WorkstationVersion> netWkstaGetInfo(uint32_t *status) {
    if (!isHostFunctionAvailable("NetWkstaGetInfo")) {
        if (status) {
            *status = 2114; // NERR_ServiceNotInstalled-style failure of the workstation service
        }
        return std::nullopt;
    }
    // The workstation service answers from the same version the kernel reports.
    const OsVersion v = configuredVersion();
    if (status) {
        *status = 0;
    }
    return WorkstationVersion{v.major, v.minor};
}

// uname gives the kernel's architecture, not the one this program was built for. "i686", like any
// name not tested here, yields kMachineI386; a failing uname yields kMachineAmd64.
uint16_t nativeMachine() {
    struct utsname u {};
    if (uname(&u) != 0) {
        return kMachineAmd64;
    }
    const std::string m = u.machine;
    if (m == "aarch64" || m == "arm64") {
        return kMachineArm64;
    }
    if (m == "x86_64") {
        return kMachineAmd64;
    }
    return kMachineI386;
}

std::optional<uint16_t> isWow64Process2NativeMachine() {
    if (!isHostFunctionAvailable("IsWow64Process2")) {
        return std::nullopt;
    }
    return nativeMachine();
}

bool isNative64Bit() {
    const uint16_t m = nativeMachine();
    return m == kMachineAmd64 || m == kMachineArm64;
}

CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    // The leaf is passed on without comparing it to the processor's highest one, so that check
    // belongs to the caller. On other architectures the zeros of CpuidRegisters stand.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

uint64_t totalPhysicalMemoryBytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    // totalram counts units of mem_unit bytes. Widening before multiplying keeps the product whole
    // where unsigned long has 32 bits: 2097152 units of 4096 bytes are 8 GiB.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::string computerName() {
    char host[256] = {};
    // The last byte is withheld from gethostname and stays zero, so the name is terminated even if
    // it was cut.
    if (gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    std::string name(host);
    // Only the first label counts: "quillon-workstation.lan" ends up as "QUILLON-WORKSTA".
    name = name.substr(0, name.find('.'));
    for (char &c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name.substr(0, 15);
}

std::string hardwareUuid() {
    std::ifstream dmi("/sys/class/dmi/id/product_uuid");
    std::string uuid;
    // Anything but a 36-character word, including a file this user may not read, leads to the
    // machine id below.
    if (dmi >> uuid && uuid.size() == 36) {
        for (char &c : uuid) {
            if (c >= 'a' && c <= 'f') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return uuid;
    }
    uuid = registry::machineGuidFromMachineId();
    for (char &c : uuid) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return uuid;
}

bool isRemoteSessionMetric() {
    // The host's configuration can pin the answer (host.ini, "remote_session" =
    // 0 or 1): a test run over SSH must not look like a remote desktop.
    const std::string pinned = trimmed(utf16ToUtf8(hostSetting(u"remote_session", u"")));
    // Any other value, or none, leaves the decision to the SSH variables, where one that is set
    // but empty does not count.
    if (pinned == "0" || pinned == "1") {
        return pinned == "1";
    }
    for (const char *var : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
        if (const char *v = std::getenv(var); v && *v) {
            return true;
        }
    }
    return false;
}

uint32_t clipboardPeerTimeoutMs(uint32_t def) {
    const std::string text = trimmed(utf16ToUtf8(hostSetting(u"clipboard_peer_timeout_ms", u"")));
    if (text.empty()) {
        return def;
    }
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would spoil a good value.
    errno = 0;
    const unsigned long ms = std::strtoul(text.c_str(), &end, 10);
    // The setting can shorten the wait but not lengthen it: with def 5000, "250" gives 250, while
    // "9000", "0" and "250ms" give 5000. The minus sign is tested because strtoul accepts it and
    // wraps the number around.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || ms == 0 || ms > def) {
        return def;
    }
    return static_cast<uint32_t>(ms);
}

uint32_t currentSessionId() {
    return 1;
}

// A configured error decides before the pid is looked at. sessionId is written on success alone
// and must then point to a variable.
bool processIdToSessionId(uint32_t pid, uint32_t *sessionId) {
    const std::string configured = trimmed(utf16ToUtf8(hostSetting(u"session_query_error", u"")));
    uint32_t error = 0;
    if (!configured.empty()) {
        char *end = nullptr;
        // "5" fails with error 5; "0" and "abc" fail with 87.
        const unsigned long value = std::strtoul(configured.c_str(), &end, 10);
        // A value that is no error number still makes the query fail: the host asked for it.
        error = *end == '\0' && value != 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 87;
    } else if (pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        // Signal 0 only probes. A process of another user fails with EPERM yet exists, so ESRCH
        // alone counts as missing. Pid 0 is caught first because kill would take it as the
        // caller's own process group.
        error = 87;
    }
    // Success also stores 0, replacing an earlier error.
    setLastError(error);
    if (error != 0) {
        return false;
    }
    *sessionId = currentSessionId();
    return true;
}

} // namespace platform
