#pragma once

// Where the library and its demo host write on this system: a per-user state
// folder of their own ($XDG_STATE_HOME/halcydsdk, else
// ~/.local/state/halcydsdk), never beside the host program, which an installed
// host's user cannot write and which every user would share. The state folder
// may be one that other users share, or a link the user made to another
// folder: the library's own folder in it is used only when it is no link,
// this user's and closed to the others.
//
//   std::filesystem::path logs = halcyd::sim::logFolder(); // HALCYD_LOG_DIR, else <state>/log
//   std::string why;
//   halcyd::sim::Folder opened = halcyd::sim::openLogFolder(&why); // refused: why says so
#include <filesystem>
#include <string>

#include "halcydsdk/sim/private_folder.h"

namespace halcyd::sim {

// Empty when no home folder is known.
std::filesystem::path stateFolder();
// The folder a host hands the library in HALCYD_LOG_DIR (an absolute path),
// else "log" in stateFolder(); empty when neither is known.
std::filesystem::path logFolder();

// The library's own folder, stateFolder(), opened: the state folder reached
// through links no one else can have planted, everything below it without
// following a link (Folder::openOwnBelow). Refused (an empty folder) with
// the reason.
Folder openStateFolder(std::string *reason);
// logFolder(), opened: the handed folder as the host named it (links above
// its last step followed, Folder::openPrivate), else "log" in
// openStateFolder(). Refused with the reason.
Folder openLogFolder(std::string *reason);

} // namespace halcyd::sim
