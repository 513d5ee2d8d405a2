#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The folder that holds the simulated Windows host's state: QUILLON_SYSROOT,
// or ~/.local/share/quillon-sysroot (the home folder as platform::homeFolder
// finds it), which is made as this user's private folder. A relative name is
// taken from the working folder, and the result is the folder the name leads
// to as the kernel resolves it: absolute, with every link followed and every
// "." and ".." settled, so that the folder checkSysroot checks is the folder
// every use reaches. Read afresh on every call, because each test points the
// variable at its own folder. Empty, with an error logged once, when neither
// is known: never a shared folder such as /tmp. Everything below depends on it
// and is empty (or fails) then.
std::filesystem::path sysrootPath();
// Puts sysrootPath() into a QUILLON_SYSROOT that names the sysroot otherwise
// (relative, or through links), so that every process started from here,
// whatever its working folder, uses the folder this one checks. A name whose
// way the check refuses (another user's link on it) is left as it is, for
// checkSysroot to refuse. Call once at start-up, before any thread.
void fixSysrootPath();
// `relative` below the sysroot; empty when there is no sysroot, so that
// nothing lands relative to the working folder instead.
std::filesystem::path sysrootFile(const std::filesystem::path &relative);

// A folder below the sysroot, made when missing (never writable by group or
// others, whatever the umask) once the sysroot has passed checkSysroot's check;
// empty when the sysroot is refused or there is none.
std::filesystem::path sysrootFolder(const std::filesystem::path &relative);

// Whether the sysroot can be used, made when missing (and only once the check
// has passed: nothing is made where it refuses). The default one is made this
// user's private folder (0700); one that QUILLON_SYSROOT names must be a real
// folder of this user's that others cannot write to, below folders no other
// user can swap it out of. Write access through a group only this user belongs
// to is the user's own (platform::othersCanWrite); a link of this user's (or
// root's) on the way is followed, and the folder it leads to is what is
// checked. False with the reason otherwise (also logged once), and with what
// the person can do about it in `advice` when given; everything below a
// refused sysroot fails or is empty.
bool checkSysroot(std::string *reason, std::string *advice = nullptr);

// Creates the sysroot's standard folders (registry, ProgramData, the user's
// AppData and Downloads, Temp, services, run). Returns false when the sysroot
// cannot be created or there is none.
bool ensureSysrootFolders();

// The login name of the user this process runs as ("user" when unknown).
std::string currentUserName();

enum class KnownFolder {
    ProgramData,    // common application data (CSIDL_COMMON_APPDATA)
    RoamingAppData, // per-user roaming application data (CSIDL_APPDATA)
    LocalAppData,   // per-user local application data
    Downloads,      // where received files a person keeps go (see knownFolder)
    Temp,
    Windows,       // the simulated Windows folder
    System,        // its System32 folder
    ProgramFolder, // the folder of this process's executable (not in the sysroot)
};

// The folder, created when missing (except the program folder). Empty on failure.
// Downloads is the one folder of the person's desktop: the folder that
// host.ini's "downloads" (section "host") names, else, on a person's desktop
// (platform/host_desktop.h: Qt draws on a display, DISPLAY or WAYLAND_DISPLAY,
// not offscreen), the XDG user dirs' download folder, else the simulated
// user's; the choice is logged.
std::filesystem::path knownFolder(KnownFolder folder);

// The temporary folder as GetTempPath gives it: ending with a separator;
// empty without a sysroot.
std::string tempPathWithSeparator();

// This process's executable file and its folder.
std::filesystem::path executablePath();
std::filesystem::path executableFolder();

// <sysroot>/run, created when missing: sockets and lock files of named objects
// (empty without a sysroot, and so is every runObjectPath).
std::filesystem::path runFolder();

// A path in runFolder() for a named object ("Global\Name" and the like) with the
// given suffix (".lock", ".sock"). Characters other than letters, digits, '-',
// '_' and '.' become '_'; when the result would be longer than maxLength bytes
// the name is replaced by its SHA-256, so socket paths stay under the 108-byte
// limit of sun_path.
std::filesystem::path runObjectPath(std::string_view name, std::string_view suffix, size_t maxLength = 107);

// The simulated host's configuration file, <sysroot>/host.ini (section "host");
// empty without a sysroot.
std::filesystem::path hostConfigPath();

} // namespace platform
