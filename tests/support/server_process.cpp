/*
 * Forks and executes helper programs for tests and follows them until they are reaped. The parent
 * resolves the program and builds its arguments and environment, so the forked child just
 * redirects its descriptors and executes. The caller keeps the pid and passes it by reference to
 * the ending functions, which set it to -1 once the child is gone, so a number the system has
 * reused is not signalled later.
 */
#include "support/server_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace quillon::test {

namespace {

// The XDG_ rule looks at the name alone: XDG_RUNTIME_DIR=/run/user/1000 is dropped,
// XDG_SESSION_TYPE=x11 stays. The '=' in a prefix makes it match a whole name; PIPEWIRE_ has none
// and so covers a family of names.
bool dropped(const std::string &item) {
    for (const char *prefix : {"HOME=", "PULSE_SERVER=", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "PIPEWIRE_"}) {
        if (item.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    const std::string name = item.substr(0, item.find('='));
    auto endsWith = [&name](const std::string &end) {
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    return name.rfind("XDG_", 0) == 0 && (endsWith("_DIR") || endsWith("_DIRS") || endsWith("_HOME"));
}

} // namespace

pid_t spawnServerProcess(const std::vector<std::string> &args, const std::vector<std::string> &extra,
                         const std::filesystem::path &log) {
    // An empty args makes at() throw here, before anything is forked.
    const std::string program = programPath(args.at(0));
    if (program.empty()) {
        return -1;
    }
    // Everything the child needs is made here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        if (!dropped(*entry)) {
            env.push_back(*entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> arguments = args;
    // execve wants null-terminated arrays of mutable pointers. These point into arguments and env,
    // so neither may change once its pointers are taken.
    std::vector<char *> argv;
    for (auto &arg : arguments) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &item : env) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t parent = ::getpid();
    // The death signal requested in the child follows the thread that forked: a short-lived thread
    // calling this would take its server down on exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that crashes leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent pid
        // reveals that.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        // dup2 does not copy the close-on-exec flag, so the log stays open as 1 and 2 across the
        // exec.
        if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
            ::_exit(127);
        }
        // Nothing of the test's own (its output, its sockets) stays open in the server.
        ::close_range(3, ~0U, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void endServerProcess(pid_t &pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGCONT); // a test may have stopped it
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means still running; a reaped child or an error such as no such child ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

bool serverProcessEnded(pid_t &pid) {
    int status = 0;
    // Without WNOHANG this would block on a running child. An error leaves pid as it is and
    // reports not ended.
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
    }
    return pid <= 0;
}

// A socket file can outlive its server, so a completed connect is what counts, not the file's
// existence.
bool socketAccepts(const std::filesystem::path &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

std::string programPath(const std::string &program) {
    if (program.find('/') != std::string::npos) {
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    }
    const char *path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        // A PATH of /usr/bin::/bin yields an empty middle entry, which is skipped rather than read
        // as the current folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

bool programInstalled(const std::string &program) {
    return !programPath(program).empty();
}

} // namespace quillon::test
