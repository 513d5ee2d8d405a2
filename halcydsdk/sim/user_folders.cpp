#include "halcydsdk/sim/user_folders.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace halcyd::sim {

namespace {

// A folder from the environment counts only as an absolute path; a relative
// one is ignored, as the XDG base directory rules ask.
std::filesystem::path absoluteFromEnvironment(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == 0) {
        return {};
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        std::cerr << "halcydsdk: " << name << " \"" << value << "\" is not an absolute path; ignored\n";
        return {};
    }
    return path;
}

std::filesystem::path homeFolder() {
    if (auto home = absoluteFromEnvironment("HOME"); !home.empty()) {
        return home;
    }
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/') {
        return entry->pw_dir;
    }
    return {};
}

} // namespace

std::filesystem::path stateFolder() {
    std::filesystem::path base = absoluteFromEnvironment("XDG_STATE_HOME");
    if (base.empty()) {
        std::filesystem::path home = homeFolder();
        if (home.empty()) {
            return {};
        }
        base = home / ".local" / "state";
    }
    return (base / "halcydsdk").lexically_normal();
}

std::filesystem::path logFolder() {
    if (auto handed = absoluteFromEnvironment("HALCYD_LOG_DIR"); !handed.empty()) {
        return handed.lexically_normal();
    }
    std::filesystem::path state = stateFolder();
    return state.empty() ? state : state / "log";
}

} // namespace halcyd::sim
