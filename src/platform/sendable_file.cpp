/*
 * Decides whether a path can be sent, and opens regular files for reading. Both entry points look
 * at the path first, open it only when its type is acceptable, then look at the open descriptor
 * and compare device and inode with the first look, so that a swapped path is caught.
 * checkSendable closes its descriptor and returns facts or a refusal; openRegularFile hands its
 * descriptor to the caller, who must close it.
 */
#include "platform/sendable_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {

namespace {

// File systems whose files the kernel writes as they are read: a size of 0
// (or of a page) whatever they hold.
bool madeUpAsRead(int fd) {
    struct statfs fs {};
    // A file system that cannot be asked counts as an ordinary one, so this failure alone refuses
    // nothing.
    if (::fstatfs(fd, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case 0x62656570: // configfs
        return true;
    default:
        return false;
    }
}

const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISLNK(mode)) {
        return "a link";
    }
    return "not a file or folder";
}

bool fileOrFolder(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

SendableCheck failedLook(const char *what) {
    SendableCheck check;
    // Copied first, since building the text may change errno; for the same reason this must be
    // called right after the call that failed.
    check.error = errno;
    check.refusal = std::string(what) + ": " + std::strerror(check.error);
    return check;
}

SendableCheck refused(std::string why) {
    SendableCheck check;
    check.refusal = std::move(why);
    return check;
}

} // namespace

SendableCheck checkSendable(const std::filesystem::path &path, bool followLink) {
    struct stat before {};
    // lstat describes the link itself, so without followLink a link fails the type test below and
    // is refused as "a link".
    if ((followLink ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
        return failedLook("cannot look at it");
    }
    if (!fileOrFolder(before.st_mode)) {
        return refused(kindOf(before.st_mode));
    }
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path's place since the look,
    // and O_NOFOLLOW makes a link put there fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return failedLook("cannot open it");
    }
    struct stat now {};
    SendableCheck check;
    if (::fstat(fd, &now) != 0) {
        check = failedLook("cannot look at what was opened");
    } else if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || !fileOrFolder(now.st_mode)) {
        check = refused("replaced while it was looked at");
    } else if (S_ISREG(now.st_mode) && madeUpAsRead(fd)) {
        check = refused("a file the kernel makes up as it is read; its size tells nothing");
    } else {
        check.facts = openFileFacts(fd, path);
        if (!check.facts) {
            check = failedLook("cannot look at what was opened");
        }
    }
    ::close(fd);
    return check;
}

int openRegularFile(const std::filesystem::path &path) {
    // Looked at first: a device is not even opened.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat now {};
    const bool same =
        ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
    if (!same) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace platform
