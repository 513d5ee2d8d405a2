/*
 * Implements file and directory operations on UTF-16 paths with POSIX calls and std::filesystem.
 * Paths pass through local() to become the bytes the system expects, and names found on disk come
 * back through localPathToUtf16. The functions share no state and build on each other:
 * readFileToString uses openFile and queryFileSize, and the directory functions use pathExists to
 * decide what to do or what to report. Both byte loops, in readFile and writeFile, work on raw
 * descriptors and accept only a complete transfer.
 */
#include "xbase/file_util.h"

#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/local_names.h"
#include "platform/text.h"
#include "xbase/path_util.h"

namespace xbase {

namespace fs = std::filesystem;

namespace {

// The host's paths carry a local name's bytes that are not UTF-8 as code units
// of their own (platform/local_names.h): as text they would name another file.
std::string local(const std::u16string &path) {
    return platform::localPathBytes(path);
}

} // namespace

bool pathExists(const std::u16string &path, bool isDirectory) {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    if (path.empty() || ::stat(local(path).c_str(), &st) != 0) {
        return false;
    }
    return !isDirectory || S_ISDIR(st.st_mode);
}

int64_t queryFileSize(const std::u16string &path) {
    struct stat st {};
    if (path.empty() || ::stat(local(path).c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

FILE *openFile(const std::u16string &path, const char *mode) {
    if (path.empty() || !mode) {
        return nullptr;
    }
    return std::fopen(local(path).c_str(), mode);
}

bool closeFile(FILE *stream) {
    return !stream || std::fclose(stream) == 0;
}

// Asking for 10 bytes of a 6-byte file reads 6, then gets 0 at the end of file and returns -1; the
// buffer has still been partly overwritten. A longer file is fine, and its remaining bytes are
// ignored.
int64_t readFile(const std::u16string &path, void *buffer, int64_t size) {
    if (path.empty() || size < 0 || (size > 0 && !buffer)) {
        return -1;
    }
    const int fd = ::open(local(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char *>(buffer) + done, static_cast<size_t>(size - done));
        // A signal interrupted the call before any byte moved; try again instead of reporting
        // failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    ::close(fd);
    return done == size ? size : -1;
}

bool readFileToString(const std::u16string &path, std::string &content) {
    FILE *f = openFile(path, "rb");
    if (!f) {
        return false;
    }
    // The size is looked up by path after the stream is open. If the file shrinks before the read,
    // the count below falls short and the call fails; bytes added later are not read.
    const int64_t size = queryFileSize(path);
    if (size < 0) {
        std::fclose(f);
        return false;
    }
    std::string data(static_cast<size_t>(size), '\0');
    const size_t got = size ? std::fread(data.data(), 1, data.size(), f) : 0;
    std::fclose(f);
    if (got != data.size()) {
        return false;
    }
    // Assigned only after a full read, so the caller's string is untouched on failure.
    content = std::move(data);
    return true;
}

int64_t writeFile(const std::u16string &path, const void *data, int64_t size) {
    if (path.empty() || size < 0 || (size > 0 && !data)) {
        return -1;
    }
    // Truncation happens at open, so a write that fails later leaves a shortened file, not the old
    // content.
    const int fd = ::open(local(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, static_cast<const char *>(data) + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    // Some file systems report a delayed write error only at close, so its result is part of
    // success.
    const bool closed = ::close(fd) == 0;
    return (done == size && closed) ? size : -1;
}

int64_t writeFile(const std::u16string &path, const std::string &content) {
    return writeFile(path, content.data(), static_cast<int64_t>(content.size()));
}

bool copyFile(const std::u16string &source, const std::u16string &target) {
    // The limit counts UTF-16 units, before the conversion to local bytes.
    if (source.size() > 259 || target.size() > 259 || source.empty() || target.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::copy_file(local(source), local(target), fs::copy_options::overwrite_existing, ec) && !ec;
}

bool deleteFile(const std::u16string &path) {
    struct stat st {};
    const std::string p = local(path);
    // lstat looks at the entry itself: a link to a directory is not a directory here, so the link
    // is removed and its target stays.
    if (path.empty() || ::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::unlink(p.c_str()) == 0;
}

bool createDirectory(const std::u16string &path) {
    // The path is held in a dynamic string: no length limit cuts it.
    if (path.empty()) {
        return false;
    }
    if (pathExists(path, true)) {
        return true;
    }
    // Growing prefixes, each ending before a separator, cut from the path
    // itself so its own separators (and a leading root) stay as they are.
    std::list<std::u16string> prefixes;
    // For "/a//b" this collects "/a" at index 2 and skips index 3, whose predecessor is a
    // separator; the full path is added below. Starting at 1 keeps a leading root from giving an
    // empty prefix.
    for (size_t i = 1; i < path.size(); ++i) {
        if (isPathSeparator(path[i]) && !isPathSeparator(path[i - 1])) {
            prefixes.push_back(path.substr(0, i));
        }
    }
    // A path ending in a separator already had its last directory added by the loop.
    if (!isPathSeparator(path.back())) {
        prefixes.push_back(path);
    }
    // Reached when the path consists of separators alone.
    if (prefixes.empty()) {
        return false;
    }
    for (const auto &prefix : prefixes) {
        if (pathExists(prefix, true)) {
            continue;
        }
        // Another process may create the directory between the check and mkdir, so EEXIST is
        // accepted if a directory is now there; a file of that name still fails.
        if (::mkdir(local(prefix).c_str(), 0755) != 0 && (errno != EEXIST || !pathExists(prefix, true))) {
            return false;
        }
    }
    return true;
}

bool createDirectoryWithShell(const std::u16string &path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    // The error code is not consulted; the existence check alone decides the result.
    fs::create_directories(local(path), ec);
    // The shell also reports success for a directory that was already there.
    return pathExists(path, true);
}

void deleteDirectoryTree(const std::u16string &directory) {
    const std::string dir = local(directory);
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Following these entries would recurse into the same directory again or climb to its
        // parent.
        if (name == "." || name == "..") {
            continue;
        }
        const std::string child = dir + "/" + name;
        struct stat st {};
        // lstat keeps the recursion out of linked directories: the link is unlinked and what it
        // points to is left alone. Failures are passed over, and the final rmdir then fails on the
        // non-empty directory.
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            deleteDirectoryTree(platform::localPathToUtf16(child));
        } else {
            ::unlink(child.c_str());
        }
    }
    ::closedir(d);
    ::rmdir(dir.c_str());
}

bool deleteDirectoryWithShell(const std::u16string &directory) {
    // Nothing to delete counts as success.
    if (!pathExists(directory)) {
        return true;
    }
    if (!pathExists(directory, true)) {
        return false;
    }
    std::error_code ec;
    fs::remove_all(local(directory), ec);
    return !ec && !pathExists(directory);
}

std::list<std::u16string> listDirectory(const std::u16string &directory) {
    std::list<std::u16string> names;
    if (directory.empty()) {
        return names;
    }
    DIR *d = ::opendir(local(directory).c_str());
    if (!d) {
        return names;
    }
    // Names arrive in the order readdir gives them, unsorted.
    while (dirent *e = ::readdir(d)) {
        names.push_back(platform::localPathToUtf16(e->d_name));
    }
    ::closedir(d);
    return names;
}

bool getCurrentDirectory(std::u16string &directory) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) {
        return false;
    }
    directory = platform::localPathToUtf16(cwd.native()) + u"/";
    return true;
}

} // namespace xbase
