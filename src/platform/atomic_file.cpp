/*
 * Replaces files through a temporary sibling and reads them back whole, either from anyone or only
 * after checks on owner and mode. A write runs create, set mode, write, fsync, close, rename; the
 * target name is touched only by the last step, so earlier failures just delete the temporary
 * file. Both readers share one read loop and differ in how they open the file and what they demand
 * of it. Errors travel as errno values or, for the checked reader, as a phrase that completes a
 * sentence about the file.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_folders.h"

namespace platform {

namespace {

// A temporary file beside `file`, made with `mode` so that the kernel applies
// the umask as it does to any new file (mkstemp would fix it at 0600).
int createTemporary(const std::filesystem::path &file, mode_t mode, std::string &name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        name = file.string() + ".";
        for (unsigned char r : random) {
            // The modulus is 62, as sizeof counts the terminating NUL: byte 200 gives index 14,
            // the letter 'o'.
            name.push_back(letters[r % (sizeof letters - 1)]);
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another draw; other errors go straight back with
        // errno intact for the caller.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int writeFileAtomically(const std::filesystem::path &file, std::string_view bytes, FileAccess access) {
    const bool secret = access == FileAccess::Secret;
    std::string tmpl;
    // For Own, 0666 less these bits is 0644, which the umask can only narrow further.
    const mode_t notWritableByOthers = access == FileAccess::Ordinary ? 0 : (S_IWGRP | S_IWOTH);
    int fd = createTemporary(file, secret ? 0600 : (0666 & ~notWritableByOthers), tmpl);
    if (fd < 0) {
        return errno;
    }
    // A secret is the owner's alone even under a umask that would leave it
    // wider or narrower; an ordinary file that replaces another keeps its mode.
    struct stat st {};
    if (secret && ::fchmod(fd, 0600) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err;
    }
    // With no file to replace, stat fails and the mode from creation stands. A replaced 0664 file
    // stays 0664 for Ordinary but becomes 0644 for Own.
    if (!secret && ::stat(file.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777 & ~notWritableByOthers);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may be short: if 4096 of 10000 bytes go out, the next call starts at offset 4096
        // with 5904 left.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return err;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    return 0;
}

namespace {

// Appends to `out`, so callers clear it first; after an error it still holds the bytes read so
// far.
bool readAll(int fd, std::string &out, int *err) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (err) {
                *err = errno;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

bool readWholeFile(const std::filesystem::path &file, std::string &out, int *err) {
    out.clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) {
            *err = errno;
        }
        return false;
    }
    const bool ok = readAll(fd, out, err);
    ::close(fd);
    return ok;
}

bool readOwnFile(const std::filesystem::path &file, std::string &out, std::string *reason) {
    out.clear();
    // Checked through the descriptor that is read, so a file swapped in after the check is not what is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW turns a final symbolic link into ELOOP, and O_NONBLOCK keeps a FIFO from stalling
    // the open before the regular-file test can refuse it.
    if (fd < 0) {
        *reason = errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    int err = 0;
    // Stays false unless every test passes; reading comes last, so a refused file leaves `out`
    // empty.
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *reason = std::string("cannot read its status: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *reason = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        *reason = "user " + std::to_string(st.st_uid) + " owns it";
    } else if (othersCanWrite(st)) {
        *reason = "other users can write to it";
    } else if (!readAll(fd, out, &err)) {
        *reason = std::string("cannot read it: ") + std::strerror(err);
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

} // namespace platform
