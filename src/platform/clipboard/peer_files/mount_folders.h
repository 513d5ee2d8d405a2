#pragma once

// Where the peer's files are mounted and whether they can be: the folder of
// this program instance below $XDG_RUNTIME_DIR (or, without one, below the
// sysroot's run/), private to the user (mode 0700), one folder per offer inside
// it; the mounts a crashed instance left behind; and the reason, when there is
// one, that this host cannot mount (no /dev/fuse, no fusermount3).
//
//   if (auto why = platform::fuseUnavailableReason()) LOG_WARN(...) << *why;
//   platform::cleanStalePeerFileMounts();          // once at start
//   auto folder = platform::peerFilesInstanceFolder();
//
// Safe on any thread; the folders are made on first use, and this instance's
// folder goes with its last offer.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Empty when FUSE can be used; else why not.
std::optional<std::string> fuseUnavailableReason(const std::filesystem::path &device = "/dev/fuse");

// The folders fusermount3 is looked for in, separated by ":" as in PATH,
// instead of PATH itself, for every thread from now on; nothing: PATH again.
// For a test's host without the helper (or with another one): the environment
// is not changed while other threads may read it.
void searchFuseHelperIn(std::optional<std::string> folders);

// The private folder holding every instance's folder ("quillon-peer-files").
// Empty (and a logged reason) when none can be made safely.
std::filesystem::path peerFilesBaseFolder();
// This instance's folder inside it (named after the process id).
std::filesystem::path peerFilesInstanceFolder();
// A new empty folder for one offer inside this instance's folder; empty with
// the reason when it cannot be made.
std::filesystem::path makeOfferFolder(const std::string &name, std::string *reason);
// Removes an offer's folder once it is no longer a mount, and this instance's
// folder with the last one. False with the reason when the folder stays.
bool removeOfferFolder(const std::filesystem::path &folder, std::string *reason);

// Mounts an empty FUSE filesystem of this user at path, read-only, named
// name: the kernel's FUSE descriptor to serve it on (close-on-exec), or -1
// with the reason. Root mounts by itself; anybody else through fusermount3.
int mountFuse(const std::filesystem::path &path, const std::string &name, std::string *reason);
// Detaches the mount at path (lazily: programs with files open keep them
// until they close them). False with the reason when it could not.
bool detachMount(const std::filesystem::path &path, std::string *reason);
// True when path is a mount point of this process's mount namespace.
bool isMountPoint(const std::filesystem::path &path);

// Unmounts and removes the folders of instances that are no longer running.
// Returns how many offer folders were cleaned.
size_t cleanStalePeerFileMounts();

} // namespace platform
