/*
 * Prepares the folders that FUSE mounts live in and clears what stopped processes left there. The
 * folders nest: a private base under XDG_RUNTIME_DIR or the run folder, below it one folder per
 * process id, and below that the mount folders. Clean-up walks the same tree, takes a folder whose
 * process id no longer runs this executable as stale, detaches the mounts in it and then removes
 * the emptied folders. Nothing is cached, so the base is chosen and checked again on each call.
 */
#include "platform/peer_files/mount_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/log.h"
#include "platform/sysroot.h"

extern char **environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// The first executable match in PATH order wins. An empty entry means the current folder, as in a
// shell: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
std::optional<fs::path> findOnPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A folder that is ours alone: made when missing, a real folder (not a link),
// owned by this user, mode 0700.
bool privateFolder(const fs::path &path, std::string *reason) {
    // An existing entry is not accepted yet; the checks below decide whether it will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *reason = std::string("cannot create it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails here instead of passing as its
    // target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "it is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *reason = "another user owns it";
        return false;
    }
    // Comes after the owner check, and also repairs a fresh folder whose mode the umask has
    // narrowed.
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        *reason = std::string("cannot make it private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Only a whole positive decimal number can name an instance. "12x" stops at the x and is refused,
// and 0 or a negative number must not get through because kill() takes those as process groups.
bool instanceRunning(const std::string &name) {
    char *end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || pid <= 0) {
        return false;
    }
    if (pid == ::getpid()) {
        return true;
    }
    // Signal 0 delivers nothing and only tests for existence. EPERM also proves that the process
    // exists, so ESRCH alone settles the question here.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A reused process id belongs to another program.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + name + "/exe", ec);
    return !ec && exe == executablePath();
}

} // namespace

// The device is opened only as a probe and closed again; an empty result means that both the
// device and the helper program were found.
std::optional<std::string> fuseUnavailableReason(const fs::path &device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return device.string() + " cannot be opened (" + std::strerror(errno) + "): the kernel offers no FUSE here";
    }
    ::close(fd);
    if (!findOnPath("fusermount3")) {
        return std::string("fusermount3 is not installed (Debian package fuse3)");
    }
    return std::nullopt;
}

// An unset, empty or relative XDG_RUNTIME_DIR, or a subfolder that fails the check, leads to the
// run folder. An empty path means that neither place passed, and callers have to test for it.
fs::path peerFilesBaseFolder() {
    std::string reason;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute()) {
        const fs::path base = fs::path(runtime) / "quillon-peer-files";
        if (privateFolder(base, &reason)) {
            return base;
        }
        LOG_WARN(LogModule::Clipboard) << "peer files: " << base.string() << " refused: " << reason;
    }
    const fs::path base = runFolder() / "peer-files";
    if (privateFolder(base, &reason)) {
        return base;
    }
    LOG_ERROR(LogModule::Clipboard) << "peer files: " << base.string() << " refused: " << reason;
    return {};
}

fs::path peerFilesInstanceFolder() {
    const fs::path base = peerFilesBaseFolder();
    if (base.empty()) {
        return {};
    }
    // The bare process id as the name is what instanceRunning parses when a later run looks for
    // leftovers.
    const fs::path folder = base / std::to_string(::getpid());
    std::string reason;
    if (!privateFolder(folder, &reason)) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << folder.string() << " refused: " << reason;
        return {};
    }
    return folder;
}

// Compares text with the kernel's mount table and never touches the path itself, so it also works
// for a mount whose server is gone. The path has to be spelled as the kernel lists it: absolute
// and with links resolved.
bool isMountPoint(const fs::path &path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The fifth field is the mount point, with blanks written as octal escapes.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::string unescaped;
        // A backslash and three octal digits make one byte: in "my\040dir" the digits 040 parse to
        // 32, a blank, and i skips them, giving "my dir".
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                unescaped.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                unescaped.push_back(point[i]);
            }
        }
        if (unescaped == path.string()) {
            return true;
        }
    }
    return false;
}

// Both branches detach lazily: the path is free at once, while files still open keep the old mount
// until they are closed. Root asks the kernel directly; other users need the fusermount3 helper.
bool detachMount(const fs::path &path, std::string *reason) {
    if (::geteuid() == 0) {
        if (::umount2(path.c_str(), MNT_DETACH) == 0) {
            return true;
        }
        *reason = std::string("umount2: ") + std::strerror(errno);
        return false;
    }
    const auto fusermount = findOnPath("fusermount3");
    if (!fusermount) {
        *reason = "fusermount3 is not installed";
        return false;
    }
    const std::string program = fusermount->string();
    const std::string where = path.string();
    // The strings program and where have to outlive the spawn, since argv only points into them.
    // The -z option is the helper's counterpart of MNT_DETACH.
    char *argv[] = {const_cast<char *>(program.c_str()),
                    const_cast<char *>("-u"),
                    const_cast<char *>("-z"),
                    const_cast<char *>("-q"),
                    const_cast<char *>(where.c_str()),
                    nullptr};
    pid_t child = 0;
    // posix_spawn returns its error number and need not set errno, hence no strerror text here.
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        *reason = "fusermount3 cannot be started";
        return false;
    }
    int status = 0;
    // Without the retry a signal could end the wait early with status still 0, which reads as a
    // clean exit.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *reason = "fusermount3 -u failed";
        return false;
    }
    return true;
}

size_t cleanStalePeerFileMounts() {
    const fs::path base = peerFilesBaseFolder();
    if (base.empty()) {
        return 0;
    }
    size_t cleaned = 0;
    std::error_code ec;
    for (const auto &instance : fs::directory_iterator(base, ec)) {
        const std::string name = instance.path().filename().string();
        // A name that is not a process id counts as stopped too, so such an entry is cleaned as
        // well.
        if (instanceRunning(name)) {
            continue;
        }
        for (const auto &offer : fs::directory_iterator(instance.path(), ec)) {
            std::string reason;
            // A mount whose program died answers nothing but ENOTCONN; only the
            // unmount itself can be done with it.
            if (isMountPoint(offer.path()) && !detachMount(offer.path(), &reason)) {
                LOG_ERROR(LogModule::Clipboard) << "peer files: the mount " << offer.path().string()
                                                << " a stopped instance left cannot be removed: " << reason;
                // The folder under a mount that stays cannot be removed, so go on to the next
                // entry.
                continue;
            }
            std::error_code removed;
            fs::remove(offer.path(), removed);
            ++cleaned;
            LOG_INFO(LogModule::Clipboard)
                << "peer files: removed " << offer.path().string() << ", left by a stopped instance";
        }
        std::error_code removed;
        // remove() takes only an empty folder, so an instance folder that still holds a mount
        // survives until a later call.
        fs::remove(instance.path(), removed);
    }
    return cleaned;
}

} // namespace platform
