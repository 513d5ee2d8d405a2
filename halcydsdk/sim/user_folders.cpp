/*
 * Chooses the state and log folders from the environment, with the password database as a last
 * source for the home folder. An empty path means "no answer" throughout and makes the caller try
 * its next source. The path functions and the opening functions share the same lookups, so the
 * folder reported is also the one opened.
 */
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
    // An empty variable counts as unset and passes silently; only a relative value earns a
    // message.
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
    // Reached when HOME is unset, empty or relative. The test for a leading slash holds this entry
    // to the same absolute-path rule.
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/') {
        return entry->pw_dir;
    }
    return {};
}

constexpr const char *kOwnFolder = "halcydsdk";

// The user's state folder: $XDG_STATE_HOME, else ~/.local/state; empty when
// no home folder is known.
std::filesystem::path stateHome() {
    std::filesystem::path base = absoluteFromEnvironment("XDG_STATE_HOME");
    if (base.empty()) {
        std::filesystem::path home = homeFolder();
        if (home.empty()) {
            return {};
        }
        base = home / ".local" / "state";
    }
    // Works on the text alone: "/home/u/./a/../b" becomes "/home/u/b" without looking at the disk
    // or resolving links.
    return base.lexically_normal();
}

std::filesystem::path handedLogFolder() {
    const std::filesystem::path handed = absoluteFromEnvironment("HALCYD_LOG_DIR");
    return handed.empty() ? handed : handed.lexically_normal();
}

} // namespace

std::filesystem::path stateFolder() {
    const std::filesystem::path base = stateHome();
    // Joining onto an empty base would give the relative path "halcydsdk", which would land in the
    // current directory.
    return base.empty() ? base : (base / kOwnFolder).lexically_normal();
}

std::filesystem::path logFolder() {
    if (auto handed = handedLogFolder(); !handed.empty()) {
        return handed;
    }
    std::filesystem::path state = stateFolder();
    return state.empty() ? state : state / "log";
}

Folder openStateFolder(std::string *reason) {
    const std::filesystem::path base = stateHome();
    if (base.empty()) {
        *reason = "no folder of the user's own: neither XDG_STATE_HOME nor HOME is known";
        return {};
    }
    return Folder::openOwnBelow(base, kOwnFolder, reason);
}

Folder openLogFolder(std::string *reason) {
    if (auto handed = handedLogFolder(); !handed.empty()) {
        // A handed folder that is refused ends the search here; there is no fallback to the state
        // folder.
        return Folder::openPrivate(handed, reason);
    }
    Folder state = openStateFolder(reason);
    return state ? state.privateSubfolder("log", reason) : Folder();
}

} // namespace halcyd::sim
