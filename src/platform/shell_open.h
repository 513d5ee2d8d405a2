#pragma once

// The shell of the simulated host: ShellExecuteExW and ShellExecuteW.
//
// Programs are started through the process spawn with an argument vector (the
// parameter text is split by the host's command-line rules, never handed to a
// shell); documents and folders go to "xdg-open". The verb "runas" first asks
// for elevation, which the host's configuration can decline (host.ini, section
// "host", key "elevation" = "decline"). "net.exe" with "start <service>" or
// "stop <service>" is the host's own tool: it maps to the service control
// manager.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;

struct ShellExecuteInfo {
    std::string verb;       // empty or "open"; "runas" for elevation
    std::string file;       // program, document or folder (UTF-8)
    std::string parameters; // command-line text for a program
    std::string directory;  // working folder; empty for the caller's
    int show = kSwShowNormal;
};

// ShellExecuteExW: 0 on success, else the Win32 error (1223 when elevation was
// declined, 2 when the file does not exist, the service manager's error for
// "net.exe"). The last error is set to the same value.
uint32_t shellExecuteEx(const ShellExecuteInfo &info);

// ShellExecuteW: a value above 32 on success; on failure the host's small
// error value (2 file not found, 3 path not found, 5 access denied, 31 no
// program for the document) with the Win32 error as the last error.
intptr_t shellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                      std::string_view directory, int show);

// Splits a command-line text into arguments as the host's C runtime does:
// blanks separate, double quotes group, 2n backslashes before a quote give n
// backslashes and open or close the group, 2n+1 give n and a literal quote,
// other backslashes are literal, and "" inside a group is one quote.
std::vector<std::string> splitCommandLine(std::string_view text);

} // namespace platform
