#include "halcydsdk/system_choice.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "halcydsdk/logger.h"
#include "halcydsdk/sim/hardware.h"
#include "halcydsdk/sound_server/sound_server.h"

namespace halcyd {

namespace {

constexpr std::size_t kMaxSettingBytes = 64;

// Not a static object: exit() destroys those before the library's unload
// hook runs, while the pumps may still stream through it. The unload takes
// it away explicitly, after the data path is closed.
soundserver::SoundServer *g_soundServer = nullptr;
// Still the parent's in a forked child whose own could not be made: its
// threads are not in this process, so it is never destroyed here.
bool g_soundServerOfTheParent = false;
// The parents' sound server objects in a forked child: never destroyed (that
// would wait for threads the child does not have), kept reachable.
std::vector<soundserver::SoundServer *> *g_parentsSoundServers = nullptr;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.erase(0, 1);
    }
    return text;
}

// The setting and where it came from; empty when nothing says.
std::string readSetting(std::string &origin) {
    if (const char *env = std::getenv("HALCYD_SYSTEM"); env && *env) {
        origin = "HALCYD_SYSTEM";
        return trimmed(std::string(env).substr(0, kMaxSettingBytes + 1));
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&chooseSystem), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::filesystem::path file = std::filesystem::path(info.dli_fname).parent_path() / "halcyd_system";
    std::ifstream in(file);
    if (!in) {
        return {};
    }
    origin = file.string();
    std::string line;
    std::getline(in, line);
    return trimmed(line.substr(0, kMaxSettingBytes + 1));
}

} // namespace

namespace {

// What was decided at load, for the one log line after the log opened.
struct Choice {
    std::string setting;
    std::string origin;
};

Choice &choice() {
    static Choice made;
    return made;
}

} // namespace

void chooseSystem() {
    Choice &made = choice();
    made.setting = readSetting(made.origin);
    if (made.setting == "sound-server") {
        g_soundServer = new soundserver::SoundServer;
        sim::addAudioHardware(g_soundServer);
    }
}

void logSystemChoice() {
    const Choice &made = choice();
    if (g_soundServer) {
        HLOG(Info, "system: the desktop's sound server (from {})", made.origin);
        HLOG(Info, "system: administrator rights, the machine type, the driver's setup class and restarts have no "
                   "equivalent here; they answer as an installed, up-to-date system does");
        return;
    }
    if (!made.setting.empty() && made.setting != "simulated") {
        HLOG(Warning, "system: \"{}\" from {} is neither \"simulated\" nor \"sound-server\"; refused",
             made.setting.size() > kMaxSettingBytes ? made.setting.substr(0, kMaxSettingBytes) + "..." : made.setting,
             made.origin);
    }
    HLOG(Info, "system: the simulated one{}", made.origin.empty() ? "" : " (from " + made.origin + ")");
}

bool holdSystem() {
    return g_soundServer == nullptr || sim::holdAudioHardware(g_soundServer);
}

void leaveSystem() {
    if (g_soundServer) {
        sim::leaveAudioHardware(g_soundServer);
    }
}

namespace {
// The sound server object whose answers were held across the fork: the
// parent's, also in the child, which has its own by the time they are let go.
soundserver::SoundServer *g_heldForFork = nullptr;
} // namespace

void holdSystemForFork() {
    sim::holdHardwareForFork();
    // Last: a hold of its own that nothing else is taken under.
    g_heldForFork = g_soundServer;
    if (g_heldForFork != nullptr) {
        g_heldForFork->holdForFork();
    }
}

void releaseSystemAfterFork() {
    if (g_heldForFork != nullptr) {
        g_heldForFork->releaseAfterFork();
        g_heldForFork = nullptr;
    }
    sim::releaseHardwareAfterFork();
}

void renewSystemInChild() {
    if (g_soundServer == nullptr) {
        return;
    }
    try {
        if (g_parentsSoundServers == nullptr) {
            g_parentsSoundServers = new std::vector<soundserver::SoundServer *>;
        }
        g_parentsSoundServers->push_back(g_soundServer);
        auto *own = new soundserver::SoundServer;
        // Its answers while the child cannot ask the server: the parent's at the fork.
        own->inheritFrom(*g_soundServer);
        sim::replaceHardwareInChild(g_soundServer, own);
        g_soundServer = own;
        g_soundServerOfTheParent = false;
    } catch (...) {
        // Out of memory in the fork: the parent's object stays, and the
        // child's requests to the server fail within their time-outs.
        g_soundServerOfTheParent = true;
    }
}

void releaseSystem() {
    if (g_soundServer && !g_soundServerOfTheParent) {
        sim::removeAudioHardware(g_soundServer);
        delete g_soundServer;
        g_soundServer = nullptr;
    }
}

} // namespace halcyd
