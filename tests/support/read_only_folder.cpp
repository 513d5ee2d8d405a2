/*
 * Makes a folder unwritable while a callback runs, in a way chosen by the effective user. Root
 * gets a read-only bind mount made by bindReadOnly on the thread that then runs the callback;
 * others go through withoutWriteBits, which changes modes and restores them. Both ways join the
 * thread before returning, so the callback may refer to the caller's locals. An exception must not
 * leave the callback, as that would end the process.
 */
#include "support/read_only_folder.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

// On the calling thread only: its own mount namespace, private so that
// nothing mounted in it reaches the others, with the folder bound read-only.
std::string bindReadOnly(const fs::path &folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own (the right to mount is needed): ") + std::strerror(errno);
    }
    // The order matters: mounts are made private first so the bind does not spread, and read-only
    // comes by a remount because a plain bind ignores that flag.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return std::string("cannot bind the folder read-only: ") + std::strerror(errno);
    }
    return {};
}

bool withoutWriteBits(const fs::path &folder, const std::function<void()> &piece) {
    std::vector<std::pair<fs::path, fs::perms>> kept;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec)) {
        kept.emplace_back(entry.path(), entry.symlink_status().permissions());
    }
    // The folder goes in last, so the reversed restore starts with it. Only its direct entries are
    // listed, not what lies in subfolders.
    kept.emplace_back(folder, fs::status(folder).permissions());
    constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    for (const auto &[path, mode] : kept) {
        // Clears just the write bits: 0755 becomes 0555, and 0644 becomes 0444.
        fs::permissions(path, mode & ~kWrite, ec);
    }
    std::thread(piece).join();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        fs::permissions(it->first, it->second, ec);
    }
    return true;
}

} // namespace

bool whileReadOnly(const fs::path &folder, const std::function<void()> &piece, std::string *why) {
    if (::geteuid() != 0) {
        return withoutWriteBits(folder, piece);
    }
    std::string failed;
    std::thread([&] {
        // The namespace belongs to this thread, so the callback must run here too.
        failed = bindReadOnly(folder);
        if (failed.empty()) {
            piece();
        }
    }).join();
    *why = failed;
    return failed.empty();
}

} // namespace quillon::test
