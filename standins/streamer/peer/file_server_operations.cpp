// The one-shot file operations of the controlled device's file server: list a
// folder, create a folder, remove a folder or a file, rename an item and tell
// which names exist. Paths come from the client and are mapped below the served
// folder (mapPeerPath); a path that maps nowhere is refused with
// FT_PERMISSION_DENIED, and the served folder itself is never removed or
// renamed. New names must be plain names.
#include <system_error>

#include "biz_common/utils/ftp_helper.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "standins/streamer/peer/file_server.h"

namespace fs = std::filesystem;
using file_transfer::compressDirectoryData;

namespace streamer_peer {

namespace {

// Every handler below starts from this, fills in its own payload and pushes it to the outbox once,
// whether the operation worked or failed, so the client can pair the answer with its request by
// id.
zq_pb::RpcResponse answerTo(int64_t id) {
    zq_pb::RpcResponse response;
    response.mutable_response_header()->set_request_id(id);
    return response;
}

// What a failed file-system call means on the wire.
zq_pb::FileTransferError errorOf(const std::error_code &ec) {
    // Comparing with std::errc tests the portable meaning of the code, not its platform number.
    // Callers check that `ec` is set first, since a cleared one would fall through to FT_IO_ERROR.
    if (ec == std::errc::no_such_file_or_directory) {
        return zq_pb::FT_FILE_NOT_FOUND;
    }
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        return zq_pb::FT_PERMISSION_DENIED;
    }
    if (ec == std::errc::no_space_on_device) {
        return zq_pb::FT_OUT_OF_DISK_SPACE;
    }
    // Whatever has no closer match ends here, for example removing a folder that still has items
    // without `recursive`.
    return zq_pb::FT_IO_ERROR;
}

// Looks at the item itself and does not follow a link, so a link whose target is gone still counts
// as present. A lookup that fails counts as absent.
bool present(const fs::path &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

void FileServer::onReadDir(int64_t id, const zq_pb::ReadDir &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileDirectory *directory = response.mutable_file_transfer_ftp_response()->mutable_file_directory();
    *directory->mutable_id() = request.id();
    // The client gets back the path as it wrote it; the local path stays out of the answer.
    directory->set_path(request.path());
    const fs::path folder = mapPeerPath(request.path());
    std::error_code ec;
    if (folder.empty()) {
        directory->set_file_error(zq_pb::FT_PERMISSION_DENIED);
    } else if (!fs::is_directory(folder, ec)) {
        directory->set_file_error(zq_pb::FT_FILE_NOT_FOUND);
    } else {
        zq_pb::DirectoryData data;
        // `ec` belongs to the walk alone: a failure to open the folder or to step on sets it and
        // ends the loop. Errors of single entries go to `entryError`, so one bad entry does not
        // cut the list short.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path &item = it->path();
            const std::string name = item.filename().string();
            std::error_code entryError; // an entry that cannot be read is listed as far as it can
            const bool link = it->is_symlink(entryError);
            // This test follows links, unlike the one above, so a link to a folder becomes
            // FT_DirLink. A link with no target is not a folder: it becomes FT_FileLink, and its
            // size is 0 because file_size fails.
            const bool isFolder = it->is_directory(entryError);
            zq_pb::FileEntry *entry = data.add_entries();
            entry->set_name(name);
            entry->set_full_path(tostring(joinPeerPath(towstring(request.path()), towstring(name))));
            entry->set_modified_time(static_cast<uint64_t>(getFileLastWriteTime(item)));
            if (isFolder) {
                entry->set_entry_type(link ? zq_pb::FT_DirLink : zq_pb::FT_Dir);
            } else {
                entry->set_entry_type(link ? zq_pb::FT_FileLink : zq_pb::FT_File);
                const uintmax_t size = it->file_size(entryError);
                // On failure file_size returns the largest uintmax_t, which must not reach the
                // client as a size.
                entry->set_size(entryError ? 0 : size);
                // The extension keeps its dot: "a.txt" gives ".txt", and a name without one gives
                // an empty string.
                entry->set_icon_type(item.extension().string());
            }
        }
        if (ec) {
            // A walk that broke off midway reports only the error; the entries gathered so far are
            // dropped, so a partial list cannot pass for a whole one.
            directory->set_file_error(errorOf(ec));
        } else {
            directory->set_file_error(zq_pb::FT_SUCCEEDED);
            // Lists travel packed from level 2 on, as the client reads them.
            if (script_.ftpLevel >= 2) {
                directory->set_dir_data(compressDirectoryData(data));
            } else {
                *directory->mutable_entries() = data.entries();
            }
        }
    }
    out.responses.push_back(std::move(response));
}

// Creates missing parents too: for C:\data\a\b, `a` is made first if needed. The served folder
// itself is accepted here, unlike in the remove and rename handlers.
void FileServer::onDirCreate(int64_t id, const zq_pb::FileDirCreate &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileOperationResult *result = response.mutable_file_transfer_ftp_response()->mutable_operation_result();
    result->set_path(request.path());
    const fs::path folder = mapPeerPath(request.path());
    std::error_code ec;
    if (folder.empty()) {
        result->set_file_error(zq_pb::FT_PERMISSION_DENIED);
    } else if (fs::create_directories(folder, ec) || (!ec && fs::is_directory(folder, ec))) {
        // create_directories returns false without an error when the folder already exists, hence
        // the second test: creating the same folder twice succeeds both times.
        result->set_file_error(zq_pb::FT_SUCCEEDED);
    } else {
        result->set_file_error(ec ? errorOf(ec) : zq_pb::FT_IO_ERROR);
    }
    out.responses.push_back(std::move(response));
}

void FileServer::onRemoveDir(int64_t id, const zq_pb::FileRemoveDir &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileTransferResult *result = response.mutable_file_transfer_ftp_response()->mutable_result();
    *result->mutable_id() = request.id();
    const fs::path folder = mapPeerPath(request.path());
    std::error_code ec;
    if (folder.empty() || folder == root_) {
        result->set_file_error(zq_pb::FT_PERMISSION_DENIED);
    } else if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        // A link to a folder also ends here, because symlink_status does not follow it. Such a
        // link is removed through onRemoveFile, which takes anything that is not a real folder.
        result->set_file_error(zq_pb::FT_FILE_NOT_FOUND);
    } else {
        if (request.recursive()) {
            // Links inside the tree are removed as links and their targets stay. If this fails
            // partway, what was already deleted is gone although the answer carries an error.
            fs::remove_all(folder, ec);
        } else {
            fs::remove(folder, ec);
        }
        // Only `ec` decides: remove returns false without an error if the folder vanished after
        // the check above, and that counts as success.
        result->set_file_error(ec ? errorOf(ec) : zq_pb::FT_SUCCEEDED);
    }
    out.responses.push_back(std::move(response));
}

void FileServer::onRemoveFile(int64_t id, const zq_pb::FileRemoveFile &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileOperationResult *result = response.mutable_file_transfer_ftp_response()->mutable_operation_result();
    result->set_path(request.path());
    const fs::path file = mapPeerPath(request.path());
    std::error_code ec;
    if (file.empty() || file == root_) {
        result->set_file_error(zq_pb::FT_PERMISSION_DENIED);
    } else if (!present(file) || fs::is_directory(fs::symlink_status(file, ec))) {
        result->set_file_error(zq_pb::FT_FILE_NOT_FOUND);
    } else {
        fs::remove(file, ec);
        result->set_file_error(ec ? errorOf(ec) : zq_pb::FT_SUCCEEDED);
    }
    out.responses.push_back(std::move(response));
}

void FileServer::onRename(int64_t id, const zq_pb::FileRename &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileOperationResult *result = response.mutable_file_transfer_ftp_response()->mutable_operation_result();
    result->set_path(request.path());
    const fs::path from = mapPeerPath(request.path());
    // The new name must be a single plain name, which keeps the item in its present folder: this
    // operation renames but cannot move.
    if (from.empty() || from == root_ || !isSafeFileName(towstring(request.new_name()))) {
        result->set_file_error(zq_pb::FT_PERMISSION_DENIED);
    } else if (!present(from)) {
        result->set_file_error(zq_pb::FT_FILE_NOT_FOUND);
    } else {
        // For C:\data\a\b.txt and the new name c.txt, `to` is <root>/a/c.txt.
        const fs::path to = from.parent_path() / makePath(towstring(request.new_name()));
        std::error_code ec;
        // A rename never replaces what already has the new name.
        if (present(to)) {
            // The check is needed because fs::rename would silently replace an existing file. It
            // also means that renaming an item to the name it already has is refused.
            result->set_file_error(zq_pb::FT_PERMISSION_DENIED);
        } else {
            fs::rename(from, to, ec);
            result->set_file_error(ec ? errorOf(ec) : zq_pb::FT_SUCCEEDED);
        }
    }
    out.responses.push_back(std::move(response));
}

void FileServer::onFileExist(int64_t id, const zq_pb::FileExist &request, Outbox &out) const {
    zq_pb::RpcResponse response = answerTo(id);
    zq_pb::FileExistResponse *answer = response.mutable_file_transfer_ftp_response()->mutable_file_exist_response();
    answer->set_path(request.path());
    const fs::path folder = mapPeerPath(request.path());
    for (const std::string &name : request.names()) {
        // The result is added before the name is checked, so the answer has one result per
        // requested name, in the same order, repeated names included.
        zq_pb::FileExistResult *item = answer->add_results();
        item->set_name(name);
        // A name that is not a plain name cannot exist in the folder.
        if (folder.empty() || !isSafeFileName(towstring(name))) {
            // Both flags stay unset and no error code is sent, so a path that maps nowhere reads
            // as a folder holding none of the names.
            continue;
        }
        const fs::path path = folder / makePath(towstring(name));
        item->set_has_same(present(path));
        fs::path partial = path;
        // += extends the file name itself, where / would add a path component: a.txt becomes
        // a.txt.downloading. The two flags are independent, so a partial file can be reported
        // while the finished one is absent.
        partial += ".downloading";
        item->set_has_transfering(present(partial));
    }
    out.responses.push_back(std::move(response));
}

} // namespace streamer_peer
