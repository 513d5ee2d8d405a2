/*
 * Audits and runs child processes and answers questions about running ones, with process access
 * going through the platform layer. The PowerShell runner carries the strict order: make the pipe,
 * spawn, close the write end held here, drain the output, then wait for the exit. Draining comes
 * before waiting because a child blocked on a full pipe would not exit. Reading and waiting share
 * a single deadline. The lookups by name build on the platform's process list, and the variant
 * that returns paths also calls the path lookup for each match.
 */
#include "biz_common/utils/process_utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/log/log.h"
#include "platform/last_error.h"
#include "platform/processes.h"
#include "platform/text.h"

bool AuditProcessLaunchRisk(const std::string &tag, const std::string &program, const std::string &arguments,
                            const std::string &workingFolder) {
    // Plain case-sensitive substring search, so a hit is only a hint: an argument "/config" sets
    // hasCmdShell because it contains "/c".
    auto has = [](const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; };
    const bool hasCmdShell = has(program, "cmd.exe") || has(arguments, "cmd.exe") || has(arguments, "/c");
    const bool hasParentTraversal = has(program, "..\\") || has(program, "../") || has(arguments, "..\\") ||
                                    has(arguments, "../") || has(workingFolder, "..\\") || has(workingFolder, "../");
    const bool hasPipeOrRedirect = has(arguments, "|") || has(arguments, ">") || has(arguments, "<");
    const bool hasEnvExpansion = has(program, "%") || has(arguments, "%") || has(workingFolder, "%");
    if (!hasCmdShell && !hasParentTraversal && !hasPipeOrRedirect && !hasEnvExpansion) {
        return false;
    }
    LOG_WARN(LogModule::Global) << "[SEC_AUDIT][ProcessLaunch][" << tag << "]"
                                << " hasCmdShell=" << (hasCmdShell ? 1 : 0)
                                << " hasParentTraversal=" << (hasParentTraversal ? 1 : 0)
                                << " hasPipeOrRedirect=" << (hasPipeOrRedirect ? 1 : 0)
                                << " hasEnvExpansion=" << (hasEnvExpansion ? 1 : 0) << " exeLen=" << program.size()
                                << " argLen=" << arguments.size() << " cwdLen=" << workingFolder.size();
    return true;
}

bool ExecutePowerShellCommand(const std::vector<std::u16string> &arguments, std::string *output,
                              std::chrono::milliseconds timeout) {
    // Both stay -1 when no output is wanted; the checks for >= 0 further down then skip the
    // closes.
    int fds[2] = {-1, -1};
    if (output) {
        output->clear();
        // O_CLOEXEC keeps the pipe ends from leaking into other programs started meanwhile. A
        // stray copy of the write end would hold back the end of file that the read loop waits
        // for.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            LOG_ERROR(LogModule::Global) << "CreatePipe failed: " << platform::win32ErrorFromErrno(errno);
            return false;
        }
    }
    std::vector<std::string> argv{"powershell", "-WindowStyle", "Hidden", "-NoProfile", "-Command"};
    for (const auto &a : arguments) {
        argv.push_back(platform::utf16ToUtf8(a));
    }
    platform::SpawnOptions options;
    options.stdoutFd = fds[1];
    options.stderrFd = fds[1];
    uint32_t error = 0;
    auto child = platform::processApi().spawn(argv, options, &error);
    // Must happen before reading: read reports end of file only once every write end is closed, so
    // keeping this one open would make each captured run last until the deadline.
    if (fds[1] >= 0) {
        ::close(fds[1]);
    }
    if (!child) {
        if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        LOG_ERROR(LogModule::Global) << "CreateProcess failed: " << error;
        return false;
    }
    // One deadline covers both phases: with a timeout of 60 s and output that ends after 45 s, the
    // wait for the exit gets the remaining 15 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Clamped at zero because poll takes a negative timeout as "wait for ever". At zero it still
    // picks up data that is already there.
    auto remaining = [deadline] {
        return std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    bool timedOut = false;
    if (output) {
        char buffer[4096];
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(remaining().count()));
            // Zero means that the deadline passed with the pipe still open, be it held by the
            // child or by a process that inherited it.
            if (rc == 0) {
                timedOut = true;
                break;
            }
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Other poll errors end the capture but don't count as a timeout; the child's exit
                // code still decides the result.
                break;
            }
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // Each chunk counts up to its first NUL byte, as the output is text.
            const std::string_view chunk(buffer, static_cast<size_t>(n));
            output->append(chunk.substr(0, chunk.find('\0')));
        }
        ::close(fds[0]);
        // The cast matters: isspace is undefined for negative values, which bytes above 0x7F
        // become where char is signed. "ok \r\n" ends up as "ok".
        while (!output->empty() && std::isspace(static_cast<unsigned char>(output->back()))) {
            output->pop_back();
        }
    }
    int exitCode = -1;
    // After a read timeout the wait is skipped and the child is ended at once. The second wait
    // gives it up to 5 s to finish, so a call can outlast its timeout by that much. Output read so
    // far stays with the caller.
    if (timedOut || child->wait(remaining(), exitCode) != platform::Process::WaitResult::Exited) {
        child->terminate(1);
        child->wait(std::chrono::seconds(5), exitCode);
        LOG_ERROR(LogModule::Global) << "PowerShell command timed out after " << timeout.count() << " ms";
        return false;
    }
    if (exitCode != 0) {
        LOG_ERROR(LogModule::Global) << "PowerShell command failed with exit code " << exitCode;
        if (output) {
            LOG_INFO(LogModule::Global) << "Output: " << *output;
        }
        return false;
    }
    return true;
}

std::u16string GetExePath(uint32_t processId) {
    uint32_t error = 0;
    const auto path = platform::processApi().executablePath(processId, &error);
    if (!path) {
        // A process that does not exist fails at the open; one we may not read fails at the path.
        if (error == platform::error::kAccessDenied) {
            LOG_WARN(LogModule::Global) << "Failed to get file path for process " << processId << ". err: " << error;
        } else {
            LOG_WARN(LogModule::Global) << "Failed to open process " << processId << ". err: " << error;
        }
        return {};
    }
    return platform::utf8ToUtf16(path->string());
}

int ProcessRunningTimeSeconds() {
    // The age is measured on the system clock, which can be set back; a creation time that then
    // lies in the future gives 0. Fractions are cut off, so 12.9 s gives 12.
    auto &api = platform::processApi();
    const auto created = api.creationTime(api.currentPid());
    if (!created) {
        LOG_ERROR(LogModule::Global) << "Failed to get process time, err:" << platform::error::kInvalidParameter;
        return 0;
    }
    const auto elapsed = std::chrono::system_clock::now() - *created;
    if (elapsed.count() < 0) {
        return 0;
    }
    return static_cast<int>(std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count());
}

void getProcessesByName(const std::u16string &name, std::vector<std::pair<uint32_t, std::u16string>> &processes) {
    for (const auto &p : platform::findProcessesByName(platform::utf16ToUtf8(name))) {
        // A process can exit between the listing and this lookup, or refuse access. Its entry is
        // still added, with an empty path, so callers must expect one.
        processes.emplace_back(p.pid, GetExePath(p.pid));
    }
}

void getProcessIdsByName(const std::u16string &name, std::vector<uint32_t> &processIds) {
    for (const auto &p : platform::findProcessesByName(platform::utf16ToUtf8(name))) {
        processIds.push_back(p.pid);
    }
}

bool closeHandle(int handle) {
    // Descriptor 0 is valid and gets closed; a negative value gives false without reaching close.
    return handle >= 0 && ::close(handle) == 0;
}

bool freeLibraryHandle(void *module) {
    // dlclose returns 0 on success and drops one reference, so the library may stay loaded while
    // others hold it.
    return module && ::dlclose(module) == 0;
}

bool closeRegistryKey(platform::registry::Key &key) {
    if (!key.valid()) {
        return false;
    }
    key.close();
    return true;
}
