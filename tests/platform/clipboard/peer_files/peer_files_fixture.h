#pragma once

// Real FUSE mounts for the tests: XDG_RUNTIME_DIR points into the test's own
// sysroot (the test main's), and tests that need /dev/fuse skip without it
// (fail, where the run requires FUSE: support/fuse_required.h).
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clipboard/peer_files/mount_folders.h"
#include "platform/shell_formats.h"
#include "support/fuse_required.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

// Bytes that differ at every offset a test looks at.
inline std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
    }
    return bytes;
}

// A descriptor as the clipboard engine makes them from the peer's list.
inline platform::FILEDESCRIPTORW peerEntry(const std::u16string &name, bool folder, uint64_t size,
                                           int64_t unixTime = 0) {
    platform::FILEDESCRIPTORW d;
    d.dwFlags = platform::FD_ATTRIBUTES | platform::FD_FILESIZE | platform::FD_UNICODE;
    if (unixTime) {
        d.dwFlags |= platform::FD_WRITESTIME;
        d.ftLastWriteTime = platform::makeFileTime(platform::fileTimeFromUnix(unixTime));
    }
    d.dwFileAttributes = folder ? platform::FILE_ATTRIBUTE_DIRECTORY : platform::FILE_ATTRIBUTE_ARCHIVE;
    d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    d.nFileSizeLow = static_cast<uint32_t>(size);
    for (size_t i = 0; i < name.size() && i < platform::kMaxPath; ++i) {
        d.cFileName[i] = name[i];
    }
    return d;
}

// A program's read of size bytes at offset, through a descriptor of its own:
// 0 (the bytes read in *bytes), or the errno.
inline int readAt(const std::filesystem::path &file, uint64_t offset, size_t size, std::string *bytes = nullptr) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    std::string buffer(size, '\0');
    const ssize_t got = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    if (bytes && got >= 0) {
        *bytes = buffer.substr(0, static_cast<size_t>(got));
    }
    return error;
}

// While it lives, fusermount3 is looked for in `folders` only (":" between
// them, as in PATH): a host without the helper, or with another one, without
// changing the environment that the mounts' threads and Qt's may be reading.
class FuseHelperSearchedIn {
public:
    explicit FuseHelperSearchedIn(const std::string &folders) { platform::searchFuseHelperIn(folders); }
    ~FuseHelperSearchedIn() { platform::searchFuseHelperIn(std::nullopt); }
    FuseHelperSearchedIn(const FuseHelperSearchedIn &) = delete;
    FuseHelperSearchedIn &operator=(const FuseHelperSearchedIn &) = delete;
};

class PeerFilesTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLON_NEED_FUSE(platform::fuseUnavailableReason().value_or("")); }
    // Polls until done or the deadline; the mount's thread works on its own.
    static bool eventually(const std::function<bool()> &done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

} // namespace quillon::test
