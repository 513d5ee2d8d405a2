#include "support/server_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace quillon::test {

namespace {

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
    // The child's environment is built here: between fork and exec only
    // async-signal-safe calls are allowed, so posix_spawn gets it whole.
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        if (!dropped(*entry)) {
            env.push_back(*entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> arguments = args;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void endServerProcess(pid_t &pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGCONT); // a test may have stopped it
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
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
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
    }
    return pid <= 0;
}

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

bool programInstalled(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace quillon::test
