/*
 * Lists, inspects, starts and ends Linux processes through /proc, signals and posix_spawn, behind
 * a ProcessApi that can be replaced at run time. processApi() picks the installed override or the
 * built-in instance, and the free functions at the end go through it, so they work with either. A
 * spawned child is held by a LinuxProcess until wait() collects its exit status; a handle dropped
 * earlier passes the child to the instance's shared reaper. Failures of spawn and executablePath
 * are reported as Win32 error codes.
 */
#include "platform/processes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_environment.h"
#include "platform/child_reaper.h"
#include "platform/last_error.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Gives -1 on failure, for instance on a kernel without this call; wait() and the destructor allow
// for that.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Handle to one child of this process. Until waitpid collects the child, its pid cannot be given
// to another process, so signals reach the right one; reaped_ marks the end of that guarantee. The
// pidfd belongs to the handle until it is closed or passed to the reaper.
class LinuxProcess : public Process {
public:
    LinuxProcess(pid_t pid, ChildReaper &reaper) : pid_(pid), pidfd_(pidfdOpen(pid)), reaper_(reaper) {}
    ~LinuxProcess() override {
        if (reaped_) {
            if (pidfd_ >= 0) {
                ::close(pidfd_);
            }
            return;
        }
        // A child nobody waited for goes to the process layer's reaper (with
        // its pidfd), so it leaves no zombie and no thread of its own.
        reaper_.adopt(pid_, pidfd_);
    }

    uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

    WaitResult wait(std::chrono::milliseconds timeout, int &exitCode) override {
        // The kernel hands out an exit status once, so later calls answer from the stored code.
        if (reaped_) {
            exitCode = exitCode_;
            return WaitResult::Exited;
        }
        if (pidfd_ >= 0) {
            // Fixed once, so a wait of 500 ms interrupted by a signal after 200 ms goes on for
            // about 300 ms rather than starting over.
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{pidfd_, POLLIN, 0};
                // Clamped at 0 because poll takes a negative timeout as "wait forever".
                const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
                if (rc > 0) {
                    break;
                }
                if (rc == 0) {
                    return WaitResult::Timeout;
                }
                if (errno != EINTR) {
                    return WaitResult::Failed;
                }
            }
        }
        int status = 0;
        pid_t rc;
        do {
            // With a pidfd, poll has already reported the exit, so the plain call does not block.
            // Without one, WNOHANG returns 0 for a child that still runs, which becomes Timeout
            // below.
            rc = ::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            return WaitResult::Timeout;
        }
        if (rc < 0) {
            return WaitResult::Failed;
        }
        reaped_ = true;
        // A normal exit is tested first, so a child that ended by itself before the kill arrived
        // keeps its real code. After terminate(3), death by SIGKILL reports 3; death by another
        // signal reports 128 plus its number, such as 139 for SIGSEGV (11).
        if (WIFEXITED(status)) {
            exitCode_ = WEXITSTATUS(status);
        } else if (terminatedWith_ >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            exitCode_ = terminatedWith_;
        } else {
            exitCode_ = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        exitCode = exitCode_;
        return WaitResult::Exited;
    }

    bool terminate(int exitCode) override {
        // Once collected, the pid may already belong to an unrelated process, so no signal is
        // sent.
        if (reaped_) {
            return false;
        }
        // Just remembers the wanted code and sends the signal; the child still has to be collected
        // by wait() or the reaper.
        terminatedWith_ = exitCode;
        return ::kill(pid_, SIGKILL) == 0;
    }

private:
    pid_t pid_;
    int pidfd_;
    ChildReaper &reaper_;
    bool reaped_ = false;
    int exitCode_ = 0;
    int terminatedWith_ = -1;
};

// The btime line holds the boot time in whole seconds since the epoch. Start times in /proc count
// from boot, so this is the base that makes them wall-clock times.
std::optional<std::chrono::system_clock::time_point> bootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            return std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(line.c_str() + 6)));
        }
    }
    return std::nullopt;
}

// Parses /proc/<pid>/stat: the name in parentheses may hold blanks and ')'.
bool readStat(uint32_t pid, std::string &comm, uint32_t &ppid, unsigned long long &startTicks) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return false;
    }
    // Taking the first '(' and the last ')' keeps a name such as "a) b" whole; splitting at blanks
    // from the start would shift the fields after it.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) {
        fields.push_back(field);
    }
    // Fields after the name start at field 3 (state); ppid is field 4, starttime field 22.
    if (fields.size() < 20) {
        return false;
    }
    // The index is the field number minus 3: field 4 is fields[1] and field 22 is fields[19],
    // hence the minimum of 20.
    ppid = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

std::optional<fs::path> readExe(uint32_t pid, uint32_t *error) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A process that is gone counts as an invalid parameter, other failures as access denied. The
    // caller may pass nullptr when the reason does not matter.
    if (ec) {
        if (error) {
            *error = (ec.value() == ENOENT || ec.value() == ESRCH) ? error::kInvalidParameter : error::kAccessDenied;
        }
        return std::nullopt;
    }
    std::string text = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix to the link once the executable's file has been removed, as when a
    // program is updated while it runs. Without it the path and file name match the ones the
    // program was started from.
    if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        text.resize(text.size() - kDeleted.size());
    }
    if (error) {
        *error = 0;
    }
    return fs::path(text);
}

class LinuxProcessApi : public ProcessApi {
public:
    std::vector<ProcessInfo> snapshot() override {
        std::vector<ProcessInfo> out;
        DIR *dir = ::opendir("/proc");
        if (!dir) {
            return out;
        }
        const auto boot = bootTime();
        const long ticks = ::sysconf(_SC_CLK_TCK);
        while (dirent *e = ::readdir(dir)) {
            char *end = nullptr;
            const unsigned long pid = std::strtoul(e->d_name, &end, 10);
            // Names such as "self" or "meminfo" leave characters unparsed, so just the numeric
            // process folders pass.
            if (!end || *end || pid == 0) {
                continue;
            }
            ProcessInfo info;
            info.pid = static_cast<uint32_t>(pid);
            std::string comm;
            unsigned long long start = 0;
            if (!readStat(info.pid, comm, info.parentPid, start)) {
                continue; // ended meanwhile
            }
            // With 100 ticks a second, a start of 12345 ticks is 123450 ms after boot. Multiplying
            // before dividing keeps the part below a second.
            if (boot && ticks > 0) {
                info.creationTime =
                    *boot + std::chrono::milliseconds(start * 1000 / static_cast<unsigned long long>(ticks));
            }
            // The exe link of another user's process is usually unreadable; the name from stat
            // then stands in, which the kernel cuts to 15 characters, and exePath stays empty.
            if (auto exe = readExe(info.pid, nullptr)) {
                info.exePath = *exe;
                info.exeName = exe->filename().string();
            } else {
                info.exeName = comm;
            }
            out.push_back(std::move(info));
        }
        ::closedir(dir);
        return out;
    }

    std::optional<fs::path> executablePath(uint32_t pid, uint32_t *error) override {
        if (pid == 0) {
            if (error) {
                *error = error::kInvalidParameter;
            }
            return std::nullopt;
        }
        return readExe(pid, error);
    }

    std::optional<std::chrono::system_clock::time_point> creationTime(uint32_t pid) override {
        std::string comm;
        uint32_t ppid = 0;
        unsigned long long start = 0;
        const auto boot = bootTime();
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (pid == 0 || !boot || ticks <= 0 || !readStat(pid, comm, ppid, start)) {
            return std::nullopt;
        }
        // The same arithmetic as in snapshot(), so both give equal times for one process as long
        // as the boot time reads the same.
        return *boot + std::chrono::milliseconds(start * 1000 / static_cast<unsigned long long>(ticks));
    }

    uint32_t currentPid() override { return static_cast<uint32_t>(::getpid()); }

    std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const SpawnOptions &options,
                                   uint32_t *error) override {
        auto fail = [error](uint32_t code) -> std::unique_ptr<Process> {
            if (error) {
                *error = code;
            }
            setLastError(code);
            return nullptr;
        };
        if (argv.empty() || argv[0].empty()) {
            return fail(error::kInvalidParameter);
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            // The pointers borrow from argv, which must stay unchanged until the spawn call
            // returns. The cast only fits the C signature.
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
        for (int i = 0; i < 3; ++i) {
            // A negative descriptor leaves the child with this process's own stream. The actions
            // run in the order added, so these copies must come before the closing of everything
            // from 3 up, which would otherwise close their sources.
            if (fds[i] >= 0) {
                posix_spawn_file_actions_adddup2(&actions, fds[i], i);
            }
        }
        // A child gets its three standard descriptors and nothing else, as a
        // process started without handle inheritance does. Libraries make
        // descriptors without close-on-exec (a D-Bus autolaunch pipe, for one):
        // a long-lived child that inherited such a pipe's write end would keep
        // its reader waiting for an end that never comes.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!options.workingDirectory.empty()) {
            // Runs in the child before the program is loaded, so a relative argv[0] with a slash
            // is resolved against the new directory.
            posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Blocked and ignored signals survive exec. The child starts with an empty mask and
        // default handling, so that, for example, a SIGTERM blocked in the calling thread still
        // ends it.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options.detached) {
            // A session of its own detaches the child from this process's terminal and its hangup
            // signal.
            flags |= POSIX_SPAWN_SETSID;
        }
        posix_spawnattr_setflags(&attr, flags);

        // The environment this process was started with, not what it set for its own libraries.
        ChildEnvironment environment;
        pid_t pid = -1;
        // A name with a slash is used as a path; a bare name is searched for in PATH.
        const bool hasSlash = argv[0].find('/') != std::string::npos;
        const int rc = hasSlash ? ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environment.envp())
                                : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environment.envp());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself instead of setting errno.
        if (rc != 0) {
            return fail(win32ErrorFromErrno(rc));
        }
        // A detached start returns nullptr just as a failure does, so this 0 and the last error
        // are what tell the two apart.
        if (error) {
            *error = 0;
        }
        setLastError(0);
        auto process = std::make_unique<LinuxProcess>(pid, reaper_);
        if (options.detached) {
            // Nobody waits for a detached child: the handle's destructor hands it to the reaper.
            return nullptr;
        }
        return process;
    }

    // Pid 0 must be refused: kill would send the signal to this process's whole group.
    bool terminate(uint32_t pid) override { return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

    bool readEnvironment(uint32_t pid, std::map<std::string, std::string> &environment) override {
        environment.clear();
        if (pid == 0) {
            return false;
        }
        // Readable only for processes of this user: the kernel checks that for us.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        if (!in) {
            return false;
        }
        // An environment larger than the kernel's argument limit cannot exist; stop reading there.
        constexpr size_t kMaxBytes = 2 * 1024 * 1024;
        std::string entry;
        size_t total = 0;
        while (std::getline(in, entry, '\0')) {
            total += entry.size() + 1;
            // Entries read before the limit are kept, and the call still succeeds.
            if (total > kMaxBytes) {
                break;
            }
            const size_t eq = entry.find('=');
            // Splits at the first '=', so "A=b=c" gives "b=c" for A, and skips entries without a
            // name. emplace keeps the first of two equal names.
            if (eq != std::string::npos && eq > 0) {
                environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
            }
        }
        // Reaching the end of the data sets eof and fail but not bad, so a normal end counts as
        // success.
        return !in.bad();
    }

private:
    // Declared last: it outlives every handle this instance made, and its end
    // joins its thread.
    ChildReaper reaper_;
};

LinuxProcessApi g_linux;
std::atomic<ProcessApi *> g_processApiOverride{nullptr};

} // namespace

ProcessApi &processApi() {
    ProcessApi *api = g_processApiOverride.load();
    return api ? *api : g_linux;
}

// Takes no ownership: the object must outlive its use, including references already obtained from
// processApi(). nullptr brings back the built-in instance.
void setProcessApi(ProcessApi *api) {
    g_processApiOverride.store(api);
}

std::optional<fs::path> processSysroot(uint32_t pid) {
    std::map<std::string, std::string> environment;
    if (!processApi().readEnvironment(pid, environment)) {
        return std::nullopt;
    }
    // The same rule as sysrootPath(), applied to the other process's environment.
    const auto sysroot = environment.find("QUILLON_SYSROOT");
    // An empty variable counts as unset and falls through to HOME. With neither usable, there is
    // no answer rather than a guess.
    if (sysroot != environment.end() && !sysroot->second.empty()) {
        return fs::path(sysroot->second);
    }
    const auto home = environment.find("HOME");
    if (home == environment.end() || home->second.empty()) {
        return std::nullopt;
    }
    return fs::path(home->second) / ".local" / "share" / "quillon-sysroot";
}

bool isProcessOfThisSysroot(uint32_t pid) {
    const std::optional<fs::path> theirs = processSysroot(pid);
    // A process whose environment cannot be read, or has ended, counts as not belonging here.
    if (!theirs) {
        return false;
    }
    std::error_code ec1;
    std::error_code ec2;
    // Resolving links and ".." lets two spellings of one folder compare equal; the weak form
    // accepts a path whose last parts do not exist. A failed call returns an empty path, so
    // without the error checks two failures would compare as a match.
    const fs::path a = fs::weakly_canonical(*theirs, ec1);
    const fs::path b = fs::weakly_canonical(sysrootPath(), ec2);
    return !ec1 && !ec2 && a == b;
}

std::vector<ProcessInfo> findProcessesByName(std::string_view name) {
    std::vector<ProcessInfo> out;
    // Names given with the host's ".exe" extension also find executables
    // that carry none, as programs here do.
    std::string_view bare = name;
    // "App.EXE" finds both "app.exe" and "app", but "app" does not find "app.exe". A name of just
    // ".exe" is left whole, so the bare form does not become empty.
    if (bare.size() > 4 && equalsIgnoreAsciiCase(bare.substr(bare.size() - 4), ".exe")) {
        bare.remove_suffix(4);
    }
    for (auto &p : processApi().snapshot()) {
        if (equalsIgnoreAsciiCase(p.exeName, name) || equalsIgnoreAsciiCase(p.exeName, bare)) {
            out.push_back(std::move(p));
        }
    }
    return out;
}

} // namespace platform
