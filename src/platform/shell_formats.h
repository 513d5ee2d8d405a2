#pragma once

// The binary clipboard formats of files: DROPFILES (CF_HDROP), FILEDESCRIPTORW
// and FILEGROUPDESCRIPTORW, FILETIME, and file attributes and times from the
// file system. Decoders take bytes from outside and check every size first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t FD_CLSID = 0x1;
inline constexpr uint32_t FD_SIZEPOINT = 0x2;
inline constexpr uint32_t FD_ATTRIBUTES = 0x4;
inline constexpr uint32_t FD_CREATETIME = 0x8;
inline constexpr uint32_t FD_ACCESSTIME = 0x10;
inline constexpr uint32_t FD_WRITESTIME = 0x20;
inline constexpr uint32_t FD_FILESIZE = 0x40;
inline constexpr uint32_t FD_PROGRESSUI = 0x4000;
inline constexpr uint32_t FD_UNICODE = 0x80000000u;

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr size_t kMaxPath = 260;

// The registered clipboard format names of a file group: its descriptor and
// the contents of each file in it.
inline constexpr char kFileGroupDescriptorW[] = "FileGroupDescriptorW";
inline constexpr char kFileContents[] = "FileContents";

struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};
inline uint64_t fileTimeValue(const FILETIME &time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME makeFileTime(uint64_t value) {
    return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
// 100-ns intervals since 1601 from Unix seconds and nanoseconds, and back (seconds).
uint64_t fileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0);
int64_t unixSecondsFromFileTime(uint64_t fileTime);

// The 592-byte record, laid out as on the wire of the shell.
struct FILEDESCRIPTORW {
    uint32_t dwFlags = 0;
    uint8_t clsid[16] = {};
    int32_t sizel[2] = {};
    int32_t pointl[2] = {};
    uint32_t dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    char16_t cFileName[kMaxPath] = {};
};
static_assert(sizeof(FILEDESCRIPTORW) == 592, "FILEDESCRIPTORW is 592 bytes");

inline uint64_t descriptorFileSize(const FILEDESCRIPTORW &d) {
    return (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}
// The name up to its terminator (all 260 units when there is none).
std::u16string descriptorName(const FILEDESCRIPTORW &d);
// False when the name does not fit with its terminator (260 units or more).
bool setDescriptorName(FILEDESCRIPTORW &d, const std::u16string &name);

// FILEGROUPDESCRIPTORW: cItems then the records.
std::string encodeFileGroupDescriptor(const std::vector<FILEDESCRIPTORW> &descriptors);
// Refuses a block shorter than its count says.
std::optional<std::vector<FILEDESCRIPTORW>> decodeFileGroupDescriptor(const std::string &block);
// The count a block announces, read without decoding the records.
std::optional<uint32_t> fileGroupDescriptorCount(const std::string &block);

// DROPFILES: a 20-byte header, then zero-terminated paths ending with an empty one.
std::string encodeDropFiles(const std::vector<std::u16string> &paths, bool wide = true);
// The paths in order; std::nullopt for a block that is cut or malformed. ANSI
// paths are UTF-8 here.
std::optional<std::vector<std::u16string>> decodeDropFiles(const std::string &block);

// Attributes and times of a file as the shell reports them (links not followed).
struct FileFacts {
    uint32_t attributes = 0;
    uint64_t size = 0;
    std::optional<uint64_t> lastWriteTime; // FILETIME value
};
std::optional<FileFacts> fileFacts(const std::filesystem::path &path);
// The same of a file already open (what a followed link leads to); the name
// decides only whether it is hidden.
std::optional<FileFacts> openFileFacts(int fd, const std::filesystem::path &path);

} // namespace platform
