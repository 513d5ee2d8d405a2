#pragma once

// A file kept open while its owner needs it, with whole-count reads and
// writes. On Windows the file is opened with read-only sharing, so no other
// process can write or delete it meanwhile; Linux has no such mandatory
// sharing mode, so here the descriptor only keeps the opened file itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform {

class LockedFile {
public:
    enum class Access { ReadWrite, Read };

    // Opens for reading and writing; with `create` the file is created or
    // emptied. Access::Read (never with `create`) opens it for reading only,
    // so a file on a read-only mount or without its write bit still opens.
    LockedFile(const std::filesystem::path &path, bool create, Access access = Access::ReadWrite);
    ~LockedFile();
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Exactly n bytes or a std::runtime_error ("ReadFile failed" / "WriteFile failed").
    void read(void *buffer, size_t n);
    void write(const void *buffer, size_t n);
    // From the start of the file; false on failure.
    bool seek(uint64_t offset);
    // Cuts the file at the current position; std::runtime_error "SetEndOfFile failed".
    void truncate();
    bool flush();
    // GetFileSizeEx: false when the size cannot be read.
    bool size(uint64_t &out) const;

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace platform
