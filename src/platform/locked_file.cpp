/*
 * Owns one file descriptor from constructor to destructor. A failed open does not throw: it leaves
 * the descriptor at -1 and errno in error_, after which seek, flush and size return false, while
 * truncate and non-empty reads and writes throw. Reads, writes and truncate work at the
 * descriptor's shared position, which seek() sets.
 */
#include "platform/locked_file.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

LockedFile::LockedFile(const std::filesystem::path &path, bool create, Access access) {
    // `create` overrides Access::Read, because emptying the file needs write access.
    const bool readOnly = access == Access::Read && !create;
    const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? (O_CREAT | O_TRUNC) : 0);
    // Mode 0600 applies only to a file created here; an existing one keeps its permissions.
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) {
        error_ = errno;
    }
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LockedFile::read(void *buffer, size_t n) {
    auto *p = static_cast<uint8_t *>(buffer);
    while (n > 0) {
        const ssize_t got = fd_ >= 0 ? ::read(fd_, p, n) : -1;
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file: asking for 100 bytes with 60 left stores 60 and then throws, so
        // the buffer may be partly filled.
        if (got <= 0) {
            throw std::runtime_error("ReadFile failed");
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

void LockedFile::write(const void *buffer, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    while (n > 0) {
        const ssize_t put = fd_ >= 0 ? ::write(fd_, p, n) : -1;
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Bytes written by earlier rounds stay in the file when a later one throws.
        if (put <= 0) {
            throw std::runtime_error("WriteFile failed");
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
}

bool LockedFile::seek(uint64_t offset) {
    return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void LockedFile::truncate() {
    // After a seek past the end, this lengthens the file with zeros instead of cutting it.
    const off_t here = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_CUR) : -1;
    if (here < 0 || ::ftruncate(fd_, here) != 0) {
        throw std::runtime_error("SetEndOfFile failed");
    }
}

bool LockedFile::flush() {
    return fd_ >= 0 && ::fsync(fd_) == 0;
}

bool LockedFile::size(uint64_t &out) const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        return false;
    }
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

} // namespace platform
