#include "halcydsdk/sound_server/guardian_link.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halcydsdk/logger.h"

extern char **environ;

namespace halcyd::soundserver {

namespace {

constexpr const char *kProgramName = "halcyd_guardian";
// The guardian's own requests to the server are bounded well below this.
constexpr auto kReleaseWait = std::chrono::seconds(5);
constexpr auto kStandDownWait = std::chrono::seconds(1);

// Reaps the guardian once it ended, waiting at most `limit`; a host that
// reaps its children itself (or ignores SIGCHLD) has done it already.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

std::string GuardianLink::programPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&GuardianLink::programPath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
    for (const auto &candidate : {dir / kProgramName, dir / "halcydsdk" / kProgramName}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

bool GuardianLink::inherited() {
    if (pid_ <= 0 || host_ == ::getpid()) {
        return false;
    }
    ::close(socket_);
    socket_ = -1;
    pid_ = -1;
    return true;
}

bool GuardianLink::running() {
    if (pid_ <= 0 || inherited()) {
        return false;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        return true;
    }
    HLOG(Warning, "sound server: the guardian {} ended by itself; another starts", pid_);
    ::close(socket_);
    socket_ = -1;
    pid_ = -1;
    return false;
}

void GuardianLink::reapEnded() {
    if (host_ != ::getpid()) {
        ending_.clear(); // a forked child's copy: they are its parent's children
        return;
    }
    std::vector<pid_t> running;
    for (pid_t pid : ending_) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == 0) {
            running.push_back(pid);
        }
    }
    ending_.swap(running);
}

bool GuardianLink::watch(const std::string &fifo) {
    reapEnded();
    if (!running()) {
        std::string program = programPath();
        if (program.empty()) {
            HLOG(Error,
                 "sound server: no {} beside the library; a host that ends without a stop leaves the "
                 "virtual device on the server",
                 kProgramName);
            return false;
        }
        int pair[2];
        // Close-on-exec: no other child of the host inherits the host's end,
        // so the guardian sees it close when the host ends.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            HLOG(Error, "sound server: no socket for the guardian: {}", std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its end of the pair as input, no output of its own but error lines,
        // and nothing else of the host's.
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        // A session of its own: a signal to the host's process group (a
        // terminal's interrupt) ends the host, not the one that cleans up after it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string host = std::to_string(::getpid());
        std::vector<char *> argv{const_cast<char *>(program.c_str()), host.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pair[1]);
        if (rc != 0) {
            ::close(pair[0]);
            HLOG(Error, "sound server: {} does not start: {}", program, std::strerror(rc));
            return false;
        }
        socket_ = pair[0];
        pid_ = pid;
        host_ = ::getpid();
        HLOG(Info, "sound server: guardian {} started ({})", pid_, program);
    }
    return send("fifo " + fifo);
}

void GuardianLink::restore(int flow, const std::string &name) {
    if (running()) {
        send((flow == 1 ? "restore-source " : "restore-sink ") + name);
    }
}

bool GuardianLink::send(const std::string &line) {
    if (line.find('\n') != std::string::npos || line.size() > 4000) {
        HLOG(Error, "sound server: \"{}\" cannot go to the guardian", line.substr(0, 200));
        return false;
    }
    std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            HLOG(Error, "sound server: the guardian {} does not listen: {}", pid_, std::strerror(errno));
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void GuardianLink::standDown() {
    end(true);
}

void GuardianLink::release() {
    end(false);
}

bool GuardianLink::handOver() {
    reapEnded();
    if (!running() || !send("put-back")) {
        return false;
    }
    ::close(socket_);
    socket_ = -1;
    HLOG(Info, "sound server: the guardian {} puts the server back once it answers", pid_);
    ending_.push_back(pid_);
    pid_ = -1;
    return true;
}

void GuardianLink::end(bool standingDown) {
    reapEnded();
    if (pid_ <= 0 || inherited()) {
        return;
    }
    if (standingDown) {
        send("stand-down");
    }
    ::close(socket_);
    socket_ = -1;
    if (!reap(pid_, standingDown ? kStandDownWait : kReleaseWait)) {
        // Not left behind as a zombie: a later call reaps it once it ended.
        HLOG(Warning, "sound server: the guardian {} has not ended yet", pid_);
        ending_.push_back(pid_);
    } else if (!standingDown) {
        HLOG(Info, "sound server: the guardian {} put the server back", pid_);
    }
    pid_ = -1;
}

} // namespace halcyd::soundserver
