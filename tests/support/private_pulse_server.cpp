#include "support/private_pulse_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_sysroot.h"

extern char **environ;

namespace quillon::test {

namespace {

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

// Runs a command line through the shell; its standard output.
bool runCapture(const std::string &command, std::string &output) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[256];
    output.clear();
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        output += buffer;
    }
    return ::pclose(pipe) == 0;
}

std::string shellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace

PrivatePulseServer::PrivatePulseServer() {
    folder_ = currentSysroot() / "run";
    std::filesystem::create_directories(folder_ / "pulse-home");
    std::filesystem::create_directories(folder_ / "pulse-runtime");
    socket_ = folder_ / "pa.sock";
    log_ = folder_ / "pulse.log";
    if (const char *server = std::getenv("PULSE_SERVER")) {
        hadServer_ = true;
        savedServer_ = server;
    }
    if (const char *home = std::getenv("HOME")) {
        hadHome_ = true;
        savedHome_ = home;
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    // The client looks for its cookie and configuration under HOME.
    ::setenv("HOME", (folder_ / "pulse-home").c_str(), 1);
}

PrivatePulseServer::~PrivatePulseServer() {
    stop();
    if (hadServer_) {
        ::setenv("PULSE_SERVER", savedServer_.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    if (hadHome_) {
        ::setenv("HOME", savedHome_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

bool PrivatePulseServer::start() {
    if (pid_ > 0) {
        return true;
    }
    const std::string home = (folder_ / "pulse-home").string();
    const std::string runtime = (folder_ / "pulse-runtime").string();
    const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
    std::vector<std::string> args = {"pulseaudio",        "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "-L", protocol};
    // The child's environment is built here: between fork and exec only
    // async-signal-safe calls are allowed, so posix_spawn gets it whole.
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        std::string item = *entry;
        for (const char *drop : {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_SERVER=", "DISPLAY="}) {
            if (item.rfind(drop, 0) == 0) {
                item.clear();
            }
        }
        if (!item.empty()) {
            env.push_back(item);
        }
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    std::vector<char *> argv;
    for (auto &arg : args) {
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
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (socketAccepts(socket_)) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void PrivatePulseServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

int PrivatePulseServer::loadSource(const std::string &name, const std::string &description) {
    return loadModule("module-null-source source_name=" + name + " description=" + shellQuote("'" + description + "'"));
}

int PrivatePulseServer::loadSink(const std::string &name, const std::string &description) {
    return loadModule("module-null-sink sink_name=" + name +
                      " sink_properties=" + shellQuote("device.description='" + description + "'"));
}

int PrivatePulseServer::loadSineSource(const std::string &name, int frequency) {
    return loadModule("module-sine-source source_name=" + name + " frequency=" + std::to_string(frequency));
}

int PrivatePulseServer::loadModule(const std::string &arguments) {
    std::string output;
    if (!runCapture("pactl load-module " + arguments + " 2>/dev/null", output)) {
        return -1;
    }
    try {
        return std::stoi(output);
    } catch (...) {
        return -1;
    }
}

bool PrivatePulseServer::unload(int module) {
    std::string output;
    return module >= 0 && runCapture("pactl unload-module " + std::to_string(module) + " 2>/dev/null", output);
}

std::string PrivatePulseServer::absentServer() const {
    return "unix:" + (folder_ / "no-server.sock").string();
}

std::string PrivatePulseServer::log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillon::test
