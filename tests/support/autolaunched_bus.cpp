/*
 * Finds D-Bus processes through /proc by the HOME in their environment, ends them, and starts a
 * bus for a display with dbus-launch. AutolaunchedBus gives its bus a home directory of its own,
 * and its BusProcesses member later finds and ends the bus by that directory. The outside programs
 * run through commandOutput(), whose text is parsed here for the address and the client process
 * ids.
 */
#include "support/autolaunched_bus.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_environment.h"
#include "support/command_output.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks politely first, polls every 50 ms for up to 10 seconds, then kills what is left. find()
// runs afresh each time, so processes that have gone drop out and new ones are included.
BusProcesses::~BusProcesses() {
    for (const pid_t pid : find()) {
        ::kill(pid, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!find().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    for (const pid_t pid : find()) {
        ::kill(pid, SIGKILL);
    }
}

std::vector<pid_t> BusProcesses::find() const {
    std::vector<pid_t> found;
    // The whole variable is compared, so HOME=/tmp/a does not match a process with HOME=/tmp/ab.
    // The path must be spelled just as the process got it.
    const std::string mark = "HOME=" + home_.string();
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc named by digits alone; this also keeps std::stol
        // below from meeting other text.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string comm;
        // A process that ended since the listing leaves comm empty and is skipped.
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm != "dbus-launch" && comm != "dbus-daemon") {
            continue;
        }
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        // Entries in environ are separated by zero bytes, not newlines. A file that cannot be read
        // gives no entries and so no match.
        for (std::string variable; std::getline(environ, variable, '\0');) {
            if (variable == mark) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

std::string BusProcesses::describe() const {
    std::string text;
    for (const pid_t pid : find()) {
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        text += std::to_string(pid) + " " + comm + "\n";
    }
    // The autolaunched bus's address, kept per machine and display.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(home_ / ".dbus" / "session-bus", ec)) {
        text += "address file " + entry.path().string() + "\n";
    }
    return text;
}

namespace {

platform::ChildEnvironment busEnvironment(const std::string &display, const fs::path &home) {
    platform::ChildEnvironment environment;
    environment.set("DISPLAY", display);
    environment.set("HOME", home.string());
    // Nothing but the display tells where a bus is.
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.unset("XDG_RUNTIME_DIR");
    return environment;
}

} // namespace

// home_ is declared before processes_, so the directory exists when processes_ copies its path. An
// early return leaves address_ empty, which is how a caller learns of a failed start.
AutolaunchedBus::AutolaunchedBus(const std::string &display) : home_(makeTempDir("bus-home")), processes_(home_) {
    platform::ChildEnvironment environment = busEnvironment(display, home_);
    int status = -1;
    std::string id = commandOutput({"dbus-uuidgen", "--get"}, environment, 10s, &status);
    id = id.substr(0, id.find('\n'));
    if (status != 0 || id.empty()) {
        return;
    }
    // The address ends with a zero; the daemon's process and the owning window's ids follow it.
    const std::string said = commandOutput({"dbus-launch", "--autolaunch=" + id, "--binary-syntax", "--close-stderr"},
                                           environment, 30s, &status);
    // commandOutput() appends by length, so the zero byte survives in the string and can be
    // searched for.
    const size_t end = said.find('\0');
    if (status == 0 && end != std::string::npos) {
        address_ = said.substr(0, end);
    }
}

// Lists the names on the bus, then asks for the process id behind each unique name with a separate
// dbus-send. A client that left between the two calls gives no "uint32" and adds nothing.
std::vector<uint32_t> AutolaunchedBus::clientPids() const {
    std::vector<uint32_t> pids;
    if (address_.empty()) {
        return pids;
    }
    platform::ChildEnvironment environment;
    const auto ask = [&](const std::vector<std::string> &call) {
        std::vector<std::string> argv{"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus"};
        argv.insert(argv.end(), call.begin(), call.end());
        return commandOutput(argv, environment, 10s);
    };
    // Each client has a unique name, ":1.<n>".
    std::istringstream names(ask({"org.freedesktop.DBus.ListNames"}));
    for (std::string word; names >> word;) {
        // Names arrive in quotes: the word ":1.5" with its quotes has 6 characters, and substr(1,
        // 4) takes the bare name. Well-known names fail the test for a colon.
        if (word.size() < 3 || word.front() != '"' || word[1] != ':' || word.back() != '"') {
            continue;
        }
        std::istringstream reply(
            ask({"org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + word.substr(1, word.size() - 2)}));
        for (std::string part; reply >> part;) {
            if (part == "uint32" && reply >> part) {
                pids.push_back(static_cast<uint32_t>(std::stoul(part)));
            }
        }
    }
    return pids;
}

} // namespace quillon::test
