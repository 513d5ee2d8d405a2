#pragma once

// The simulated Windows that the library runs on here. One instance per
// process, shared by the library, its host and the tests: a test writes a
// JSON configuration, points HALCYD_SIM_CONFIG at it and calls reload(); the
// library then sees that system, and the test reads back what the library did
// (last error, debugger output, ...).
//
// The functions carry the names of the system calls they stand for, with the
// return values and last-error codes the library compares. Windows paths that
// come from this system ("C:\Windows\System32") are files under root(), found
// through toHostPath().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halcydsdk/sim/win_types.h"

namespace halcyd::sim {

// Loads the configuration named by HALCYD_SIM_CONFIG (defaults when unset).
// A malformed file is refused: the defaults stay, the reason is returned in
// *error, kept for configError() and written to stderr. So is a private
// folder that cannot be used for the defaults' files (another user's, open
// to others' writes, a link there, or one in the state folder's place that
// another user may have planted).
bool reload(std::string *error = nullptr);
std::string configError();

// The folder under which Windows paths of this system live: the config
// file's folder unless the config names one; without a configuration the
// user's private <state folder>/simulated (0700, see Folder::openPrivate),
// never a shared folder. On the sound server none of its files are written.
std::filesystem::path root();

// Maps a path to a file here: a Windows path ("C:\x\y", "\\?\C:\x") lands under
// root() ("<root>/C/x/y"); a POSIX path is returned unchanged. While the
// private folder is refused (see reload) a Windows path maps to nothing (an
// empty path), and the file functions below it answer ERROR_ACCESS_DENIED.
std::filesystem::path toHostPath(const std::u16string &path);
// Why the system keeps none of its files (its private folder was refused, see
// reload); empty while it keeps them.
std::string filesRefusal();

// Text conversion as the system does it (ill-formed input becomes U+FFFD).
std::string utf16ToUtf8(const std::u16string &text);
std::u16string utf8ToUtf16(const std::string &text);

// Last error, per thread.
DWORD GetLastError();
void SetLastError(DWORD code);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Host executable path (module null only). 0 with last error when unknown.
DWORD GetModuleFileNameW(void *module, char16_t *buffer, DWORD size);

// Per-thread COM apartments.
enum class Apartment { None, MultiThreaded, SingleThreaded };
HRESULT CoInitializeEx(void *reserved, DWORD coinit);
void CoUninitialize();
Apartment currentApartment();
int apartmentDepth();
// Makes every later CoInitializeEx on any thread answer `hr` (S_OK: normal).
void setCoInitializeResult(HRESULT hr);

// Clock: virtual in tests ("clock": "virtual"), where Sleep advances the time
// at once; real time otherwise.
std::uint64_t GetTickCount64();
void Sleep(DWORD ms);
void GetLocalTime(SYSTEMTIME *time);
bool virtualClock();
void advanceClock(std::uint64_t ms);

// Modules and the version query.
using RtlGetVersionFn = std::int32_t (*)(RTL_OSVERSIONINFOEXW *);
void *GetModuleHandleW(const char16_t *name);
void *GetProcAddress(void *module, const char *name);
DWORD GetSystemDirectoryW(char16_t *buffer, DWORD size);

void *GetConsoleWindow();

// Debugger output: kept for tests (the newest 10000 lines) and copied to
// stderr. The library's log lines land here when it has no log file, from
// wherever they are written, so this takes no lock of the system and loads
// nothing; a reload empties it.
void OutputDebugStringW(const char16_t *text);
std::vector<std::u16string> debugOutput();
void clearDebugOutput();

// Writes a small PE image (DOS header, signature, file header, optional
// header of `optionalHeaderSize` bytes). Fixture for the version check.
bool writePeFile(const std::filesystem::path &path, WORD machine, WORD optionalHeaderSize = 240, DWORD checksum = 0,
                 WORD magic = 0x020B);

} // namespace halcyd::sim
