/*
 * Stores and reloads the resume state of file transfers as compact binary files, and packs the
 * messages that carry file lists. Saving goes through ByteWriter into memory and then through
 * writeAtomically to disk; loading goes through readWholeFile and then MetadataReader, which walks
 * the bytes with one advancing offset. The format has no field tags, so each save function and its
 * load function must name the same fields in the same order. Clearing loads a record first to
 * learn which temporary files to delete. Listings take a separate path, serialised then
 * compressed, and on the way back inflated and parsed under a memory budget.
 */
#include "biz_common/utils/ftp_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "zq_list_codec.h"

namespace fs = std::filesystem;

// ByteWriter::raw and MetadataReader::readValue copy integers byte for byte without swapping, so
// this must hold for saved files to match the format.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the resume files are little-endian and copied as such");

namespace file_transfer {

namespace {

// The largest file a valid record can make, so a reader never takes in more
// than the limits allow (a 64-bit count of a string plus its units, and so on).
constexpr uint64_t stringBytes(uint64_t maxLength) {
    // Eight bytes of count plus two per UTF-16 unit: the 512-unit limit gives 8 + 1024 = 1032
    // bytes.
    return 8 + 2 * maxLength;
}
// Two strings and two 64-bit integers: 2 * 1032 + 16 = 2080 bytes.
constexpr uint64_t kRecordBytes = 2 * stringBytes(kMaxMetadataStringLength) + 16;
// The terms follow the order in which saveMetadata writes a client record: index, folder, type,
// id, list file name, the two totals, the records with their count, the inline list with its
// count. A new field must be added here too, or the largest valid record would be refused on load.
// The sum is 206,422,984 bytes, nearly all of it the 200,000 list entries.
constexpr uint64_t kMaxClientFileBytes = 4 + stringBytes(kMaxMetadataStringLength) + 4 +
                                         stringBytes(kMaxTaskUniqueIdLength) + stringBytes(kMaxMetadataStringLength) +
                                         16 + 8 + kMaxPartialFiles * kRecordBytes + 8 +
                                         kMaxListEntries * stringBytes(kMaxMetadataStringLength);
// Folder name, count and ten records: 1032 + 8 + 20,800 = 21,840 bytes.
constexpr uint64_t kMaxServerFileBytes = stringBytes(kMaxMetadataStringLength) + 8 + kMaxPartialFiles * kRecordBytes;
// The same count and entries as an inline list, but in a file of their own.
constexpr uint64_t kMaxListFileBytes = 8 + kMaxListEntries * stringBytes(kMaxMetadataStringLength);

// The wide log macro takes UTF-16 text, while a path here holds narrow characters.
std::u16string wide(const fs::path &path) {
    return towstring(path.string());
}

// --- writing ---------------------------------------------------------------

class ByteWriter {
public:
    void int32(int32_t value) { raw(&value, sizeof value); }
    void int64(int64_t value) { raw(&value, sizeof value); }
    void uint64(uint64_t value) { raw(&value, sizeof value); }
    // The count is in units, not bytes, and no terminator is written: u"ab" takes 8 + 4 = 12
    // bytes, and an empty string is just a zero count.
    void wstring(const std::u16string &text) {
        uint64(text.size());
        raw(text.data(), text.size() * sizeof(char16_t));
    }
    // readRecords reads these four fields back in exactly this order.
    void record(const PartialFileRecord &r) {
        wstring(r.file_name);
        int64(r.file_size);
        int64(r.modified_time);
        wstring(r.temp_file_path);
    }
    void reserve(std::size_t n) { bytes_.reserve(n); }
    const std::string &bytes() const { return bytes_; }

private:
    void raw(const void *data, std::size_t size) { bytes_.append(static_cast<const char *>(data), size); }
    std::string bytes_;
};

// Writes beside the target and renames over it, so a reader sees the previous
// file or the new one, never a part. Every write and the close are checked: a
// temporary file that did not get all its bytes (a full disk) is removed
// instead of replacing the last good file. `next` gives the bytes a slice at a
// time (false once there are no more), so that a long file is never whole in
// memory.
void writeAtomically(const fs::path &path, const std::function<bool(std::string &)> &next, const char *openFailure,
                     const char *writeFailure) {
    // Appending to the name keeps the temporary file in the target's folder, so the rename does
    // not have to cross file systems. The name is fixed, so two writers of one path would share
    // it: task_1234.metadata always goes through task_1234.metadata.tmp.
    fs::path temp = path;
    temp += ".tmp";
    // O_TRUNC drops whatever an earlier interrupted write left under this name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Taken before anything else runs, because later calls may overwrite errno.
        const int32_t err = getError();
        WLOG_ERROR(LogModule::Global) << openFailure << wide(temp) << u", err:" << err;
        return;
    }
    bool ok = true;
    int32_t err = 1;
    std::string slice;
    // The result of next only decides whether there is another round; the slice delivered together
    // with false is still written below. A failed write ends the loop through ok.
    for (bool more = true; ok && more;) {
        slice.clear();
        more = next(slice);
        std::size_t done = 0;
        while (done < slice.size()) {
            // write may accept fewer bytes than asked, so the rest is offered again from done; a
            // signal before any byte was written just repeats the call.
            const ssize_t n = ::write(fd, slice.data() + done, slice.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write of 0 bytes sets no errno, so one is supplied; getError then yields
                // FT_IO_ERROR instead of judging a stale value.
                if (n == 0) {
                    errno = EIO;
                }
                err = getError();
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // close stands first in the condition so that the descriptor is released after a failed write
    // as well. Its own error counts only when no earlier one was recorded.
    if (::close(fd) != 0 && ok) {
        err = getError();
        ok = false;
    }
    std::error_code ec;
    if (!ok) {
        WLOG_ERROR(LogModule::Global) << writeFailure << wide(temp) << u", err:" << err;
        fs::remove(temp, ec);
        return;
    }
    // rename replaces an existing target in one step; until here the previous file has not been
    // touched.
    fs::rename(temp, path, ec);
    if (ec) {
        WLOG_ERROR(LogModule::Global) << u"Failed to rename temp file: " << wide(temp) << u", err: "
                                      << mapErrorCode(ec);
        fs::remove(temp, ec);
    }
}

// For records small enough to build whole: the callback hands over everything as one slice and
// reports at once that nothing follows.
void writeAtomically(const fs::path &path, const std::string &bytes, const char *openFailure,
                     const char *writeFailure) {
    writeAtomically(
        path,
        [&bytes](std::string &slice) {
            slice = bytes;
            return false;
        },
        openFailure, writeFailure);
}

// --- reading ---------------------------------------------------------------

// The whole file, refused when it is larger than any valid one.
bool readWholeFile(const fs::path &path, uint64_t maxBytes, const char16_t *openFailure, std::string &bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int32_t err = getError();
        WLOG_ERROR(LogModule::Global) << openFailure << wide(path) << u", err:" << err;
        return false;
    }
    struct stat info {};
    // The check uses the open descriptor, so it describes the very file that is read below. A
    // folder can be opened read-only, and this is where it is turned away.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        WLOG_ERROR(LogModule::Global) << openFailure << wide(path) << u", err: not a regular file";
        return false;
    }
    // Compared before the buffer is sized, so the file's claimed length cannot cause an allocation
    // beyond maxBytes.
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        ::close(fd);
        WLOG_ERROR(LogModule::Global) << u"File too large: " << wide(path) << u", size:" << info.st_size;
        return false;
    }
    // The size is fixed here; bytes appended to the file after fstat are not read.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int32_t err = getError();
            ::close(fd);
            WLOG_ERROR(LogModule::Global) << openFailure << wide(path) << u", err:" << err;
            return false;
        }
        if (n == 0) {
            break; // shrank while read: the field reads below report the short file
        }
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the zero filling that remains when the file ended early, so that MetadataReader
    // meets a real end instead of reading zeros as fields.
    bytes.resize(done);
    ::close(fd);
    return true;
}

// The count must have passed checkRecordCount, because the vector is sized from it before any
// record is read. On failure the vector keeps that size, with the records after the faulty one
// still at their defaults.
bool readRecords(MetadataReader &reader, std::vector<PartialFileRecord> &records, uint64_t count) {
    records.resize(static_cast<std::size_t>(count));
    for (PartialFileRecord &r : records) {
        if (!reader.readWString("file_name", r.file_name, kMaxMetadataStringLength) ||
            !reader.readInt64("file_size", r.file_size) || !reader.readInt64("modified_time", r.modified_time) ||
            !reader.readWString("temp_file_path", r.temp_file_path, kMaxMetadataStringLength)) {
            return false;
        }
    }
    return true;
}

// Kept apart from the limit check so that the server loader can log the count before it is judged.
bool readRecordCount(MetadataReader &reader, uint64_t &count) {
    if (!reader.readUInt64("num_files", count)) {
        return false;
    }
    return true;
}

// Ten records pass, eleven are refused. It has to run before readRecords allocates.
bool checkRecordCount(uint64_t count) {
    if (count > kMaxPartialFiles) {
        LOG_ERROR(LogModule::Global) << "Number of files in metadata exceeds the maximum allowed count: " << count;
        return false;
    }
    return true;
}

// The list entries from position startIndex on; nothing is kept on failure.
bool readList(MetadataReader &reader, int32_t fileIndex, uint64_t &count, std::vector<std::u16string> &kept) {
    if (!reader.readUInt64("list", count)) {
        return false;
    }
    // Must come before the reserve below, which takes its size from this count.
    if (count > kMaxListEntries) {
        LOG_ERROR(LogModule::Global) << "Number of lists exceeds the maximum allowed count: " << count;
        return false;
    }
    // The index is 1-based and names the file in progress, which is kept: index 3 gives start 2,
    // so two entries are skipped and the third is the first one kept. Index 0, 1 or a negative one
    // keeps the whole list.
    const uint64_t start = fileIndex > 1 ? static_cast<uint64_t>(fileIndex) - 1 : 0;
    kept.clear();
    // The subtraction is unsigned and would wrap if start were larger. With 2 entries and index 5,
    // start is 4: both entries are skipped and the result is an empty list, not a failure.
    if (count > start) {
        kept.reserve(static_cast<std::size_t>(count - start));
    }
    for (uint64_t i = 0; i < count; ++i) {
        // Entries vary in length, so the skipped ones must still be walked to find where the next
        // begins. For a kept entry the comma expression first appends an empty string and then
        // reads into it, which saves a copy.
        const bool ok = i < start
                            ? reader.skipWString("list", kMaxMetadataStringLength)
                            : (kept.emplace_back(), reader.readWString("list", kept.back(), kMaxMetadataStringLength));
        if (!ok) {
            LOG_ERROR(LogModule::Global) << "failed to read list";
            kept.clear();
            return false;
        }
    }
    return true;
}

// Temporary files named by a record are deleted only where a transfer could
// have put them: an absolute path without "." or ".." parts that is not a
// folder. A damaged or planted record must not steer the deletion elsewhere.
bool isDeletableTempFile(const fs::path &path) {
    // A relative path would depend on the current working directory.
    if (!path.is_absolute()) {
        return false;
    }
    for (const fs::path &element : path) {
        if (element == "." || element == "..") {
            return false;
        }
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder;
    // removing it deletes the link and leaves the folder alone.
    return !fs::is_directory(fs::symlink_status(path, ec));
}

} // namespace

// --- reader ----------------------------------------------------------------

bool MetadataReader::take(const char *fieldName, std::size_t count, const char *&data) {
    // offset_ never exceeds the size, so this subtraction cannot wrap, whereas offset_ + count
    // could for a huge count. On failure the offset stays put. The returned pointer goes into the
    // caller's string and is valid only as long as that string is unchanged.
    if (bytes_.size() - offset_ < count) {
        LOG_ERROR(LogModule::Global) << "file ends early, field name:" << fieldName;
        return false;
    }
    data = bytes_.data() + offset_;
    offset_ += count;
    return true;
}

// Copies with memcpy because a field can start at any offset, for example right after a string,
// and need not be aligned for its type.
template <typename T> bool MetadataReader::readValue(const char *fieldName, T &out) {
    const char *data = nullptr;
    if (!take(fieldName, sizeof out, data)) {
        return false;
    }
    std::memcpy(&out, data, sizeof out);
    return true;
}

bool MetadataReader::readInt32(const char *fieldName, int32_t &out) {
    return readValue(fieldName, out);
}

bool MetadataReader::readInt64(const char *fieldName, int64_t &out) {
    return readValue(fieldName, out);
}

bool MetadataReader::readUInt64(const char *fieldName, uint64_t &out) {
    return readValue(fieldName, out);
}

// Shared by reading and skipping, so both apply the same checks. The length limit is tested before
// the count is doubled into bytes: with a limit of 512 the product is at most 1024, so a damaged
// count cannot overflow it. After a failure the offset may already stand past the count, so the
// caller has to give up on the file.
bool MetadataReader::takeWString(const char *fieldName, uint64_t maxLength, const char *&units, std::size_t &length) {
    uint64_t count = 0;
    if (!readUInt64(fieldName, count)) {
        return false;
    }
    if (count > maxLength) {
        LOG_ERROR(LogModule::Global) << "Invalid string length: " << count << ", field name:" << fieldName;
        return false;
    }
    length = static_cast<std::size_t>(count);
    return take(fieldName, length * sizeof(char16_t), units);
}

// The output is resized only once the units are known to be present, so a failed read leaves it as
// it was.
bool MetadataReader::readWString(const char *fieldName, std::u16string &out, uint64_t maxLength) {
    const char *units = nullptr;
    std::size_t length = 0;
    if (!takeWString(fieldName, maxLength, units, length)) {
        return false;
    }
    out.resize(length);
    std::memcpy(out.data(), units, length * sizeof(char16_t));
    return true;
}

// Moves past the string without allocating; an overlong or cut-off one still fails.
bool MetadataReader::skipWString(const char *fieldName, uint64_t maxLength) {
    const char *units = nullptr;
    std::size_t length = 0;
    return takeWString(fieldName, maxLength, units, length);
}

// --- paths -----------------------------------------------------------------

bool getDataBasePath(fs::path &path) {
    // The output path is set only on success, after the folder is known to exist or has been
    // created with its parents.
    const std::u16string programData = getKnownFolderPath(platform::KnownFolder::ProgramData);
    if (programData.empty()) {
        LOG_ERROR(LogModule::Global) << "getKnownFolderPath failed";
        return false;
    }
    fs::path base = makePath(programData);
    base /= "Kelvora";
    base /= "QuillonLite";
    base /= "ftp_metadata";
    std::error_code ec;
    if (!fs::exists(base, ec)) {
        fs::create_directories(base, ec);
        if (ec || !fs::is_directory(base)) {
            std::ostringstream quoted;
            quoted << std::quoted(base.string());
            LOG_ERROR(LogModule::Global) << "Failed to create directory: " << quoted.str() << ", err: " << ec.value();
            return false;
        }
    }
    path = std::move(base);
    return true;
}

namespace {

// The key is checked before the folder is looked up, so a refused key creates nothing on disk.
bool metadataPath(const char *prefix, const std::u16string &key, fs::path &path) {
    if (key.empty()) {
        LOG_ERROR(LogModule::Global) << "unique_id is empty";
        return false;
    }
    // The key becomes part of a file name in the shared folder.
    if (!isSafeFileName(key)) {
        WLOG_ERROR(LogModule::Global) << u"invalid unique_id: " << key;
        return false;
    }
    fs::path base;
    if (!getDataBasePath(base)) {
        LOG_ERROR(LogModule::Global) << "getDataBasePath failed";
        return false;
    }
    // Key 1234 with the prefix "task_" gives task_1234.metadata.
    path = base / (prefix + tostring(key) + ".metadata");
    return true;
}

} // namespace

// The two prefixes keep client and server records apart in their common folder, even when both use
// the same id.
bool getClientMetaDataPath(const std::u16string &key, fs::path &path) {
    return metadataPath("task_", key, path);
}

bool getServerMetaDataPath(const std::u16string &id, fs::path &path) {
    return metadataPath("svr_", id, path);
}

// --- saving and loading ----------------------------------------------------

void saveMetadata(const fs::path &path, const ClientTaskMetadata &metadata) {
    ByteWriter out;
    // Only a guess to avoid repeated growth of the buffer; the writer still grows when the names
    // turn out longer.
    std::size_t estimate = 256 + metadata.partial_files.size() * 256;
    if (metadata.binary_file.empty()) {
        for (const std::u16string &entry : metadata.file_list) {
            estimate += 8 + entry.size() * 2;
        }
    }
    out.reserve(estimate);
    // From here on the order of calls is the file format. loadMetadata mirrors it, and changing
    // one side alone makes existing files unreadable.
    out.int32(metadata.file_index);
    out.wstring(metadata.folder_name);
    out.int32(metadata.task_type);
    out.wstring(metadata.task_unique_id);
    out.wstring(metadata.binary_file);
    out.int64(metadata.total_size);
    out.int64(metadata.transferred_file_bytes);
    out.uint64(metadata.partial_files.size());
    for (const PartialFileRecord &r : metadata.partial_files) {
        out.record(r);
    }
    // The list goes inline only when no separate list file is named. The loader decides by the
    // same field, so a record with both set is saved without its file_list.
    if (metadata.binary_file.empty()) {
        out.uint64(metadata.file_list.size());
        for (const std::u16string &entry : metadata.file_list) {
            out.wstring(entry);
        }
    }
    writeAtomically(path, out.bytes(), "Failed to open metadata file for writing: ", "Failed to write metadata file: ");
}

// Folder name, count, records: no index, totals or list, so a server file cannot be read as a
// client one.
void saveMetadata(const fs::path &path, const ServerTaskMetadata &metadata) {
    ByteWriter out;
    out.wstring(metadata.folder_name);
    WLOG_INFO(LogModule::Global) << u"num_files:" << metadata.partial_files.size() << u", meta file:" << wide(path);
    out.uint64(metadata.partial_files.size());
    for (const PartialFileRecord &r : metadata.partial_files) {
        out.record(r);
    }
    writeAtomically(path, out.bytes(), "Failed to open metadata file for writing: ", "Failed to write metadata file: ");
}

// Hands the vector to the sliced writer, so there is a single implementation of the list format.
void saveFileList(const fs::path &path, const std::vector<std::u16string> &list) {
    saveFileList(path, list.size(), [&list](std::size_t i) { return list[i]; });
}

// Each call of the callback fills one slice, while i and counted live outside it and carry the
// position across calls. The count goes first, so the caller must know it in advance, and entry is
// asked for 0 to count - 1 once each, in order. An empty list still produces a file, the 8-byte
// zero count.
void saveFileList(const fs::path &path, std::size_t count, const std::function<std::u16string(std::size_t)> &entry) {
    constexpr std::size_t kSliceBytes = 1u << 20;
    std::size_t i = 0;
    bool counted = false;
    writeAtomically(
        path,
        [&](std::string &slice) {
            ByteWriter out;
            if (!counted) {
                out.uint64(count);
                counted = true;
            }
            // The size is tested before each entry, so a slice may run over 1 MiB by one entry.
            // With 100-unit paths of 208 bytes each, the first slice takes the count and 5042
            // entries.
            for (; i < count && out.bytes().size() < kSliceBytes; ++i) {
                out.wstring(entry(i));
            }
            slice = out.bytes();
            return i < count;
        },
        "Failed to open file list for writing: ", "Failed to write file list: ");
}

bool loadMetadata(const fs::path &path, ClientTaskMetadata &metadata) {
    std::string bytes;
    if (!readWholeFile(path, kMaxClientFileBytes, u"Failed to load file:", bytes)) {
        return false;
    }
    MetadataReader reader(bytes);
    uint64_t count = 0;
    // The chain stops at the first failure, and its order matters twice: each read continues where
    // the last one ended, and the record count is checked before readRecords allocates from it.
    if (!reader.readInt32("file_index", metadata.file_index) ||
        !reader.readWString("folder_name", metadata.folder_name, kMaxMetadataStringLength) ||
        !reader.readInt32("task_type", metadata.task_type) ||
        !reader.readWString("task_unique_id", metadata.task_unique_id, kMaxTaskUniqueIdLength) ||
        !reader.readWString("binary_file", metadata.binary_file, kMaxMetadataStringLength) ||
        !reader.readInt64("total_size", metadata.total_size) ||
        !reader.readInt64("transferred_file_bytes", metadata.transferred_file_bytes) ||
        !readRecordCount(reader, count) || !checkRecordCount(count) ||
        !readRecords(reader, metadata.partial_files, count)) {
        return false;
    }
    // The entries are in the list file then, and loadFileList fetches them; file_list is left as
    // the caller passed it.
    if (!metadata.binary_file.empty()) {
        return true;
    }
    uint64_t listCount = 0;
    std::vector<std::u16string> kept;
    if (!readList(reader, metadata.file_index, listCount, kept)) {
        return false;
    }
    metadata.file_list = std::move(kept);
    // Widened before subtracting, so that the smallest 32-bit index cannot overflow. An index of 0
    // is logged as -1, although reading starts at entry 0.
    LOG_INFO(LogModule::Global) << "start_index:" << (static_cast<int64_t>(metadata.file_index) - 1)
                                << ", num lists:" << listCount << ", read_item_count:" << metadata.file_list.size();
    return true;
}

bool loadMetadata(const fs::path &path, ServerTaskMetadata &metadata) {
    std::string bytes;
    if (!readWholeFile(path, kMaxServerFileBytes, u"Failed to load file:", bytes)) {
        return false;
    }
    MetadataReader reader(bytes);
    uint64_t count = 0;
    if (!reader.readWString("folder_name", metadata.folder_name, kMaxMetadataStringLength) ||
        !readRecordCount(reader, count)) {
        return false;
    }
    // Logged before the limit check, so a refused count shows up here with its file name.
    WLOG_INFO(LogModule::Global) << u"num_files:" << count << u", meta file:" << wide(path);
    return checkRecordCount(count) && readRecords(reader, metadata.partial_files, count);
}

// Needs metadata whose binary_file and file_index are already loaded. An empty name fails before
// any file is opened. As with an inline list, finished files are dropped: index 3 of 5 entries
// returns the last three.
bool loadFileList(const ClientTaskMetadata &metadata, std::vector<std::u16string> &list) {
    const fs::path path = makePath(metadata.binary_file);
    std::string bytes;
    if (path.empty() || !readWholeFile(path, kMaxListFileBytes, u"Failed to load file list from: ", bytes)) {
        return false;
    }
    MetadataReader reader(bytes);
    uint64_t count = 0;
    std::vector<std::u16string> kept;
    if (!readList(reader, metadata.file_index, count, kept)) {
        return false;
    }
    list = std::move(kept);
    LOG_INFO(LogModule::Global) << "start_file_index:" << (static_cast<int64_t>(metadata.file_index) - 1)
                                << ", num lists:" << count << ", read_item_count:" << list.size();
    return true;
}

// --- deleting --------------------------------------------------------------

bool removeMetadataFile(const fs::path &path) {
    std::error_code ec;
    // Looks at the path itself and not at a link's target, so a dangling link is still found and
    // removed.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        return true;
    }
    fs::remove(path, ec);
    if (ec) {
        WLOG_ERROR(LogModule::Global) << u"Failed to remove file: " << wide(path) << u", err: " << mapErrorCode(ec);
        return false;
    }
    WLOG_INFO(LogModule::Global) << u"Removed file: " << wide(path);
    return true;
}

// The metadata file goes last because it is the record of where the temporary files are: if the
// run is cut short, a later clear can still find them. A temporary file that is refused or cannot
// be removed does not stop the rest.
void clearMetadata(const fs::path &metadataPath, const std::vector<PartialFileRecord> &records) {
    WLOG_INFO(LogModule::Global) << u"metadata file:" << wide(metadataPath);
    for (const PartialFileRecord &r : records) {
        if (r.temp_file_path.empty()) {
            continue;
        }
        const fs::path temp = makePath(r.temp_file_path);
        std::error_code ec;
        // A file that is already gone is passed over here, without a refusal or error in the log.
        if (!fs::exists(fs::symlink_status(temp, ec))) {
            continue;
        }
        if (!isDeletableTempFile(temp)) {
            WLOG_ERROR(LogModule::Global) << u"refusing to delete temporary file: " << r.temp_file_path;
            continue;
        }
        removeMetadataFile(temp);
    }
    removeMetadataFile(metadataPath);
}

// When the record cannot be read in full, only the metadata file is deleted. Temporary paths
// parsed before the failure are not acted on, so those files stay.
void clearClientMetadata(const fs::path &metadataPath) {
    ClientTaskMetadata metadata;
    if (loadMetadata(metadataPath, metadata)) {
        clearMetadata(metadataPath, metadata.partial_files);
    } else {
        removeMetadataFile(metadataPath);
    }
}

// Same rule as for the client, but it must use the server layout to find the records.
void clearServerMetadata(const fs::path &metadataPath) {
    ServerTaskMetadata metadata;
    if (loadMetadata(metadataPath, metadata)) {
        clearMetadata(metadataPath, metadata.partial_files);
    } else {
        removeMetadataFile(metadataPath);
    }
}

// --- errors and resume points ----------------------------------------------

int32_t getError() {
    // Copied first, since logging may itself change errno. For the same reason callers run this
    // right after the failed call, before closing or logging; an errno of 0 maps to success.
    const int e = errno;
    LOG_ERROR(LogModule::Global) << "last err:" << e << ", " << std::strerror(e);
    switch (e) {
    case 0:
        return zq_pb::FT_SUCCEEDED;
    case EACCES:
    case EPERM:
    case EROFS:
        return zq_pb::FT_PERMISSION_DENIED;
    case ENOSPC:
    case EDQUOT:
        return zq_pb::FT_OUT_OF_DISK_SPACE;
    case EIO:
        return zq_pb::FT_IO_ERROR;
    default:
        return zq_pb::FT_UNEXPECTED_ERROR;
    }
}

namespace {

// std::errc has no name for every errno (EDQUOT), so compare those by number.
bool isErrno(const std::error_code &error, int value) {
    // A number means an errno value only in these two categories; another library's category may
    // use the same number for something else.
    return error.value() == value &&
           (error.category() == std::system_category() || error.category() == std::generic_category());
}

} // namespace

// Must stay in step with getError, so that a failure gets the same code whether it arrives through
// errno or through std::filesystem. The std::errc comparisons also match across categories, which
// a plain comparison of numbers would not.
int32_t mapErrorCode(const std::error_code &error) {
    if (!error) {
        return zq_pb::FT_SUCCEEDED;
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        return zq_pb::FT_PERMISSION_DENIED;
    }
    if (error == std::errc::no_space_on_device || isErrno(error, EDQUOT)) {
        return zq_pb::FT_OUT_OF_DISK_SPACE;
    }
    if (error == std::errc::io_error) {
        return zq_pb::FT_IO_ERROR;
    }
    return zq_pb::FT_UNEXPECTED_ERROR;
}

bool setResumePoint(std::ifstream &stream, uint64_t resumePoint, uint64_t fileSize) {
    LOG_INFO(LogModule::Global) << "Resume point " << resumePoint << ", file size " << fileSize;
    // The stream is not touched, so the caller's current position stands.
    if (resumePoint == 0) {
        return true;
    }
    // The size is the caller's figure, not measured here. Resuming at 500 in a file of 400 bytes
    // is refused, while 400 of 400 is accepted and leaves nothing to read.
    if (fileSize < resumePoint) {
        return false;
    }
    stream.seekg(static_cast<std::streamoff>(resumePoint), std::ios::beg);
    // seekg does not move a stream that had already failed, so an earlier error is reported here
    // as well.
    if (stream.fail() || stream.bad()) {
        LOG_ERROR(LogModule::Global) << "Failed to seek to resume point: " << resumePoint;
        return false;
    }
    return true;
}

// --- compression -----------------------------------------------------------

std::string compressData(const std::string &bytes) {
    std::string packed;
    int code = 0;
    if (zq_proto::compressBytes(bytes, &packed, &code) != zq_proto::ListCodecStatus::Ok) {
        LOG_ERROR(LogModule::Global) << "Compression failed with error code: " << code;
        return {};
    }
    return packed;
}

namespace {

// Returns success apart from the bytes, because an empty result can also be valid.
bool inflate(const std::string &bytes, std::string &raw) {
    int code = 0;
    const zq_proto::ListCodecStatus status =
        zq_proto::decompressBytes(bytes, &raw, zq_proto::kMaxInflatedListBytes, &code);
    if (status != zq_proto::ListCodecStatus::Ok) {
        LOG_ERROR(LogModule::Global) << "Decompression failed with error code: " << code << ", "
                                     << zq_proto::listCodecStatusName(status);
        return false;
    }
    return true;
}

// An empty string is the failure signal to the callers, both when serialising fails and when
// compressing does. The two cases differ only in the log.
std::string compressMessage(const google::protobuf::MessageLite &message) {
    std::string raw;
    if (!message.SerializeToString(&raw)) {
        LOG_ERROR(LogModule::Global) << "Failed to serialize data.";
        return {};
    }
    std::string packed = compressData(raw);
    if (packed.empty()) {
        LOG_ERROR(LogModule::Global) << "Failed to compress serialized data.";
    } else {
        LOG_INFO(LogModule::Global) << "original size: " << raw.size() << ", compressed size: " << packed.size();
    }
    return packed;
}

// A listing is bounded by what it costs once parsed, as a peer's file list is:
// bytes that inflate past that, or near-empty entries by the million, are
// refused for the memory they would take, which the log names. Its bytes are
// held more than once (inflated and parsed at the same time, then parsed and
// as the reader's UTF-16 names, two bytes a byte), so each counts four times.
constexpr std::size_t kListingBytesTimes = 4;
constexpr zq_proto::ListCost kListingCost{zq_proto::kListEntryCost, zq_proto::kMaxListCost, kListingBytesTimes};
// Bytes beyond this would use up the whole budget by themselves at four times their size, before a
// single entry is counted, so inflating can stop there.
constexpr std::size_t kMaxInflatedListingBytes = zq_proto::kMaxListCost / kListingBytesTimes;

// Runs inflate, parse, log and report as one sequence steered by a single status: a step runs only
// while it is Ok, and each path reaches the end, where the outputs are set.
template <typename Message>
Message decompressMessage(const std::string &bytes, bool *ok, zq_proto::ListCodecStatus *result) {
    Message message;
    zq_proto::ListCodecStatus status = zq_proto::ListCodecStatus::Ok;
    std::string raw;
    int code = 0;
    // Empty input skips both steps with the status still Ok, which is how it becomes an empty
    // message with ok = true.
    if (!bytes.empty()) {
        status = zq_proto::decompressBytes(bytes, &raw, kMaxInflatedListingBytes, &code);
    }
    // The entry count starts at 0 and stays so when inflating is stopped, which later selects the
    // wording of the log line.
    zq_proto::ListShape shape{raw.size(), 0, 0};
    // Too many inflated bytes and too many entries are the same refusal to a caller, so both are
    // reported as TooCostly.
    if (status == zq_proto::ListCodecStatus::TooLarge) {
        status = zq_proto::ListCodecStatus::TooCostly;
    } else if (status == zq_proto::ListCodecStatus::Ok && !raw.empty()) {
        status = zq_proto::parseList(raw, &message, kListingCost, &shape);
    }
    switch (status) {
    case zq_proto::ListCodecStatus::Ok:
        break;
    case zq_proto::ListCodecStatus::TooCostly:
        // No entries were counted, so there is no cost to work out and only the byte limit can be
        // named.
        if (shape.entries == 0) {
            LOG_ERROR(LogModule::Global) << "The list is refused, it needs more memory than one list may take: its "
                                            "bytes inflate past "
                                         << kMaxInflatedListingBytes << " bytes";
        } else {
            LOG_ERROR(LogModule::Global) << "The list is refused, it needs more memory than one list may take: "
                                         << shape.entries << " entries of " << shape.bytes << " bytes would take about "
                                         << zq_proto::listCost(shape, kListingCost) / (1024 * 1024)
                                         << " MiB, more than " << zq_proto::kMaxListCost / (1024 * 1024) << " MiB";
        }
        break;
    case zq_proto::ListCodecStatus::ParseFailed:
        LOG_ERROR(LogModule::Global) << "Failed to parse decompressed data.";
        break;
    default:
        LOG_ERROR(LogModule::Global) << "Decompression failed with error code: " << code << ", "
                                     << zq_proto::listCodecStatusName(status);
        break;
    }
    // Drops whatever a refused parse left behind, so a caller that ignores the status sees an
    // empty list and not part of one.
    if (status != zq_proto::ListCodecStatus::Ok) {
        message.Clear();
    }
    // Both outputs are optional and are set on success as well as on failure, so the caller need
    // not initialise them.
    if (ok) {
        *ok = status == zq_proto::ListCodecStatus::Ok;
    }
    if (result) {
        *result = status;
    }
    return message;
}

} // namespace

// A failure and a stream that inflates to nothing both return an empty string; only the log tells
// them apart. The limit is the general one for inflated lists, not the listing budget used by
// decompressMessage.
std::string decompressData(const std::string &bytes) {
    std::string raw;
    if (!inflate(bytes, raw)) {
        return {};
    }
    return raw;
}

std::string compressFileList(const zq_pb::FileList &list) {
    return compressMessage(list);
}

std::string compressDirectoryData(const zq_pb::DirectoryData &data) {
    return compressMessage(data);
}

// The message type must match the one that was packed, since the bytes carry no type of their own:
// output of compressFileList belongs here, output of compressDirectoryData in the function below.
zq_pb::FileList decompressFileList(const std::string &bytes, bool *ok, zq_proto::ListCodecStatus *status) {
    return decompressMessage<zq_pb::FileList>(bytes, ok, status);
}

zq_pb::DirectoryData decompressDirectoryData(const std::string &bytes, bool *ok, zq_proto::ListCodecStatus *status) {
    return decompressMessage<zq_pb::DirectoryData>(bytes, ok, status);
}

} // namespace file_transfer
