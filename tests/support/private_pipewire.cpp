/*
 * Starts a session bus, pipewire, wireplumber and pipewire-pulse in that order, each with an
 * environment that points into one folder, and waits for them to become usable. start() wraps
 * startProcesses() and ends whatever was started if a step fails. The process ids are the shared
 * state: they tell whether the server runs and what stop() has to end. All four processes share
 * one log file.
 */
#include "support/private_pipewire.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace quillon::test {

namespace {

constexpr const char *kPrograms[] = {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"};
// A busy machine with the server at a low priority may take this long.
constexpr auto kStartBound = std::chrono::seconds(20);

// The condition is tested before the clock, so it gets at least one try even when the deadline has
// already passed.
template <class Condition> bool within(std::chrono::steady_clock::time_point deadline, Condition condition) {
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives the first line without its line break, cut at 255 characters; empty when the command
// prints nothing or cannot be started.
std::string firstLineOf(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe)) {
            out = buffer;
        }
        ::pclose(pipe);
    }
    return out.substr(0, out.find('\n'));
}

} // namespace

PrivatePipeWire::PrivatePipeWire(std::filesystem::path folder) : folder_(std::move(folder)) {}

PrivatePipeWire::~PrivatePipeWire() {
    stop();
}

std::string PrivatePipeWire::missingProgram() {
    for (const char *program : kPrograms) {
        if (!programInstalled(program)) {
            return program;
        }
    }
    return {};
}

bool PrivatePipeWire::start() {
    // The process serving the protocol is the last one spawned, so its id stands for the whole
    // group.
    if (pulse_ > 0) {
        return true;
    }
    if (!startProcesses()) {
        stop();
        return false;
    }
    return true;
}

bool PrivatePipeWire::startProcesses() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Emptying the folders drops state kept by an earlier run. Removal errors are ignored, but a
    // folder that cannot be created throws. Runtime folders are expected to be accessible to their
    // owner only.
    for (const char *leaf : {"runtime", "home", "state", "config"}) {
        fs::remove_all(folder_ / leaf, ec);
        fs::create_directories(folder_ / leaf);
        fs::permissions(folder_ / leaf, fs::perms::owner_all);
    }
    // A socket file left by an earlier bus would be in the way of the new one.
    fs::remove(folder_ / "bus", ec);
    const fs::path log = folder_ / "pipewire.log";
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "HOME=" + (folder_ / "home").string(),
        "XDG_STATE_HOME=" + (folder_ / "state").string(), "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "bus").string()};
    // One deadline covers all the steps below, so the 20 seconds are for the whole start and not
    // for each process.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    // Waiting also stops when the process has ended, so a crash at startup does not use up the
    // whole bound. The id is checked afterwards because the wait succeeds in either case.
    auto up = [&](pid_t &pid, const fs::path &socket) {
        return within(deadline, [&] { return socketAccepts(socket) || serverProcessEnded(pid); }) && pid > 0;
    };
    // The bus must accept connections before wireplumber is spawned, which needs it.
    bus_ = spawnServerProcess(
        {"dbus-daemon", "--session", "--address=unix:path=" + (folder_ / "bus").string(), "--nofork", "--nopidfile"},
        env, log);
    if (!up(bus_, folder_ / "bus")) {
        return false;
    }
    // pipewire-0 is the default name of PipeWire's socket in the runtime folder; both programs
    // below connect to it.
    pipewire_ = spawnServerProcess({"pipewire"}, env, log);
    if (!up(pipewire_, folder_ / "runtime" / "pipewire-0")) {
        return false;
    }
    // The session manager has no socket to wait for; its readiness shows only in the default sink
    // asked for below.
    session_ = spawnServerProcess({"wireplumber"}, env, log);
    pulse_ = spawnServerProcess({"pipewire-pulse"}, env, log);
    if (session_ < 0 || !up(pulse_, socket())) {
        return false;
    }
    // Without its session manager the server names no default ("@DEFAULT_SINK@").
    const std::string ask = "env PULSE_SERVER='unix:" + socket().string() + "' pactl get-default-sink 2>/dev/null";
    return within(deadline,
                  [&] {
                      const std::string sink = firstLineOf(ask);
                      // An empty answer means pactl got none yet, and a leading '@' is the
                      // placeholder, so both keep the wait going. If the session manager ends, the
                      // wait ends too and its id decides the result.
                      return serverProcessEnded(session_) || (!sink.empty() && sink.front() != '@');
                  }) &&
           session_ > 0;
}

void PrivatePipeWire::stop() {
    // The reverse of the start order: clients end before the server they are connected to, and the
    // bus goes last.
    for (pid_t *pid : {&pulse_, &session_, &pipewire_, &bus_}) {
        endServerProcess(*pid);
    }
}

std::string PrivatePipeWire::log() const {
    std::ifstream in(folder_ / "pipewire.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillon::test
