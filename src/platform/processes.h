#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of a process snapshot (the host's process walk).
struct ProcessInfo {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::string exeName;           // file name of the executable ("QuillonProbe")
    std::filesystem::path exePath; // empty when it cannot be read (another user's process)
    std::chrono::system_clock::time_point creationTime;
};

struct SpawnOptions {
    std::filesystem::path workingDirectory; // empty: the caller's
    // Detached: the child runs in its own session, is never this process's
    // child (nobody has to wait for it) and gets no handle.
    bool detached = false;
    // Descriptors for the child's standard input, output and error; -1 keeps the caller's.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// A started child process.
class Process {
public:
    enum class WaitResult { Exited, Timeout, Failed };

    virtual ~Process() = default;
    virtual uint32_t pid() const = 0;
    // Waits at most `timeout` for the child to end; Exited gives its exit code
    // (a child ended by a signal reports 128 plus the signal number, one ended by
    // terminate() the code given there).
    virtual WaitResult wait(std::chrono::milliseconds timeout, int &exitCode) = 0;
    virtual bool terminate(int exitCode) = 0;
};

// The host's process functions. Tests replace the instance with a fake
// (tests/support/fake_processes.h) to control what a snapshot shows.
class ProcessApi {
public:
    virtual ~ProcessApi() = default;

    // All processes of the machine that this user can see.
    virtual std::vector<ProcessInfo> snapshot() = 0;
    // The executable path of a process; nullopt with a Win32 error (5 access
    // denied, 87 no such process) when it cannot be read.
    virtual std::optional<std::filesystem::path> executablePath(uint32_t pid, uint32_t *error = nullptr) = 0;
    // When the process was created; nullopt when it does not exist.
    virtual std::optional<std::chrono::system_clock::time_point> creationTime(uint32_t pid) = 0;
    virtual uint32_t currentPid() = 0;
    // Starts argv[0] (a path, or a name searched in PATH) with exactly these
    // arguments: no command line, no shell. Null with a Win32 error on failure;
    // a detached start also gives null on success (check *error == 0).
    virtual std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const SpawnOptions &options,
                                           uint32_t *error = nullptr) = 0;
    // TerminateProcess by id.
    virtual bool terminate(uint32_t pid) = 0;
    // The environment a process was started with; false when it cannot be read
    // (another user's process, or one that ended). The default reads nothing.
    virtual bool readEnvironment(uint32_t pid, std::map<std::string, std::string> &environment) {
        (void)pid;
        environment.clear();
        return false;
    }
};

ProcessApi &processApi();
// Replaces the instance (not owned); null restores the Linux one.
void setProcessApi(ProcessApi *api);

// The snapshot entries whose executable name equals `name` ignoring case, as
// the host compares file names. A name ending in ".exe" also matches the
// executable without that extension.
std::vector<ProcessInfo> findProcessesByName(std::string_view name);

// The sysroot a process works in, from its environment (QUILLON_SYSROOT, else
// the default under its HOME); nullopt when its environment cannot be read.
// Processes of another sysroot belong to another simulated host.
std::optional<std::filesystem::path> processSysroot(uint32_t pid);

// Whether the process runs against this process's sysroot.
bool isProcessOfThisSysroot(uint32_t pid);

} // namespace platform
