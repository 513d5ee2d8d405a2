#include "platform/file_replacement.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct FileReplacement::Buffer {
    Buffer(int fd) : file(fd, std::ios::out | std::ios::binary, 1 << 16) {}
    __gnu_cxx::stdio_filebuf<char> file; // closes the descriptor
};

namespace {

// A name nobody else picks: the folder's other writers use other names, and
// an old temporary file of a run that died is never reused.
std::string temporaryName(const std::string &name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return "." + name + "." + suffix + ".part";
}

} // namespace

FileReplacement::FileReplacement(const OpenFolder &folder, const std::string &name) : folder_(folder), name_(name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary_ = temporaryName(name);
        const int fd = folder.valid()
                           ? ::openat(folder.descriptor(), temporary_.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)
                           : -1;
        if (fd >= 0) {
            buffer_ = std::make_unique<Buffer>(fd);
            stream_ = std::make_unique<std::ostream>(&buffer_->file);
            return;
        }
        error_ = folder.valid() ? errno : EBADF;
        if (error_ != EEXIST) {
            break;
        }
    }
    temporary_.clear();
}

FileReplacement::~FileReplacement() {
    discard();
}

std::ostream &FileReplacement::stream() {
    return *stream_;
}

void FileReplacement::discard() {
    stream_.reset();
    buffer_.reset();
    if (!temporary_.empty()) {
        ::unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
        temporary_.clear();
    }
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
    if (!error && buffer_->file.close() == nullptr) {
        error = EIO;
    }
    if (!error && ::renameat(folder_.descriptor(), temporary_.c_str(), folder_.descriptor(), name_.c_str()) != 0) {
        error = errno;
    }
    if (!error) {
        temporary_.clear();
    }
    discard();
    return error;
}

} // namespace platform
