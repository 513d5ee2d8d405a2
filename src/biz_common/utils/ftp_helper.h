#pragma once

// Resume records of file transfers and the helpers every transfer task shares:
// the binary metadata and list files with their paths, the mapping of system
// errors to transfer error codes, positioning a file at a resume point, and the
// zlib packing of the lists and listings that travel in the transfer messages.
//
//   file_transfer::ClientTaskMetadata record;
//   std::filesystem::path path;
//   if (file_transfer::getClientMetaDataPath(u"1234", path)) {
//       file_transfer::saveMetadata(path, record);      // task_1234.metadata
//   }
//
// The files are headerless and positional: little-endian integers, and wide
// strings as a 64-bit count of UTF-16 units followed by the units. Readers check
// every count and length against the limits below and refuse a file that ends
// early; writers write beside the target and rename, so a failed write keeps the
// last good file. Failures are logged (module "Global") and reported by the
// result; nothing here throws. No state, no locks: one task uses its own files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "rpc_file_transfer.pb.h"
#include "zq_list_codec.h"

namespace file_transfer {

// Limits the readers enforce (the writers do not: a record over them is written
// but refused when read back).
inline constexpr uint64_t kMaxMetadataStringLength = 512; // UTF-16 units
inline constexpr uint64_t kMaxTaskUniqueIdLength = 36;
inline constexpr uint64_t kMaxPartialFiles = 10;
inline constexpr uint64_t kMaxListEntries = 200000;

// One file that has a temporary file on this computer (downloads).
struct PartialFileRecord {
    std::u16string file_name; // full local target path, before duplicate numbering
    int64_t file_size = 0;
    int64_t modified_time = 0; // whole seconds since 1601-01-01 UTC
    std::u16string temp_file_path;
};

// The resume record of one client task (upload or download).
struct ClientTaskMetadata {
    int64_t total_size = 0;
    int64_t transferred_file_bytes = 0;
    int32_t file_index = 0; // 1-based index of the file in progress; 0 before the first
    std::u16string folder_name;
    std::vector<PartialFileRecord> partial_files;
    int32_t task_type = 0; // 1 receiving, 2 sending
    std::u16string task_unique_id;
    std::u16string binary_file; // the list file; empty when file_list is stored inline
    std::vector<std::u16string> file_list;
};

// The controlled side's smaller record.
struct ServerTaskMetadata {
    std::u16string folder_name;
    std::vector<PartialFileRecord> partial_files;
};

// <ProgramData>/Kelvora/QuillonLite/ftp_metadata, created when missing.
bool getDataBasePath(std::filesystem::path &path);
// The base folder joined with "task_<key>.metadata" / "svr_<id>.metadata".
bool getClientMetaDataPath(const std::u16string &key, std::filesystem::path &path);
bool getServerMetaDataPath(const std::u16string &id, std::filesystem::path &path);

void saveMetadata(const std::filesystem::path &path, const ClientTaskMetadata &metadata);
void saveMetadata(const std::filesystem::path &path, const ServerTaskMetadata &metadata);
// True when the whole record was read within the limits. A failure part-way
// leaves the fields read so far in the record (file_list only changes on success).
bool loadMetadata(const std::filesystem::path &path, ClientTaskMetadata &metadata);
bool loadMetadata(const std::filesystem::path &path, ServerTaskMetadata &metadata);

void saveFileList(const std::filesystem::path &path, const std::vector<std::u16string> &list);
// The same, from `count` paths that `entry` gives one at a time: a long list is
// written a slice at a time, never whole in memory.
void saveFileList(const std::filesystem::path &path, std::size_t count,
                  const std::function<std::u16string(std::size_t)> &entry);
// Reads the list file named by binary_file and keeps the entries from position
// file_index - 1 on; the output is untouched on failure.
bool loadFileList(const ClientTaskMetadata &metadata, std::vector<std::u16string> &list);

// Reads fields from the bytes of a whole file; each read fails (with its log
// line naming the field) when a length is over its limit or the bytes end early.
class MetadataReader {
public:
    explicit MetadataReader(const std::string &bytes) : bytes_(bytes) {}

    bool readWString(const char *fieldName, std::u16string &out, uint64_t maxLength);
    // Skips one string within the limit without keeping it.
    bool skipWString(const char *fieldName, uint64_t maxLength);
    bool readInt32(const char *fieldName, int32_t &out);
    bool readInt64(const char *fieldName, int64_t &out);
    bool readUInt64(const char *fieldName, uint64_t &out);

private:
    bool take(const char *fieldName, std::size_t count, const char *&data);
    template <typename T> bool readValue(const char *fieldName, T &out);
    bool takeWString(const char *fieldName, uint64_t maxLength, const char *&units, std::size_t &length);

    const std::string &bytes_;
    std::size_t offset_ = 0;
};

// True when nothing is at the path afterwards (also when nothing was there).
bool removeMetadataFile(const std::filesystem::path &path);
// Deletes each record's temporary file, then the metadata file.
void clearMetadata(const std::filesystem::path &metadataPath, const std::vector<PartialFileRecord> &records);
void clearClientMetadata(const std::filesystem::path &metadataPath);
void clearServerMetadata(const std::filesystem::path &metadataPath);

// zq_pb::FileTransferError codes of errno / of an error code: 1 none, 4
// permission (EACCES, EPERM, EROFS), 5 no space (ENOSPC, EDQUOT), 6 I/O, else 2.
int32_t getError();
int32_t mapErrorCode(const std::error_code &error);

// Positions the stream at resumePoint; false when the file is shorter or the
// seek fails. 0 succeeds without moving.
bool setResumePoint(std::ifstream &stream, uint64_t resumePoint, uint64_t fileSize);

// One zlib stream of the bytes / the inflated bytes (at most
// zq_proto::kMaxInflatedListBytes). Empty on failure, with the zlib code in the log.
std::string compressData(const std::string &bytes);
std::string decompressData(const std::string &bytes);

// Serialised and compressed; empty on failure.
std::string compressFileList(const zq_pb::FileList &list);
std::string compressDirectoryData(const zq_pb::DirectoryData &data);
// The parsed message; empty bytes give an empty message. Bytes that do not
// inflate or parse give an empty message and ok = false, so a caller can tell a
// broken listing from an empty one. A list that would cost more memory than
// zq_proto::kMaxListCost once parsed is refused too, with status TooCostly and
// the cause in the log.
zq_pb::FileList decompressFileList(const std::string &bytes, bool *ok = nullptr,
                                   zq_proto::ListCodecStatus *status = nullptr);
zq_pb::DirectoryData decompressDirectoryData(const std::string &bytes, bool *ok = nullptr,
                                             zq_proto::ListCodecStatus *status = nullptr);

} // namespace file_transfer
