#include "platform/file_replacement.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_lock.h"

namespace platform {

struct FileReplacement::Buffer {
    Buffer(int fd) : file(fd, std::ios::out | std::ios::binary, 1 << 16) {}
    __gnu_cxx::stdio_filebuf<char> file; // closes the descriptor
};

namespace {

constexpr size_t kSuffixDigits = 16;
constexpr char kSuffixEnd[] = ".part";
constexpr size_t kSuffixEndSize = sizeof kSuffixEnd - 1;

// A name nobody else picks: the folder's other writers use other names, and
// an old temporary file of a run that died is never reused.
std::string temporaryName(const std::string &name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[kSuffixDigits + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return "." + name + "." + suffix + kSuffixEnd;
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The name a temporary file stands for; false when `file` is none.
bool replacedName(const std::string &file, std::string &name) {
    const size_t fixed = 1 + 1 + kSuffixDigits + kSuffixEndSize; // ".", ".", digits, ".part"
    if (file.size() <= fixed || file[0] != '.' ||
        file.compare(file.size() - kSuffixEndSize, kSuffixEndSize, kSuffixEnd) != 0) {
        return false;
    }
    const size_t digits = file.size() - kSuffixEndSize - kSuffixDigits;
    if (file[digits - 1] != '.') {
        return false;
    }
    for (size_t i = digits; i < digits + kSuffixDigits; ++i) {
        if (!isLowerHex(file[i])) {
            return false;
        }
    }
    name = file.substr(1, digits - 2);
    return true;
}

// The file system gives no unnamed files there (or the kernel none at all).
bool lacksUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Whether `name` in the folder is still the file open as `fd`.
bool isSameFile(int folder, const std::string &name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Gives the unnamed file `fd` the name. 0 or errno (EEXIST when taken).
int linkUnnamed(int fd, int folder, const std::string &name) {
    // Through /proc, which needs no privilege; the descriptor itself where
    // /proc is not mounted.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != ENOENT) {
        return error;
    }
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

} // namespace

FileReplacement::FileReplacement(const OpenFolder &folder, const std::string &name) : folder_(folder), name_(name) {
    if (!folder.valid()) {
        error_ = EBADF;
        return;
    }
    int fd = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && !lacksUnnamedFiles(errno)) {
        error_ = errno;
        return;
    }
    if (fd >= 0) {
        // Held while the file lives: the moment it has a temporary name on
        // its way to the name, removeLeftovers() must see it in use.
        flockRetry(fd, LOCK_EX);
    }
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary_ = temporaryName(name);
        fd = ::openat(folder.descriptor(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd < 0) {
            error_ = errno;
            if (error_ != EEXIST) {
                break;
            }
            continue;
        }
        // A removeLeftovers() that took the new file before this lock removes
        // it: then another name.
        if (flockRetry(fd, LOCK_EX) != 0) {
            error_ = errno;
            ::unlinkat(folder.descriptor(), temporary_.c_str(), 0);
            ::close(fd);
            fd = -1;
            break;
        }
        if (!isSameFile(folder.descriptor(), temporary_, fd)) {
            ::close(fd);
            fd = -1;
            error_ = EEXIST;
        }
    }
    if (fd < 0) {
        temporary_.clear();
        return;
    }
    error_ = 0;
    buffer_ = std::make_unique<Buffer>(fd);
    stream_ = std::make_unique<std::ostream>(&buffer_->file);
}

FileReplacement::~FileReplacement() {
    discard();
}

std::ostream &FileReplacement::stream() {
    return *stream_;
}

void FileReplacement::discard() {
    // Removed while still locked, so no removeLeftovers() races for it.
    if (!temporary_.empty()) {
        ::unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
        temporary_.clear();
    }
    stream_.reset();
    buffer_.reset(); // an unnamed file goes with its descriptor
}

int FileReplacement::putInPlace() {
    const int folder = folder_.descriptor();
    if (temporary_.empty()) {
        // Straight to the name when it is free; else under a temporary name
        // (still locked) that then replaces it in one step.
        const int error = linkUnnamed(buffer_->file.fd(), folder, name_);
        if (error != EEXIST) {
            return error;
        }
        for (int attempt = 0; temporary_.empty(); ++attempt) {
            const std::string temporary = temporaryName(name_);
            const int linked = linkUnnamed(buffer_->file.fd(), folder, temporary);
            if (linked == 0) {
                temporary_ = temporary;
            } else if (linked != EEXIST || attempt == 15) {
                return linked;
            }
        }
    }
    if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) {
        return errno;
    }
    temporary_.clear();
    return 0;
}

int FileReplacement::commit() {
    if (!stream_) {
        return error_ ? error_ : EBADF;
    }
    stream_->flush();
    int error = stream_->fail() ? EIO : 0;
    if (!error && ::fsync(buffer_->file.fd()) != 0) {
        error = errno;
    }
    // In place while still open and locked; the synced file's closing
    // afterwards has nothing left to write.
    if (!error) {
        error = putInPlace();
    }
    discard();
    return error;
}

int FileReplacement::removeLeftovers(const OpenFolder &folder, const std::function<bool(const std::string &)> &ours) {
    int removed = 0;
    std::string name;
    for (const FolderEntry &entry : folder.list(nullptr)) {
        if (entry.kind != FolderEntry::Kind::File || !replacedName(entry.name, name) || !ours(name)) {
            continue;
        }
        const int fd = ::openat(folder.descriptor(), entry.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A living writer holds its file locked until it is in place or gone.
        if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0 && isSameFile(folder.descriptor(), entry.name, fd) &&
            ::unlinkat(folder.descriptor(), entry.name.c_str(), 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

} // namespace platform
