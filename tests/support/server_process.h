#pragma once

// The child processes of the tests' private sound servers: started with an
// environment of their own, their output in a log file, and ended and reaped
// by their owner.
//
//   pid_t pid = quillon::test::spawnServerProcess({"pipewire"}, {"XDG_RUNTIME_DIR=" + runtime}, log);
//   quillon::test::endServerProcess(pid);
//
// Use from the test thread.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillon::test {

// This process's environment without the variables that lead a sound server
// or its clients to the user's own (HOME, XDG_*_DIR, _DIRS and _HOME, PULSE_SERVER,
// DISPLAY, DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_*), then `extra`. The child's
// standard output and error go to `log` (appended). It ends with this process,
// should the test crash. -1 when it cannot start.
pid_t spawnServerProcess(const std::vector<std::string> &args, const std::vector<std::string> &extra,
                         const std::filesystem::path &log);
// SIGTERM, reaped within a bound, then SIGKILL; `pid` becomes -1.
void endServerProcess(pid_t &pid);
// Whether `pid` (a child) has ended; it is reaped then and `pid` becomes -1.
bool serverProcessEnded(pid_t &pid);
bool socketAccepts(const std::filesystem::path &path);
// Where `program` is found in PATH; empty when nowhere.
std::string programPath(const std::string &program);
bool programInstalled(const std::string &program);

} // namespace quillon::test
