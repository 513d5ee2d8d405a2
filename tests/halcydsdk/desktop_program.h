#pragma once

// Programs of the desktop (paplay, parec, pacat, a sound server) that the
// sound-server tests and benchmark start and end by their process id, and
// the children this process runs.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace halcyd::test {

class Program {
public:
    explicit Program(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Program() { stop(); }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    int pid() const { return pid_; }
    // Exit status once it ended by itself, -1 on time-out.
    int wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (wait4(pid_, &status, WNOHANG, &usage_) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            wait4(pid_, &status, 0, &usage_);
            pid_ = -1;
        }
    }
    // CPU seconds the ended program used.
    double cpuSeconds() const {
        auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
    }

private:
    pid_t pid_ = -1;
    rusage usage_{};
};

inline std::string run(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// Process ids of the children of `parent` (this process by default) that run
// `program` and have not ended (an ended child not yet reaped is left out).
inline std::vector<int> childrenRunning(const std::string &program, int parent = getpid()) {
    std::vector<int> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end while it is read (the other tests' programs do).
        std::string stat;
        if (FILE *file = std::fopen((entry.path() / "stat").c_str(), "r")) {
            char buffer[1024];
            std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
            stat.assign(buffer, n);
            std::fclose(file);
        }
        auto open = stat.find(" ("), close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string comm = stat.substr(open + 2, close - open - 2);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z' && state != 'X' && comm == program.substr(0, 15)) {
            found.push_back(std::stoi(stat));
        }
    }
    return found;
}

} // namespace halcyd::test
