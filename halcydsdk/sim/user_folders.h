#pragma once

// Where the library and its demo host write on this system: a per-user state
// folder of their own ($XDG_STATE_HOME/halcydsdk, else
// ~/.local/state/halcydsdk), never beside the host program, which an installed
// host's user cannot write and which every user would share.
//
//   std::filesystem::path logs = halcyd::sim::logFolder(); // HALCYD_LOG_DIR, else <state>/log
#include <filesystem>

namespace halcyd::sim {

// Empty when no home folder is known.
std::filesystem::path stateFolder();
// The folder a host hands the library in HALCYD_LOG_DIR (an absolute path),
// else "log" in stateFolder(); empty when neither is known.
std::filesystem::path logFolder();

} // namespace halcyd::sim
