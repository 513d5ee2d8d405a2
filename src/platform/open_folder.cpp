/*
 * Walks folders and opens files through descriptors, one name at a time, so that a path is not
 * resolved again after its folders were opened. open() matches each component against the current
 * folder, opens it with folder() and moves on, while openFile() wraps a regular file in a stream
 * bounded by its size at opening. An OpenFolder owns its descriptor; a failed one holds -1 and an
 * errno instead. The stored path only serves messages and is not used to reach anything once the
 * base is open.
 */
#include "platform/open_folder.h"

#include <algorithm>
#include <cerrno>
#include <streambuf>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sysroot.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// O_NOFOLLOW guards only the last component of a name, so names passed with these flags must be
// single components without a slash.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads `length` bytes from `start` on, at most, from the descriptor it owns.
class LimitedReadBuffer : public std::streambuf {
public:
    LimitedReadBuffer(int fd, uint64_t start, uint64_t length) : fd_(fd), at_(start), left_(length) {}
    ~LimitedReadBuffer() override { ::close(fd_); }
    LimitedReadBuffer(const LimitedReadBuffer &) = delete;
    LimitedReadBuffer &operator=(const LimitedReadBuffer &) = delete;

    int error() const { return error_; }

protected:
    // Refills from its own offset with pread, so the descriptor's position plays no part. With
    // 100000 bytes left, the first call reads 65536 and the next 34464; then left_ is 0 and the
    // stream ends, even if the file has grown.
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        while (left_ > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, sizeof buffer_));
            const ssize_t n = ::pread(fd_, buffer_, want, static_cast<off_t>(at_));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error_ = errno;
            }
            // A result of 0 means the file was truncated after opening. That ends the stream early
            // but leaves error_ at 0.
            if (n <= 0) {
                left_ = 0; // cut short or unreadable: the stream ends here
                break;
            }
            at_ += static_cast<uint64_t>(n);
            left_ -= static_cast<uint64_t>(n);
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(*gptr());
        }
        return traits_type::eof();
    }

private:
    int fd_;
    uint64_t at_;
    uint64_t left_;
    int error_ = 0;
    char buffer_[65536];
};

class DescriptorFile : public OpenFile {
public:
    // Takes ownership of fd through buffer_. `start` must not exceed the file size, or the
    // unsigned subtraction wraps to a huge length. buffer_ is declared before stream_ because the
    // stream points at it and must be destroyed first.
    DescriptorFile(int fd, const struct stat &st, uint64_t start)
        : buffer_(fd, start, static_cast<uint64_t>(st.st_size) - start), stream_(&buffer_),
          size_(static_cast<uint64_t>(st.st_size)), start_(start), modified_(st.st_mtime) {}

    std::istream &stream() override { return stream_; }
    uint64_t size() const override { return size_; }
    uint64_t start() const override { return start_; }
    std::time_t modified() const override { return modified_; }
    int readError() const override { return buffer_.error(); }

private:
    LimitedReadBuffer buffer_;
    std::istream stream_;
    uint64_t size_;
    uint64_t start_;
    std::time_t modified_;
};

FolderEntry::Kind kindOf(int fd, const dirent &entry) {
    switch (entry.d_type) {
    case DT_DIR:
        return FolderEntry::Kind::Folder;
    case DT_REG:
        return FolderEntry::Kind::File;
    case DT_LNK:
        return FolderEntry::Kind::Link;
    // Some file systems do not report a type in the listing; the entry itself is then examined,
    // without following a link.
    case DT_UNKNOWN:
        break;
    default:
        return FolderEntry::Kind::Other;
    }
    struct stat st {};
    if (::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return FolderEntry::Kind::Other; // gone meanwhile: opening it will say so
    }
    if (S_ISDIR(st.st_mode)) {
        return FolderEntry::Kind::Folder;
    }
    if (S_ISREG(st.st_mode)) {
        return FolderEntry::Kind::File;
    }
    return S_ISLNK(st.st_mode) ? FolderEntry::Kind::Link : FolderEntry::Kind::Other;
}

// The name in the folder that `wanted` names ignoring ASCII case: the exact
// name when it is there, else the first match in name order; empty when none.
std::string matchIgnoringCase(const OpenFolder &folder, const std::string &wanted) {
    // The direct lookup also spares the listing, so an exact name is found in a folder that may be
    // searched but not read.
    struct stat st {};
    if (::fstatat(folder.descriptor(), wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return wanted;
    }
    // list() sorts by bytes, which makes the choice repeatable: for "log" with both "Log" and
    // "LOG" present, "LOG" wins because 'O' sorts before 'o'.
    for (const FolderEntry &entry : folder.list(nullptr)) {
        if (equalsIgnoreAsciiCase(entry.name, wanted)) {
            return entry.name;
        }
    }
    return {};
}

} // namespace

OpenFolder::OpenFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

// fd_ stays -1, so valid() is false and the destructor has nothing to close.
OpenFolder OpenFolder::failed(int error, fs::path path) {
    OpenFolder folder;
    folder.error_ = error;
    folder.path_ = std::move(path);
    return folder;
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source is left with -1, so exactly one object closes the descriptor.
OpenFolder::OpenFolder(OpenFolder &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), path_(std::move(other.path_)) {}

OpenFolder &OpenFolder::operator=(OpenFolder &&other) noexcept {
    // Without this check, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        path_ = std::move(other.path_);
    }
    return *this;
}

OpenFolder OpenFolder::open(const fs::path &base, const fs::path &relative) {
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failed(errno, base);
    }
    OpenFolder current(fd, base);
    for (const fs::path &component : relative) {
        // Iterating a path yields "/" for a leading slash and an empty component for a trailing
        // one. Skipping them keeps the walk below base instead of restarting at the root.
        if (component.empty() || component == "/" || component == ".") {
            continue;
        }
        const std::string name = matchIgnoringCase(current, component.string());
        if (name.empty()) {
            return failed(ENOENT, current.path_ / component);
        }
        OpenFolder next = current.folder(name);
        if (!next.valid()) {
            return next;
        }
        // The assignment closes the folder just left, so a deep path does not pile up descriptors.
        current = std::move(next);
    }
    return current;
}

OpenFolder OpenFolder::openHostFolder(const fs::path &folder, const fs::path &relative) {
    const fs::path sysroot = sysrootPath().lexically_normal();
    // A comparison of text only; no links are resolved. With sysroot "/srv/root",
    // "/srv/root/var/log" gives "var/log", the sysroot itself gives ".", which open() skips, and
    // "/etc" gives "../../etc", which counts as outside.
    const fs::path below = folder.lexically_normal().lexically_relative(sysroot);
    if (sysroot.empty() || below.empty() || *below.begin() == "..") {
        return open(folder, relative);
    }
    // `relative` has to be a relative path here, since joining an absolute one would replace
    // `below`.
    return open(sysroot, below / relative);
}

// Gives 0 for an invalid folder or a failed fstat.
std::time_t OpenFolder::modified() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_mtime : 0;
}

std::vector<FolderEntry> OpenFolder::list(int *error) const {
    std::vector<FolderEntry> entries;
    // A descriptor of its own for the listing, read from the start. It shares
    // this one's position, which nothing else here reads. Opening "." again
    // instead would need the right to search the folder, which one that may
    // only be read (0444) withholds, although its listing can be read.
    const int fd = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // On success the DIR owns fd and closedir() closes it; only on failure is it closed by hand.
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (error) {
            *error = fd_ < 0 ? EBADF : errno;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return entries;
    }
    ::rewinddir(dir);
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared again after each entry because kindOf() may have set it.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            entries.push_back({name, kindOf(::dirfd(dir), *entry)});
        }
        errno = 0;
    }
    if (error) {
        *error = errno;
    }
    ::closedir(dir);
    // matchIgnoringCase() relies on this order to pick its first match.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    return entries;
}

OpenFolder OpenFolder::folder(const std::string &name) const {
    const fs::path path = path_ / name;
    if (fd_ < 0) {
        return failed(EBADF, path);
    }
    const int fd = ::openat(fd_, name.c_str(), kFolderFlags);
    if (fd < 0) {
        // A link to a folder is refused for what it is, not for what it names.
        const int error = errno;
        struct stat st {};
        // O_DIRECTORY together with O_NOFOLLOW can report a link as ENOTDIR, so the entry is
        // examined again to give ELOOP. The first errno is saved above because this call may
        // overwrite it.
        const bool link = ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        return failed(link ? ELOOP : error, path);
    }
    return OpenFolder(fd, path);
}

// The descriptor follows the real "..", while the path is only shortened as text, so the two can
// differ after a move.
OpenFolder OpenFolder::parent() const {
    const fs::path path = path_.parent_path();
    if (fd_ < 0) {
        return failed(EBADF, path);
    }
    const int fd = ::openat(fd_, "..", kFolderFlags);
    return fd < 0 ? failed(errno, path) : OpenFolder(fd, path);
}

OpenFolder::Identity OpenFolder::identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        // Failures all give {0, 0} and so compare equal; check valid() before trusting a match.
        return {};
    }
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Unlike in list(), `error` must not be null: it is written on success too.
std::unique_ptr<OpenFile> OpenFolder::openFile(const std::string &name, int *error, uint64_t tail) const {
    const int fd =
        fd_ < 0 ? -1 : ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = fd_ < 0 ? EBADF : errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = errno;
        ::close(fd);
        return nullptr;
    }
    // Checked on the open descriptor, not the name, so the file tested is the one read. O_NONBLOCK
    // above lets a FIFO open without waiting for a writer, and it is refused here.
    if (!S_ISREG(st.st_mode)) {
        *error = EINVAL;
        ::close(fd);
        return nullptr;
    }
    *error = 0;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // With size 1000, a tail of 300 starts at 700, while a tail of 4000 or the default starts at
    // 0.
    return std::make_unique<DescriptorFile>(fd, st, size > tail ? size - tail : 0);
}

int OpenFolder::removeFile(const std::string &name) const {
    if (fd_ < 0) {
        return EBADF;
    }
    // Flags of 0 make unlinkat refuse a folder; removing one would take AT_REMOVEDIR.
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

} // namespace platform
