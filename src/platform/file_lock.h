#pragma once

#include <filesystem>

namespace platform {

// An advisory whole-file lock (flock) on a lock file, held while the object
// lives. The kernel drops it when the holder dies, so a crashed writer never
// leaves the lock behind.
class FileLock {
public:
    enum class Mode { Shared, Exclusive };

    // Blocks until granted; creates the lock file and its folder when missing.
    FileLock(const std::filesystem::path &lockFile, Mode mode);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // False when the lock file could not be opened or locked (errno kept in error()).
    bool locked() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// flock(2) on an open descriptor, restarted when a signal interrupts it.
int flockRetry(int fd, int operation);

} // namespace platform
