/*
 * Makes the private folders that offers are mounted in, mounts and detaches FUSE there, and clears
 * what stopped instances left. The layout is a base folder, in it a folder named by the process
 * id, in that one folder per offer; the process id later tells a live instance's folder from a
 * stale one. An offer's folder is made first, then mounted on, and must be detached before it is
 * removed, since rmdir refuses a mount point. Root tries the system calls first and can fall back
 * on fusermount3; other users go through fusermount3 at once.
 */
#include "platform/clipboard/peer_files/mount_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "platform/child_environment.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// While folders is set it replaces PATH; with std::nullopt, PATH is read anew at each search.
struct FuseHelperSearch {
    base::Mutex mutex;
    std::optional<std::string> folders GUARDED_BY(mutex);
};

FuseHelperSearch &fuseHelperSearch() {
    static auto *search = new FuseHelperSearch; // used by threads that may outlive main
    return *search;
}

// The search string is copied under the lock, so the disk is looked at without holding it. The
// first executable match wins, in the order of the folders.
std::optional<fs::path> findFuseHelper() {
    const std::string program = "fusermount3";
    std::string searched;
    {
        FuseHelperSearch &search = fuseHelperSearch();
        base::MutexLock lock(search.mutex);
        if (search.folders) {
            searched = *search.folders;
        } else if (const char *path = std::getenv("PATH")) {
            searched = path;
        }
    }
    std::stringstream folders(searched);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty element means the current folder, as in a shell: "/usr/bin::/bin" tries
        // /usr/bin, then ".", then /bin.
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Whether the instance folder of this name belongs to a live process of this same program. The
// whole name must be a positive number: "12x" stops strtol at the "x" and "0" is not above zero,
// so both count as not running and their folders as stale.
bool instanceRunning(const std::string &name) {
    char *end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || pid <= 0) {
        return false;
    }
    if (pid == ::getpid()) {
        return true;
    }
    // Only ESRCH proves the process gone. EPERM means it exists under another user, so the check
    // goes on to its executable.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A reused process id belongs to another program.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + name + "/exe", ec);
    // A link that cannot be read counts as not running.
    return !ec && exe == executablePath();
}

} // namespace

void searchFuseHelperIn(std::optional<std::string> folders) {
    FuseHelperSearch &search = fuseHelperSearch();
    base::MutexLock lock(search.mutex);
    search.folders = std::move(folders);
}

// std::nullopt means FUSE can be used. The checks go from the device to the helper, so the reason
// names the first obstacle: a missing device is told before a missing fusermount3. Root needs the
// helper to be there too, because mountFuse may fall back on it.
std::optional<std::string> fuseUnavailableReason(const fs::path &device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    const std::string cause = " (" + std::string(std::strerror(error)) + ")";
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        return device.string() + " is missing" + cause + ": the kernel offers no FUSE here";
    }
    // A permission error gets a message of its own, since the device is there and only the rights
    // are lacking; other errors are passed on with their text.
    const bool mayNotOpen = error == EACCES || error == EPERM;
    if (error != 0 && !mayNotOpen) {
        return device.string() + " cannot be opened" + cause;
    }
    // fusermount3 opens the device as the user too: its mode decides for everybody.
    if (mayNotOpen) {
        return device.string() + " is there but this user may not open it" + cause +
               ": the permission to use FUSE is missing";
    }
    const auto helper = findFuseHelper();
    if (!helper) {
        return std::string("fusermount3 is not installed (Debian package fuse3)");
    }
    // Anybody but root mounts through the helper, which needs its setuid bit.
    struct stat st {};
    // The bit alone is not enough: a setuid file runs as its owner, so the owner must be root as
    // well. A helper that cannot be examined counts as unfit.
    if (::geteuid() != 0 && (::stat(helper->c_str(), &st) != 0 || !((st.st_mode & S_ISUID) && st.st_uid == 0))) {
        return helper->string() + " is not setuid root: the permission to mount with FUSE is missing";
    }
    return std::nullopt;
}

// Prefers the session's runtime folder and falls back to the program's run folder when that one is
// unset, relative, not a directory, or its subfolder is refused. An empty path means neither can
// be used, and callers must test for it before appending a name.
fs::path peerFilesBaseFolder() {
    std::string reason;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The session's runtime folder is the system's to make, never ours.
    if (runtime && *runtime && fs::path(runtime).is_absolute() && fs::is_directory(runtime, ec)) {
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

namespace {

// Guards the making and the removal of this instance's folder (a state on
// disk, so the helpers that touch it require the lock): an offer's folder is
// never made in a folder that is being removed.
base::Mutex g_instanceMutex;

// Makes the folder again if the last offer's removal took it away, so callers ask for it each time
// instead of keeping the path.
fs::path instanceFolderLocked() REQUIRES(g_instanceMutex) {
    const fs::path base = peerFilesBaseFolder();
    if (base.empty()) {
        return {};
    }
    const fs::path folder = base / std::to_string(::getpid());
    std::string reason;
    if (!privateFolder(folder, &reason)) {
        LOG_ERROR(LogModule::Clipboard) << "peer files: " << folder.string() << " refused: " << reason;
        return {};
    }
    return folder;
}

} // namespace

fs::path peerFilesInstanceFolder() {
    base::MutexLock lock(g_instanceMutex);
    return instanceFolderLocked();
}

// The lock is held from finding the instance folder to making the offer's folder in it; otherwise
// removeOfferFolder could take the still empty instance folder away between the two steps.
fs::path makeOfferFolder(const std::string &name, std::string *reason) {
    base::MutexLock lock(g_instanceMutex);
    const fs::path instance = instanceFolderLocked();
    if (instance.empty()) {
        *reason = "no private folder to mount in";
        return {};
    }
    const fs::path folder = instance / name;
    // mkdir fails on a name that exists already, so two offers never share a folder; the caller
    // has to give a fresh name.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        *reason = "the folder " + folder.string() + " cannot be made: " + std::strerror(errno);
        return {};
    }
    return folder;
}

// The mount must be detached before. A folder that is already gone counts as removed, so a second
// call does no harm.
bool removeOfferFolder(const fs::path &folder, std::string *reason) {
    base::MutexLock lock(g_instanceMutex);
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        *reason = std::strerror(errno);
        return false;
    }
    // This instance's own folder goes with its last offer, so none is left
    // behind at the end; the next offer makes it again.
    const fs::path instance = folder.parent_path();
    // The name check keeps rmdir away from a parent that is not this instance's. While other
    // offers still have folders in it, rmdir fails and the folder stays, which is why its result
    // is not looked at.
    if (instance.filename() == std::to_string(::getpid())) {
        ::rmdir(instance.c_str());
    }
    return true;
}

// Reads the kernel's table rather than the path itself, because a mount whose program died fails
// when it is touched. The comparison is by exact text, so the path must be written as the kernel
// writes it: absolute and without a trailing "/".
bool isMountPoint(const fs::path &path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The fifth field is the mount point, with blanks written as octal escapes.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::string unescaped;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                // For "\040" the digits "040" read as octal give 32, a blank; the skip of 3 and
                // the loop's own step then pass all four characters.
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

namespace {

// Runs fusermount3 with the arguments. It runs setuid root: it gets the
// standard descriptors (its errors into a pipe, for the reason) and, when
// mounting, the socket it hands the FUSE descriptor back on as descriptor 3;
// not the sockets and pipes other threads hold open.
bool runFusermount(const std::vector<std::string> &arguments, int socket, std::string *reason) {
    const auto fusermount = findFuseHelper();
    if (!fusermount) {
        *reason = "fusermount3 is not installed";
        return false;
    }
    // argv points into these strings, so words must not change once the pointers are taken.
    std::vector<std::string> words{fusermount->string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    ChildEnvironment environment;
    // The variable tells fusermount3 which descriptor to answer on. It is unset otherwise, so that
    // an inherited value does not point it at a descriptor it was not given.
    if (socket >= 0) {
        environment.set("_FUSE_COMMFD", "3");
    } else {
        environment.unset("_FUSE_COMMFD");
    }
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        *reason = std::string("fusermount3 cannot be started: no pipe (") + std::strerror(errno) + ")";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the pipe may itself have got number 3, so it is copied to 2 before the
    // socket takes 3. The copies lose close-on-exec, which the originals keep.
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    if (socket >= 0) {
        posix_spawn_file_actions_adddup2(&actions, socket, 3);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, socket >= 0 ? 4 : 3);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) {
        ::close(errors[0]);
        *reason = "fusermount3 cannot be started (" + std::string(std::strerror(spawned)) + ")";
        return false;
    }
    std::string said;
    char chunk[512];
    // Read to the end before waiting for the child: a child blocked on a full pipe would never
    // exit. The end comes only because this process has closed its own writing end.
    for (;;) {
        const ssize_t got = ::read(errors[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Past the limit the output is still drained but dropped. The test comes before the
        // append, so with 4095 bytes held a full chunk still goes in, giving 4607 at most.
        if (said.size() < 4096) {
            said.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(errors[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) {
        said.pop_back();
    }
    *reason = "fusermount3 " + arguments.front() + " failed (" +
              (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              ")" + (said.empty() ? std::string() : ": " + said);
    return false;
}

// The descriptor fusermount3 sent on the socket, or -1.
int receiveDescriptor(int socket) {
    char byte = 0;
    struct iovec part {
        &byte, 1
    };
    // Room for exactly one descriptor, aligned as the control header needs it.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Does not wait: the helper has exited by now, so its message is either queued or will never
    // come. The received descriptor is close-on-exec, so it does not leak into children started
    // later.
    if (::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) {
        return -1;
    }
    const struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

} // namespace

// Returns the FUSE descriptor, which the caller then owns, or -1 with the reason. The mount is
// read-only on either way.
int mountFuse(const fs::path &path, const std::string &name, std::string *reason) {
    if (::geteuid() == 0) {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *reason = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")";
            return -1;
        }
        const std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                 ",group_id=" + std::to_string(::getgid());
        if (::mount(name.c_str(), path.c_str(), ("fuse." + name).c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOATIME,
                    data.c_str()) == 0) {
            return fd;
        }
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(fd);
        // Root of a user namespace may lack the right the helper has.
        if (error != EPERM) {
            *reason = std::string("mount: ") + std::strerror(error);
            return -1;
        }
    }
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        *reason = std::string("no socket for fusermount3 (") + std::strerror(errno) + ")";
        return -1;
    }
    const bool mounted = runFusermount({"-o", "ro,noatime,fsname=" + name + ",subtype=" + name, "--", path.string()},
                                       sockets[1], reason);
    ::close(sockets[1]);
    const int fd = mounted ? receiveDescriptor(sockets[0]) : -1;
    ::close(sockets[0]);
    // Without the descriptor nobody could answer requests on the mount, so it is taken off again.
    // The detach gets its own string, to keep the reason that matters.
    if (mounted && fd < 0) {
        *reason = "fusermount3 mounted but handed no descriptor back";
        std::string ignored;
        detachMount(path, &ignored);
    }
    return fd;
}

// The detach is lazy on both ways: the path is freed at once even while files are open, and the
// kernel finishes when the last use ends.
bool detachMount(const fs::path &path, std::string *reason) {
    if (::geteuid() == 0) {
        if (::umount2(path.c_str(), MNT_DETACH) == 0) {
            return true;
        }
        // Root of a user namespace may lack the right the helper has.
        const std::string direct = std::string("umount2: ") + std::strerror(errno);
        if (runFusermount({"-u", "-z", path.string()}, -1, reason)) {
            return true;
        }
        *reason = direct + "; " + *reason;
        return false;
    }
    return runFusermount({"-u", "-z", path.string()}, -1, reason);
}

// Skips this process and other running instances. A folder whose name is not a process id is
// treated as left by a stopped one.
size_t cleanStalePeerFileMounts() {
    const fs::path base = peerFilesBaseFolder();
    if (base.empty()) {
        return 0;
    }
    size_t cleaned = 0;
    std::error_code ec;
    for (const auto &instance : fs::directory_iterator(base, ec)) {
        const std::string name = instance.path().filename().string();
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
                // The offer's folder stays, so the instance folder is not empty and stays too; a
                // later call can try again.
                continue;
            }
            std::error_code removed;
            // Not remove_all: only an empty folder goes, so no file inside is ever deleted.
            fs::remove(offer.path(), removed);
            ++cleaned;
            LOG_INFO(LogModule::Clipboard)
                << "peer files: removed " << offer.path().string() << ", left by a stopped instance";
        }
        std::error_code removed;
        fs::remove(instance.path(), removed);
    }
    return cleaned;
}

} // namespace platform
