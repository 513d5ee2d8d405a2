#pragma once

// Checks run before the driver is touched: the system version and machine
// type, and whether the packaged driver file differs from the installed one
// (by the checksum fields of their PE headers).
#include <cstdint>
#include <optional>
#include <string>

namespace halcyd {

// 0, 0x0E003007 (unsupported or undeterminable) or 0x0E003008 (ARM).
std::uint32_t checkOsVersion();

std::optional<std::uint16_t> readPeMachine(const std::u16string &path);
std::optional<std::uint32_t> readPeChecksum(const std::u16string &path);

// True when the files differ or either checksum cannot be read; two checksums
// of 0 count as different.
bool driverFileDiffers(const std::u16string &packaged, const std::u16string &installed);

// Switches off the file-system redirection of 32-bit processes on 64-bit
// systems for the time of a read, on the calling thread. Where the switches
// do not exist the read goes on unchanged.
class FsRedirectionGuard {
public:
    FsRedirectionGuard();
    ~FsRedirectionGuard();
    FsRedirectionGuard(const FsRedirectionGuard &) = delete;
    FsRedirectionGuard &operator=(const FsRedirectionGuard &) = delete;

private:
    using DisableFn = int (*)(void **);
    using RevertFn = int (*)(void *);
    DisableFn disable_ = nullptr;
    RevertFn revert_ = nullptr;
    void *oldValue_ = nullptr;
    int disabled_ = 0;
};

} // namespace halcyd
