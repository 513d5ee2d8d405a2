/*
 * Converts file lists and file records to and from the byte blocks of the clipboard, and derives
 * shell attributes and times from stat results. Encoders and decoders go through memcpy, so a
 * block needs no alignment, and integers keep the machine's byte order. Decoders answer
 * std::nullopt rather than a partial list. Both stat entry points end in factsOf, which relies on
 * the time conversion defined first.
 */
#include "platform/shell_formats.h"

#include <cstring>

#include <sys/stat.h>

#include "platform/local_names.h"
#include "platform/text.h"

namespace platform {

namespace {
constexpr uint64_t kEpochDifference = 11644473600ull; // seconds from 1601 to 1970
constexpr uint32_t kDropFilesHeader = 20;
} // namespace

// Works for times before 1970 too: the cast wraps a negative count and the addition wraps it back,
// so -1 second becomes 11644473599 x 10000000. Seconds before 1601 must be kept out by the caller.
// Nanoseconds are cut to whole 100-ns steps.
uint64_t fileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    return (static_cast<uint64_t>(seconds) + kEpochDifference) * 10000000ull + nanoseconds / 100;
}

// The fraction of a second is dropped. A time before 1970 wraps in the subtraction and the cast
// makes it negative: 0 gives -11644473600.
int64_t unixSecondsFromFileTime(uint64_t fileTime) {
    return static_cast<int64_t>(fileTime / 10000000ull - kEpochDifference);
}

std::u16string descriptorName(const FILEDESCRIPTORW &d) {
    size_t n = 0;
    while (n < kMaxPath && d.cFileName[n] != 0) {
        ++n;
    }
    return std::u16string(d.cFileName, n);
}

bool setDescriptorName(FILEDESCRIPTORW &d, const std::u16string &name) {
    if (name.size() >= kMaxPath) {
        return false;
    }
    // Clearing the whole array supplies the terminator and keeps the tail of a longer earlier name
    // out of the record.
    std::memset(d.cFileName, 0, sizeof d.cFileName);
    std::memcpy(d.cFileName, name.data(), name.size() * sizeof(char16_t));
    return true;
}

std::string encodeFileGroupDescriptor(const std::vector<FILEDESCRIPTORW> &descriptors) {
    // The records follow the 4-byte count without a gap: two of them make 4 + 2 x 592 = 1188
    // bytes.
    std::string block(4 + sizeof(FILEDESCRIPTORW) * descriptors.size(), '\0');
    const uint32_t count = static_cast<uint32_t>(descriptors.size());
    std::memcpy(block.data(), &count, 4);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!descriptors.empty()) {
        std::memcpy(block.data() + 4, descriptors.data(), sizeof(FILEDESCRIPTORW) * descriptors.size());
    }
    return block;
}

std::optional<uint32_t> fileGroupDescriptorCount(const std::string &block) {
    if (block.size() < 4) {
        return std::nullopt;
    }
    uint32_t count = 0;
    std::memcpy(&count, block.data(), 4);
    return count;
}

std::optional<std::vector<FILEDESCRIPTORW>> decodeFileGroupDescriptor(const std::string &block) {
    const auto count = fileGroupDescriptorCount(block);
    // 64-bit arithmetic: 4 + 592 x count cannot wrap.
    if (!count || 4 + static_cast<uint64_t>(sizeof(FILEDESCRIPTORW)) * *count > block.size()) {
        return std::nullopt;
    }
    // Allocated only after the size check, so a huge count in a short block costs no memory. Bytes
    // after the last record are ignored.
    std::vector<FILEDESCRIPTORW> descriptors(*count);
    if (*count != 0) {
        std::memcpy(descriptors.data(), block.data() + 4, sizeof(FILEDESCRIPTORW) * *count);
    }
    return descriptors;
}

// The header holds the offset of the paths at byte 0 and the wide flag at byte 16; the rest stays
// zero. The single path "a" in wide form takes 20 + 2 + 2 + 2 = 26 bytes. No path may be empty, as
// the decoder takes an empty one for the end of the list.
std::string encodeDropFiles(const std::vector<std::u16string> &paths, bool wide) {
    std::string block(kDropFilesHeader, '\0');
    const uint32_t offset = kDropFilesHeader;
    const uint32_t isWide = wide ? 1 : 0;
    std::memcpy(block.data(), &offset, 4);
    std::memcpy(block.data() + 16, &isWide, 4);
    for (const auto &path : paths) {
        if (wide) {
            block.append(reinterpret_cast<const char *>(path.data()), path.size() * 2);
            block.append(2, '\0');
        } else {
            // The narrow form is the local one: a name's bytes go as they are.
            block += localPathBytes(path);
            block.push_back('\0');
        }
    }
    block.append(wide ? 2 : 1, '\0');
    return block;
}

std::optional<std::vector<std::u16string>> decodeDropFiles(const std::string &block) {
    if (block.size() < kDropFilesHeader) {
        return std::nullopt;
    }
    uint32_t offset = 0;
    uint32_t wide = 0;
    std::memcpy(&offset, block.data(), 4);
    std::memcpy(&wide, block.data() + 16, 4);
    // An offset equal to the block's size passes here, but then no terminator is found and the
    // block is refused below.
    if (offset < kDropFilesHeader || offset > block.size()) {
        return std::nullopt;
    }
    std::vector<std::u16string> paths;
    size_t pos = offset;
    while (true) {
        if (wide) {
            std::u16string path;
            while (true) {
                if (pos + 2 > block.size()) {
                    return std::nullopt; // no terminator inside the block
                }
                char16_t unit;
                // Copied rather than read through a pointer, because the block's own offset may be
                // odd.
                std::memcpy(&unit, block.data() + pos, 2);
                pos += 2;
                if (unit == 0) {
                    break;
                }
                path.push_back(unit);
            }
            if (path.empty()) {
                return paths;
            }
            paths.push_back(std::move(path));
        } else {
            const size_t end = block.find('\0', pos);
            if (end == std::string::npos) {
                return std::nullopt;
            }
            if (end == pos) {
                return paths;
            }
            paths.push_back(localPathToUtf16(std::string_view(block).substr(pos, end - pos)));
            pos = end + 1;
        }
    }
}

namespace {

FileFacts factsOf(const struct stat &st, const std::filesystem::path &path) {
    FileFacts facts;
    if (S_ISDIR(st.st_mode)) {
        facts.attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        facts.attributes = FILE_ATTRIBUTE_ARCHIVE;
        facts.size = static_cast<uint64_t>(st.st_size);
    }
    // Judged by the owner's write bit alone, not by what the calling user may do.
    if ((st.st_mode & S_IWUSR) == 0) {
        facts.attributes |= FILE_ATTRIBUTE_READONLY;
    }
    const std::string name = path.filename().string();
    if (!name.empty() && name[0] == '.') {
        facts.attributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    // An earlier time would wrap to a huge value in fileTimeFromUnix, so it is left unset.
    if (st.st_mtim.tv_sec >= -static_cast<int64_t>(kEpochDifference)) {
        facts.lastWriteTime = fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    }
    return facts;
}

} // namespace

std::optional<FileFacts> fileFacts(const std::filesystem::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return factsOf(st, path);
}

std::optional<FileFacts> openFileFacts(int fd, const std::filesystem::path &path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return factsOf(st, path);
}

} // namespace platform
