/*
 * Answers a small set of Windows calls (last error, COM apartments, clocks, module handles, system
 * directory) on the host, out of one shared State. Calls that depend on the configuration go
 * through ensureLoaded, which runs load once; load reads the JSON file named by HALCYD_SIM_CONFIG,
 * or takes defaults, and hands it to applyConfig to fill State. State's mutex is not recursive and
 * load takes it, so ensureLoaded has to come before the lock in each entry point. Windows paths
 * are mapped below State's root by hostPath, and writeSystemFile creates files there. Last error
 * and apartment are kept per thread, outside State.
 */
#include "halcydsdk/sim/sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sim/local_time.h"
#include "halcydsdk/sim/private_folder.h"
#include "halcydsdk/sim/state.h"
#include "halcydsdk/sim/user_folders.h"

namespace halcyd::sim {

namespace detail {

// Takes the State from its caller and loads nothing, unlike GetTickCount64, so code that runs
// during the first load can use it: ensureLoaded would wait there for itself.
std::uint64_t nowTicks(State &s) {
    if (s.virtualClock) {
        return s.ticks.load();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string lower(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char matters for bytes from 0x80 up: where char is signed they
        // would reach tolower as negative values, which it does not accept.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Folds A to Z only, whatever the locale; other letters stay as they are, so names that differ in
// the case of an accented letter remain different.
std::u16string lower16(std::u16string text) {
    for (char16_t &c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return text;
}

GUID parseGuid(const std::string &text) {
    GUID g{};
    unsigned d4[8];
    unsigned d2, d3;
    // %x stores a whole unsigned int, so the 16-bit and 8-bit fields are read into temporaries and
    // narrowed afterwards; scanning straight into them would overwrite their neighbours. Fewer
    // than 11 fields read means a malformed text.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &g.Data1, &d2, &d3, &d4[0], &d4[1], &d4[2],
                    &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) != 11) {
        throw std::runtime_error("\"" + text + "\" is not a braced GUID");
    }
    g.Data2 = static_cast<std::uint16_t>(d2);
    g.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<std::uint8_t>(d4[i]);
    }
    return g;
}

// Writes upper-case digits with leading zeros, in the layout that parseGuid reads back. Texts
// compared as strings need the same case on both sides.
std::string guidText(const GUID &g) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Hands out the one State without loading it. The static's initialisation is thread-safe, so two
// first callers get the same object.
State &state() {
    static State *s = [] {
        auto *st = new State; // lives to process exit: library threads may still call in at unload
        return st;
    }();
    return *s;
}

} // namespace detail

using detail::get;
using detail::State;
using detail::state;

namespace {

// Guards the first load. Other threads that arrive meanwhile wait until it is done, so nothing
// that load calls may come back through ensureLoaded on the same thread.
std::once_flag g_loaded;

bool load(std::string *error, bool freshDebugOutput);

// The first use loads the system. A log line may have reached the debugger
// output before (writing one loads nothing); it stays.
void ensureLoaded() {
    std::call_once(g_loaded, [] { load(nullptr, false); });
}

std::int64_t parseLocalTime(const std::string &text) {
    std::tm tm{};
    int ms = 0;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    // The milliseconds are optional: without them n is 6 and ms keeps its 0.
    int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &mon, &day, &hour, &min, &sec, &ms);
    if (n < 6 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59 || ms < 0 ||
        ms > 999) {
        throw std::runtime_error("\"localTime\" is not \"YYYY-MM-DD hh:mm:ss[.mmm]\"");
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm takes the fields as UTC, so the host's time zone never enters. The result is only a
    // count of milliseconds that calendarTime turns back into the same fields, not a real UTC
    // moment.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Empty when the link cannot be read; applyConfig then marks the executable as unknown and
// GetModuleFileNameW fails.
std::filesystem::path selfExe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// Used by defaultRoot to name the root and by writeSystemFile to open it, so both speak of the
// same folder.
constexpr const char *kPrivateRootName = "simulated";

// The folder of the simulated system's files when no configuration names
// one: the user's own, never a shared one such as the temporary folder.
std::filesystem::path defaultRoot() {
    std::filesystem::path state = stateFolder();
    // An unknown state folder has to stay empty: appending the name to it would give the relative
    // path "simulated", below whatever the current directory is. applyConfig turns the empty root
    // into a refusal.
    return state.empty() ? state : state / kPrivateRootName;
}

// A small PE image: DOS header, signature, file header and an optional
// header of `optionalHeaderSize` bytes.
std::vector<unsigned char> peImage(WORD machine, WORD optionalHeaderSize = 240, DWORD checksum = 0,
                                   WORD magic = 0x020B) {
    const std::uint32_t lfanew = 64;
    // 64 bytes of DOS header, 24 of signature and file header, then the optional header: 328 bytes
    // with the default size of 240. All fields not set below stay zero.
    std::vector<unsigned char> bytes(lfanew + 24 + optionalHeaderSize, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<unsigned char>(v);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    put16(0, 0x5A4D);
    put32(60, lfanew);
    put32(lfanew, 0x00004550);
    put16(lfanew + 4, machine);
    put16(lfanew + 20, optionalHeaderSize);
    if (optionalHeaderSize >= 2) {
        put16(lfanew + 24, magic);
    }
    // The checksum lies 64 bytes into the optional header (88 is 24 + 64) and takes 4, so a header
    // shorter than 68 bytes has no room for it and the write would run past the vector.
    if (optionalHeaderSize >= 68) {
        put32(lfanew + 88, checksum);
    }
    return bytes;
}

constexpr const char *kNoOwnFolder = "no folder of the user's own: neither XDG_STATE_HOME nor HOME is known";

// Applies `cfg`; a system library that cannot be written is a refusal of a
// named configuration, and of the defaults only the reason in *filesProblem.
void applyConfig(State &s, const nlohmann::json &cfg, const std::filesystem::path &cfgDir, bool privateRoot,
                 std::string *filesProblem) {
    if (!cfg.is_object()) {
        throw std::runtime_error("the top level is not an object");
    }
    s.config = cfg;
    std::filesystem::path rootPath = get<std::string>(cfg, "root", cfgDir.string());
    s.root = rootPath.is_relative() ? cfgDir / rootPath : rootPath;
    // Only the user's own default folder counts as private. It decides how writeSystemFile opens
    // the root and whether a failed write is an error or just a reported problem.
    s.privateRoot = privateRoot && !cfg.contains("root");
    // Set anew at each load, which also clears a refusal that writeSystemFile left behind earlier.
    // While it is not empty, hostPath maps no simulated path.
    s.rootRefusal = s.privateRoot && s.root.empty() ? kNoOwnFolder : "";
    s.exeKnown = true;
    if (cfg.contains("hostExecutable") && cfg["hostExecutable"].is_null()) {
        s.exeKnown = false;
    }
    std::string exe = get<std::string>(cfg, "hostExecutable", selfExe().string());
    s.exePath = exe;
    if (exe.empty()) {
        s.exeKnown = false;
    }
    s.console = get<bool>(cfg, "console", false);
    std::string clock = get<std::string>(cfg, "clock", "real");
    if (clock != "real" && clock != "virtual") {
        throw std::runtime_error("\"clock\" is neither \"real\" nor \"virtual\"");
    }
    s.virtualClock = clock == "virtual";
    s.localBaseMs = parseLocalTime(get<std::string>(cfg, "localTime", "2024-01-15 09:30:05.000"));
    // The virtual clock starts at this many milliseconds, and GetLocalTime subtracts the same
    // number to get the time passed since loading. Change both together, or the local time no
    // longer starts at localBaseMs.
    s.ticks = 5'000'000;

    nlohmann::json os = get<nlohmann::json>(cfg, "os", nlohmann::json::object());
    if (!os.is_object()) {
        throw std::runtime_error("\"os\" is not an object");
    }
    s.major = get<DWORD>(os, "major", 10);
    s.minor = get<DWORD>(os, "minor", 0);
    s.build = get<DWORD>(os, "build", 19045);
    s.ntdllLoaded = get<bool>(os, "ntdllLoaded", true);
    s.rtlGetVersion = get<bool>(os, "rtlGetVersion", true);
    s.rtlStatus = get<std::int32_t>(os, "rtlStatus", 0);
    s.systemDirectory = utf8ToUtf16(get<std::string>(os, "systemDirectory", "C:\\Windows\\System32"));
    // The system library's machine type; -1 leaves no file (an unreadable
    // image). A system without Windows files (the sound server) gets none.
    int machine = get<int>(os, "ntdllMachine", IMAGE_FILE_MACHINE_AMD64);
    if (machine >= 0 && !s.systemDirectory.empty() && systemFiles()) {
        std::vector<unsigned char> image = peImage(static_cast<WORD>(machine));
        std::string reason;
        // Needs s.root, s.privateRoot and s.systemDirectory, so it has to come after they are set
        // above. The State's lock is already held by load.
        if (!detail::writeSystemFile(s, s.systemDirectory + u"\\ntdll.dll", image.data(), image.size(), &reason)) {
            if (!s.privateRoot) {
                throw std::runtime_error("cannot write the system library: " + reason);
            }
            *filesProblem = "the simulated system's files: " + reason;
        }
    }
    s.coInitResult = get<HRESULT>(cfg, "coInitializeResult", S_OK);
    detail::applySystemConfig(s, cfg);
    detail::applyAudioConfig(s, cfg);
    detail::applyDriverConfig(s, cfg);
}

// Reads and checks the configuration before taking the lock, then applies it under the lock. Any
// problem is printed, kept for configError and returned, but the system is left with defaults
// rather than without a configuration. Returns true only when there was nothing to report.
bool load(std::string *error, bool freshDebugOutput) {
    State &s = state();
    std::string reason;
    nlohmann::json cfg = nlohmann::json::object();
    std::filesystem::path cfgDir = defaultRoot();
    bool privateRoot = true;
    const char *env = std::getenv("HALCYD_SIM_CONFIG");
    if (env && *env) {
        privateRoot = false;
        std::filesystem::path file(env);
        cfgDir = file.parent_path();
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            reason = "cannot read the configuration file";
        } else {
            // A configuration nested deeper than any sensible one is refused before parsing.
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.size() > (4u << 20)) {
                reason = "the configuration file is larger than 4 MiB";
            } else {
                // Counts the open brackets and keeps the deepest level. Brackets inside strings do
                // not count, and a backslash hides the character after it, so an escaped quote
                // does not end the string: {"a":"[["} has depth 1, [[1]] has depth 2. Exactly 64
                // levels still pass.
                int depth = 0, maxDepth = 0;
                bool inString = false, escaped = false;
                for (char c : text) {
                    if (inString) {
                        if (escaped) {
                            escaped = false;
                        } else if (c == '\\') {
                            escaped = true;
                        } else if (c == '"') {
                            inString = false;
                        }
                    } else if (c == '"') {
                        inString = true;
                    } else if (c == '{' || c == '[') {
                        maxDepth = std::max(maxDepth, ++depth);
                    } else if (c == '}' || c == ']') {
                        --depth;
                    }
                }
                if (maxDepth > 64) {
                    reason = "the configuration nests deeper than 64 levels";
                } else {
                    // Parses without exceptions: bad JSON comes back as a discarded value, which
                    // an empty file gives as well.
                    cfg = nlohmann::json::parse(text, nullptr, false);
                    if (cfg.is_discarded()) {
                        reason = "the configuration is not valid JSON";
                    }
                }
            }
        }
        if (!reason.empty()) {
            reason = "HALCYD_SIM_CONFIG " + file.string() + ": " + reason;
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string filesProblem;
    if (reason.empty()) {
        try {
            applyConfig(s, cfg, cfgDir, privateRoot, &filesProblem);
        } catch (const std::exception &e) {
            reason = std::string("HALCYD_SIM_CONFIG ") + (env ? env : "") + ": " + e.what();
        }
    }
    if (!reason.empty()) {
        try {
            // The refused configuration may have been applied in part before it threw, so the
            // defaults are applied over it from the beginning, with the private root. A failure
            // here is swallowed, and the first reason stays the one reported.
            applyConfig(s, nlohmann::json::object(), defaultRoot(), true, &filesProblem);
        } catch (const std::exception &) {
        }
    }
    // A file that could not be written under the defaults is added to an earlier reason, or stands
    // alone; either way load returns false although the defaults are in force.
    if (!filesProblem.empty()) {
        reason += (reason.empty() ? "" : "; ") + filesProblem;
    }
    if (!reason.empty()) {
        std::cerr << "halcyd_sim: " << reason << std::endl;
    }
    s.configError = reason;
    if (freshDebugOutput) {
        clearDebugOutput();
    }
    if (error) {
        *error = reason;
    }
    return reason.empty();
}

} // namespace

bool reload(std::string *error) {
    return load(error, true);
}

std::string configError() {
    ensureLoaded();
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().configError;
}

std::filesystem::path root() {
    ensureLoaded();
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().root;
}

namespace detail {

// Maps a Windows path to a relative one below the root: \\?\c:\Windows\a.dll loses its prefix, the
// drive becomes a folder with an upper-case letter, and the result is C/Windows/a.dll. Empty for a
// host path, which starts with a slash, and when no component is left.
std::filesystem::path relativeHostPath(const std::u16string &path) {
    std::string text = utf16ToUtf8(path);
    if (!text.empty() && text[0] == '/') {
        return {};
    }
    for (const char *prefix : {"\\\\?\\", "\\??\\", "\\\\.\\"}) {
        if (text.rfind(prefix, 0) == 0) {
            text.erase(0, 4);
            break;
        }
    }
    std::string rel;
    if (text.size() >= 2 && text[1] == ':') {
        rel = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + text.substr(2);
    } else {
        rel = text;
    }
    for (char &c : rel) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Components that climb out are dropped so a system path never leaves the root.
    std::filesystem::path out;
    // Climbing components are skipped, not resolved against the one before: C:\..\..\etc becomes
    // C/etc, and C:\a\..\b becomes C/a/b.
    for (const auto &part : std::filesystem::path(rel)) {
        if (part == ".." || part == "." || part.empty() || part == "/") {
            continue;
        }
        out /= part;
    }
    return out;
}

} // namespace detail

namespace detail {

// For callers that already hold the State's lock; toHostPath is the same with loading and locking.
// A path with a leading slash is a host path and passes unchanged, even while the root is refused.
// False, with `out` empty, when a simulated path has no root to go to.
bool hostPath(const State &s, const std::u16string &path, std::filesystem::path &out) {
    std::string text = utf16ToUtf8(path);
    if (!text.empty() && text[0] == '/') {
        out = text;
        return true;
    }
    if (!s.rootRefusal.empty()) {
        out.clear();
        return false;
    }
    std::filesystem::path relative = relativeHostPath(path);
    // Joining an empty path would add a trailing separator, so the root itself is returned as it
    // stands.
    out = relative.empty() ? s.root : s.root / relative;
    return true;
}

} // namespace detail

std::filesystem::path toHostPath(const std::u16string &path) {
    ensureLoaded();
    std::lock_guard<std::mutex> lock(state().mutex);
    std::filesystem::path out;
    detail::hostPath(state(), path, out);
    return out;
}

// Empty when the simulated files have a usable root as far as is known. The reason may come from
// loading or from a later writeSystemFile that could not open the private root.
std::string filesRefusal() {
    ensureLoaded();
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().rootRefusal;
}

std::string utf16ToUtf8(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80. The second unit is used up here, hence the extra step
            // of i.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form and becomes the replacement
            // character.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Never fails: malformed input turns into U+FFFD and reading goes on after it. Stray continuation
// bytes and lead bytes that cannot begin a valid sequence (C0, C1, F5 and up) are replaced one at
// a time.
std::u16string utf8ToUtf16(const std::string &text) {
    std::u16string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            std::size_t k = 1;
            // Stops at the first byte that is no continuation or at the end of the text, and only
            // the bytes taken are skipped: E2 82 41 gives one U+FFFD and then the letter A, so a
            // cut sequence does not swallow what follows it.
            for (; k < need && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) {
                v = (v << 6) | (p[i + k] & 0x3F);
            }
            len = k;
            // Two-byte forms need no check, since a lead of C2 or more already yields at least
            // 0x80. Longer ones that encode a smaller value than their length calls for,
            // surrogates and values above 10FFFF keep the replacement character.
            bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
            if (k == need && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

namespace {
thread_local DWORD t_lastError = 0;
// The thread's COM state. The depth counts the successful CoInitializeEx calls not yet undone, and
// the kind is None exactly while it is 0.
struct ApartmentState {
    Apartment kind = Apartment::None;
    int depth = 0;
};
thread_local ApartmentState t_apartment;
} // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD GetModuleFileNameW(void *module, char16_t *buffer, DWORD size) {
    ensureLoaded();
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Only the host executable, asked for with a null module, has a name here.
        if (module != nullptr || !state().exeKnown) {
            SetLastError(126); // module not found
            return 0;
        }
        path = utf8ToUtf16(state().exePath.string());
    }
    if (size == 0 || buffer == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs a place too, so a path exactly as long as the buffer is already cut.
    // With size 5, four characters and the terminator are stored and 5 is returned, which the
    // caller can tell from success because success returns less than the size.
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), (size - 1) * sizeof(char16_t));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

HRESULT CoInitializeEx(void *, DWORD coinit) {
    ensureLoaded();
    // A forced result is returned before the apartment is touched, so the thread's kind and depth
    // stay as they were.
    HRESULT forced = state().coInitResult.load();
    if (forced != S_OK) {
        return forced;
    }
    Apartment wanted = (coinit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::MultiThreaded;
    if (t_apartment.kind == Apartment::None) {
        t_apartment.kind = wanted;
        t_apartment.depth = 1;
        return S_OK;
    }
    if (t_apartment.kind != wanted) {
        return RPC_E_CHANGED_MODE;
    }
    // A repeated call of the same kind returns S_FALSE but counts all the same, so it needs its
    // own CoUninitialize. The refusal above counts nothing.
    ++t_apartment.depth;
    return S_FALSE;
}

void CoUninitialize() {
    // Calls beyond the matching ones are ignored, so the depth never falls below 0. The thread may
    // choose another kind once the last one is undone.
    if (t_apartment.depth > 0 && --t_apartment.depth == 0) {
        t_apartment.kind = Apartment::None;
    }
}

Apartment currentApartment() {
    return t_apartment.kind;
}
int apartmentDepth() {
    return t_apartment.depth;
}
void setCoInitializeResult(HRESULT hr) {
    // Loads first, because a later first load would overwrite the value with the configured one.
    ensureLoaded();
    state().coInitResult = hr;
}

std::uint64_t GetTickCount64() {
    ensureLoaded();
    if (state().virtualClock) {
        return state().ticks.load();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Sleep(DWORD ms) {
    ensureLoaded();
    if (state().virtualClock) {
        // Virtual sleep takes no real time: it moves the clock for all threads and returns. The
        // yield lets other threads run when a caller polls in a loop.
        state().ticks += ms;
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool virtualClock() {
    ensureLoaded();
    return state().virtualClock;
}

// Moves the ticks, which the clock calls here read only when the clock is virtual. Loading comes
// first because it sets the ticks to their start and would undo the advance.
void advanceClock(std::uint64_t ms) {
    ensureLoaded();
    state().ticks += ms;
}

void GetLocalTime(SYSTEMTIME *out) {
    ensureLoaded();
    // The configured local time plus the virtual time passed: with the default of 09:30:05.000, a
    // Sleep(1500) gives 09:30:06.500.
    if (state().virtualClock) {
        *out = calendarTime(state().localBaseMs + static_cast<std::int64_t>(state().ticks.load() - 5'000'000));
        return;
    }
    *out = localTimeNow();
}

namespace {
// Only the addresses matter, as module handles that GetProcAddress can compare; the values are not
// used.
int g_ntdll, g_kernel32;

// Reached through the pointer from GetProcAddress. A structure that is missing or declares too
// small a size is refused before any configured status, and a configured failure leaves the
// structure unfilled.
std::int32_t simRtlGetVersion(RTL_OSVERSIONINFOEXW *info) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOEXW)) {
        return static_cast<std::int32_t>(0xC000000Du); // invalid parameter
    }
    if (s.rtlStatus != 0) {
        return s.rtlStatus;
    }
    info->dwMajorVersion = s.major;
    info->dwMinorVersion = s.minor;
    info->dwBuildNumber = s.build;
    info->dwPlatformId = 2;
    return STATUS_SUCCESS;
}

bool sameName(const char16_t *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<int>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // Equal only when both names end together, so "ntdll" does not match "ntdll.dll".
    return *a == 0 && *b == 0;
}
} // namespace

void *GetModuleHandleW(const char16_t *name) {
    ensureLoaded();
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    if (sameName(name, "ntdll.dll") && state().ntdllLoaded) {
        return &g_ntdll;
    }
    if (sameName(name, "kernel32.dll")) {
        return &g_kernel32;
    }
    SetLastError(126);
    return nullptr;
}

void *GetProcAddress(void *module, const char *name) {
    ensureLoaded();
    // The procedure name is compared with its case, unlike the module names in GetModuleHandleW.
    if (module == &g_ntdll && name && std::strcmp(name, "RtlGetVersion") == 0) {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().rtlGetVersion) {
            return reinterpret_cast<void *>(&simRtlGetVersion);
        }
    }
    if (void *proc = detail::newdevProc(module, name)) {
        return proc;
    }
    // A 64-bit system has no file-system redirection switches for this process.
    SetLastError(127); // procedure not found
    return nullptr;
}

DWORD GetSystemDirectoryW(char16_t *buffer, DWORD size) {
    ensureLoaded();
    std::u16string dir;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        dir = state().systemDirectory;
    }
    if (dir.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // Too small a buffer is left untouched and the needed size, terminator included, is returned:
    // 20 for C:\Windows\System32, against 19 on success. A first call with size 0 can therefore
    // ask for the length.
    if (dir.size() + 1 > size) {
        return static_cast<DWORD>(dir.size() + 1);
    }
    std::memcpy(buffer, dir.data(), dir.size() * sizeof(char16_t));
    buffer[dir.size()] = 0;
    return static_cast<DWORD>(dir.size());
}

// Asked by the logger when it is made, which may be from a log line written
// under the system's lock: read without it.
void *GetConsoleWindow() {
    ensureLoaded();
    static int window;
    return state().console.load() ? &window : nullptr;
}

bool writePeFile(const std::filesystem::path &path, WORD machine, WORD optionalHeaderSize, DWORD checksum, WORD magic) {
    std::vector<unsigned char> bytes = peImage(machine, optionalHeaderSize, checksum, magic);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace detail {

// Call it with the State's lock held: it reads the root and may set rootRefusal, which other
// threads read under that lock. Missing folders on the way to the file are made by
// Folder::writeFile.
bool writeSystemFile(State &s, const std::u16string &path, const void *data, std::size_t size, std::string *reason) {
    std::filesystem::path relative = relativeHostPath(path);
    if (relative.empty()) {
        *reason = utf16ToUtf8(path) + " is no path of the simulated system";
        return false;
    }
    Folder root;
    if (s.privateRoot) {
        // Reached from the state folder down without following a link (the
        // state folder may be one that other users share), the state folder
        // only through a link no one else can have planted.
        root = s.root.empty() ? Folder() : openStateFolder(reason);
        if (root) {
            root = root.privateSubfolder(kPrivateRootName, reason);
        } else if (s.root.empty()) {
            *reason = kNoOwnFolder;
        }
        if (!root) {
            // Failing to reach the private root refuses all simulated paths from now until the
            // next load, through hostPath. A failure to write the single file below it does not.
            s.rootRefusal = *reason;
            return false;
        }
    } else {
        // A root named by a configuration is the user's choice, so its links are followed and it
        // may be shared; writeFile still follows none below it.
        root = Folder::openNamed(s.root, reason);
    }
    // When the root did not open, its reason is already set and writeFile is not tried.
    return root && root.writeFile(relative, data, size, reason);
}

} // namespace detail

} // namespace halcyd::sim
