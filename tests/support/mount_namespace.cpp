#include "support/mount_namespace.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quillon::test {

namespace fs = std::filesystem;

bool inOwnMountNamespace(const std::function<std::string()> &mount, const std::function<void()> &piece,
                         std::string *why) {
    std::string failed;
    std::thread([&] {
        // A namespace is the thread's own; private, so that the mounts made
        // in it are not passed on to the one it came from.
        if (::unshare(CLONE_NEWNS) != 0) {
            failed =
                std::string("no mount namespace of its own (the right to mount is needed): ") + std::strerror(errno);
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failed = std::string("cannot make the mount namespace private: ") + std::strerror(errno);
        } else {
            failed = mount();
        }
        if (failed.empty()) {
            piece();
        }
    }).join();
    *why = failed;
    return failed.empty();
}

std::string bindMount(const fs::path &source, const fs::path &target, bool readOnly) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        (readOnly && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
        return "cannot bind " + source.string() + " over " + target.string() + ": " + std::strerror(errno);
    }
    return {};
}

bool whileReadOnly(const fs::path &folder, const std::function<void()> &piece, std::string *why) {
    // Write bits are no stand-in: the folder's owner can give them back, and
    // the checks of the program's own folders do.
    return inOwnMountNamespace([&] { return bindMount(folder, folder, true); }, piece, why);
}

} // namespace quillon::test
