/*
 * Plays the far side of file transfers over a local folder or scripted contents, storing what the
 * client uploads and sending what it downloads. Incoming messages drive it: handleRequest and
 * handleResponse find the task by the request id in the header, change its state under the mutex
 * and collect answers in an Outbox, which flush hands to the sinks once the mutex is released. An
 * upload file goes through an ask, blocks and a complete, with a saved record of partial files so
 * that a later task can resume. A download runs the other way: this side asks, sends blocks within
 * a window as confirms arrive, and completes the file. Scripted entries override single steps.
 */
#include "standins/streamer/peer/file_server.h"

#include <algorithm>

#include "biz_common/utils/ftp_helper.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"

namespace fs = std::filesystem;
using namespace file_transfer;

namespace streamer_peer {

namespace {

// Most bytes in one block sent: a file of 500000 bytes goes out as 204800, 204800 and 90400. It is
// also the least capacity a returned buffer needs to be kept for reuse.
constexpr std::size_t kBlockSize = 204800;
// Blocks' memory kept for the next reads: a window's worth.
constexpr std::size_t kMaxSpareBlocks = 16;
// Kept in lower case, because mapPeerPath lowers the incoming path before comparing it with this
// prefix.
constexpr char kServedRoot[] = "c:\\data";

// Looks at the entry itself without following links, so a dangling link counts as present. An
// error while looking counts as absent.
bool pathExists(const fs::path &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// A relative path as it travels, below a local folder; empty when a component
// is not a plain name.
fs::path joinRelative(const fs::path &base, const std::string &wire) {
    // Callers test for the empty path and treat it as a refusal, so a name that does not split
    // cleanly never reaches the disk.
    std::vector<std::u16string> parts;
    if (!splitPeerRelativePath(towstring(wire), parts)) {
        return {};
    }
    fs::path result = base;
    for (const std::u16string &part : parts) {
        result /= makePath(part);
    }
    return result;
}

// Appends to the whole name and replaces no extension: "a.txt" becomes "a.txt.downloading". The
// resume branch of onAsk relies on this when it strips the last extension to get the final name
// back.
fs::path withSuffix(fs::path path, const char *suffix) {
    path += suffix;
    return path;
}

// Finds the first free name by counting up from 1: "a.txt" gives "a (1).txt", then "a (2).txt".
// Only the last extension is split off, so "a.tar.gz" gives "a.tar (1).gz".
fs::path numbered(const fs::path &path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot in first place starts a name and not an extension: ".profile" becomes ".profile (1)".
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (uint64_t n = 1;; ++n) {
        fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
        // A candidate whose partial file exists is taken as well; otherwise two uploads could
        // append to the same ".downloading" file.
        if (!pathExists(candidate) && !pathExists(withSuffix(candidate, ".downloading"))) {
            return candidate;
        }
    }
}

// The request id in the header ties a message to its task, in both directions, and is the key of
// uploads_ and downloads_.
zq_pb::RpcResponse ftpResponse(int64_t id) {
    zq_pb::RpcResponse response;
    response.mutable_response_header()->set_request_id(id);
    return response;
}

zq_pb::RpcRequest ftpRequest(int64_t id) {
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(id);
    return request;
}

} // namespace

// State of one upload task, from its receive request until a complete with file index -1. At most
// one file is open at a time.
struct FileServer::Upload {
    int64_t id = 0;
    fs::path folder;
    int32_t strategy = 0;
    std::vector<zq_pb::FileInfo> files;
    // While this is empty, saveRecord writes nothing.
    fs::path recordPath;
    ServerTaskMetadata record;
    // Set by onAsk and read by onBlock, which looks up scripted errors by it.
    std::string currentRel;
    fs::path finalPath;
    // Where blocks are appended; cleared by onComplete once the file is finished, so that a second
    // complete finds nothing to do.
    fs::path tempPath;
    std::ofstream out;
};

// State of one download task. The fields from the stream down describe the current file, and
// nextDownloadFile resets them except for lastSkipped.
struct FileServer::Download {
    int64_t id = 0;
    fs::path source; // the folder or file served
    bool folder = false;
    std::vector<zq_pb::FileInfo> files;
    std::map<std::string, std::string> contents; // scripted files
    int32_t index = 0;                           // 1-based; 0 before the first ask
    std::ifstream in;
    std::string data; // a scripted file's bytes
    // Position in the file of the next block to read, counted from the file's start even after a
    // resume.
    uint64_t offset = 0;
    // Id of the last block sent for the current file; the first block of a file has id 1, resumed
    // or not.
    int32_t blockId = 0;
    bool lastSkipped = false;
    int32_t inFlight = 0; // blocks of the current file sent and not yet confirmed
    bool readAll = false; // the current file's last block is sent
    bool ended = false;   // the current file's complete is sent (or skipped)
};

FileServer::FileServer(fs::path root, RequestSink toClientRequest, ResponseSink toClientResponse)
    : root_(std::move(root)), toClientRequest_(std::move(toClientRequest)),
      toClientResponse_(std::move(toClientResponse)) {}

FileServer::~FileServer() = default;

// Skips, errors and the window are looked up as messages arrive, so a new script affects running
// tasks too. Scripted file contents were copied into the download when it began and stay as they
// were.
void FileServer::setScript(FileServerScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

// Returns a copy made under the mutex, so the caller can read it while messages are still being
// handled. Skipped files are in it, as onAsk notes the name before deciding.
std::vector<std::string> FileServer::askedFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

// Files for which a successful complete was queued, whether or not the client has answered it.
std::vector<std::string> FileServer::sentFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<std::string> FileServer::clearedIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleared_;
}

uint64_t FileServer::blocksSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocksSent_;
}

// Turns a path as the client names it into one below root_, or an empty path when it lies
// elsewhere. With the served root, "C:\Data\Docs\a.txt" becomes Docs/a.txt below root_.
fs::path FileServer::mapPeerPath(const std::string &peerPath) const {
    std::string lower = peerPath;
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be in a plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string prefix = kServedRoot;
    if (lower.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    // Cut from the original and not the lowered copy, so the names below the root keep their case.
    std::string rest = peerPath.substr(prefix.size());
    if (rest.empty()) {
        return root_;
    }
    // The prefix must end at a separator: "c:\database" starts with the same letters but is
    // refused here.
    if (rest[0] != '\\' && rest[0] != '/') {
        return {};
    }
    rest.erase(0, 1);
    return rest.empty() ? root_ : joinRelative(root_, rest);
}

// Must run without the mutex: a sink may call straight back into handleRequest or handleResponse,
// which lock it. Responses go first, so the answer to a send request precedes the first file ask
// queued with it.
void FileServer::flush(Outbox &out) {
    for (zq_pb::RpcResponse &response : out.responses) {
        if (toClientResponse_) {
            toClientResponse_(response);
        }
    }
    std::vector<std::string> spare;
    for (zq_pb::RpcRequest &request : out.requests) {
        if (toClientRequest_) {
            toClientRequest_(request);
        }
        // A block's memory that the sink handed back is read into again.
        if (request.file_transfer_ftp_request().has_file_block()) {
            // Swapping with an empty string takes the buffer over without copying its bytes.
            spare.emplace_back().swap(
                *request.mutable_file_transfer_ftp_request()->mutable_file_block()->mutable_data());
        }
    }
    if (!spare.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::string &bytes : spare) {
            // A sink that moved the data away leaves a small string here, which is dropped. The
            // size limit bounds the memory held between transfers.
            if (spareBlocks_.size() < kMaxSpareBlocks && bytes.capacity() >= kBlockSize) {
                spareBlocks_.push_back(std::move(bytes));
            }
        }
    }
}

void FileServer::handleRequest(const zq_pb::RpcRequest &request) {
    if (!request.has_file_transfer_ftp_request()) {
        return;
    }
    // Filled under the lock and delivered after it, so the state is settled before the client can
    // react.
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t id = request.request_header().request_id();
        const zq_pb::FileTransferFtpRequest &ftp = request.file_transfer_ftp_request();
        switch (ftp.which_case()) {
        case zq_pb::FileTransferFtpRequest::kReceiveRequest:
            onReceiveRequest(id, ftp.receive_request(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kFileAsk:
            // An ask or a block for an unknown task gets no reply at all.
            if (auto it = uploads_.find(id); it != uploads_.end()) {
                onAsk(*it->second, ftp.file_ask(), out);
            }
            break;
        case zq_pb::FileTransferFtpRequest::kFileBlock:
            if (auto it = uploads_.find(id); it != uploads_.end()) {
                onBlock(*it->second, ftp.file_block(), out);
            }
            break;
        case zq_pb::FileTransferFtpRequest::kComplete:
            // Passed on by id, since a complete may belong to a download or to an upload.
            onComplete(id, ftp.complete(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kSendRequest:
            onSendRequest(id, ftp.send_request(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kReadDir:
            onReadDir(id, ftp.read_dir(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kDirCreate:
            onDirCreate(id, ftp.dir_create(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kRemoveDir:
            onRemoveDir(id, ftp.remove_dir(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kRemoveFile:
            onRemoveFile(id, ftp.remove_file(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kRename:
            onRename(id, ftp.rename(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kFileExist:
            onFileExist(id, ftp.file_exist(), out);
            break;
        case zq_pb::FileTransferFtpRequest::kClearSendTemp: {
            const std::string &unique = ftp.clear_send_temp().task_unique_id();
            // Noted before the path is worked out, so the id shows in clearedIds even when there
            // is no metadata to clear.
            cleared_.push_back(unique);
            fs::path path;
            if (getServerMetaDataPath(towstring(unique), path)) {
                clearServerMetadata(path);
            }
            break;
        }
        default:
            break;
        }
    }
    flush(out);
}

// --- uploads: this side receives ---------------------------------------------

void FileServer::saveRecord(const Upload &upload) const {
    if (!upload.recordPath.empty()) {
        saveMetadata(upload.recordPath, upload.record);
    }
}

// Opens an upload: maps the target folder, unpacks the file list, loads the record an earlier task
// left and reports the files already there. A refusal returns before the task is registered, so
// later asks with this id are ignored.
void FileServer::onReceiveRequest(int64_t id, const zq_pb::FileTransferReceiveRequest &request, Outbox &out) {
    zq_pb::RpcResponse response = ftpResponse(id);
    zq_pb::FileTransferReceiveResponse *answer =
        response.mutable_file_transfer_ftp_response()->mutable_receive_response();
    *answer->mutable_id() = request.id();
    auto upload = std::make_unique<Upload>();
    upload->id = id;
    upload->strategy = request.file_op_strategy();
    fs::path target = mapPeerPath(request.path());
    if (!request.folder_name().empty() && !target.empty()) {
        // The folder name goes through the same check as file paths, so a bad one yields an empty
        // target and the refusal below.
        target = joinRelative(target, request.folder_name());
    }
    if (target.empty()) {
        answer->set_err(zq_pb::FT_PERMISSION_DENIED);
        out.responses.push_back(response);
        return;
    }
    upload->folder = target;
    // A packed list takes precedence; the plain list is read only when no packed one came.
    if (!request.list_data().empty()) {
        bool ok = true;
        zq_proto::ListCodecStatus status = zq_proto::ListCodecStatus::Ok;
        zq_pb::FileList list = decompressFileList(request.list_data(), &ok, &status);
        if (!ok) {
            // A list too large to hold is no fault of the sender's protocol.
            answer->set_err(status == zq_proto::ListCodecStatus::TooCostly ? zq_pb::FT_UNEXPECTED_ERROR
                                                                           : zq_pb::FT_PROTOCOL_ERROR);
            out.responses.push_back(response);
            return;
        }
        // Moved, not copied: a long list would otherwise be held twice.
        upload->files.reserve(static_cast<std::size_t>(list.files_size()));
        for (zq_pb::FileInfo &info : *list.mutable_files()) {
            upload->files.push_back(std::move(info));
        }
    } else {
        upload->files.assign(request.files().begin(), request.files().end());
    }
    std::error_code ec;
    // A failure is not reported here; it shows when onAsk cannot open the partial file and answers
    // with an I/O error.
    fs::create_directories(target, ec);
    // The record is found by the task's unique id, not the request id, which is how a new task can
    // pick up the partial files of an interrupted one.
    if (getServerMetaDataPath(towstring(request.task_unique_id()), upload->recordPath)) {
        if (pathExists(upload->recordPath)) {
            loadMetadata(upload->recordPath, upload->record);
        }
        // Set after loading, so that the name in this request wins over the stored one.
        upload->record.folder_name = towstring(request.folder_name());
    }
    // Reports the size found on disk, not the one in the list. A half-received file is not counted
    // as present, because it still bears the ".downloading" suffix.
    for (const zq_pb::FileInfo &info : upload->files) {
        const fs::path local = joinRelative(target, info.rel_path());
        if (!local.empty() && fs::is_regular_file(local, ec)) {
            zq_pb::FileInfo *have = answer->add_files();
            have->set_rel_path(info.rel_path());
            have->set_size(fs::file_size(local, ec));
        }
    }
    answer->set_err(zq_pb::FT_SUCCEEDED);
    uploads_[id] = std::move(upload);
    out.responses.push_back(response);
}

// Decides the fate of one file: skip it, resume its partial file or start afresh. The answer tells
// the client where to start sending, and an open stream afterwards means that blocks are welcome.
void FileServer::onAsk(Upload &upload, const zq_pb::FileTransferAsk &ask, Outbox &out) {
    zq_pb::RpcResponse response = ftpResponse(upload.id);
    zq_pb::FileTransferConfirm *confirm = response.mutable_file_transfer_ftp_response()->mutable_file_confirm();
    *confirm->mutable_id() = ask.id();
    confirm->set_err(zq_pb::FT_SUCCEEDED);
    // The stream is reused for each file, and opening it while still open would fail. Closing one
    // that is not open sets its fail bit, which a successful open clears.
    upload.out.close();
    const int32_t index = ask.id().file_index();
    // File indexes count from 1, so index 1 is files[0]; 0 and anything past the end are refused.
    if (index < 1 || index > static_cast<int32_t>(upload.files.size())) {
        confirm->set_skip(true);
        confirm->set_err(zq_pb::FT_UNEXPECTED_ERROR);
        out.responses.push_back(response);
        return;
    }
    const zq_pb::FileInfo &info = upload.files[static_cast<std::size_t>(index - 1)];
    upload.currentRel = info.rel_path();
    asked_.push_back(info.rel_path());
    // The script supplies the error code sent along with the skip, and nothing on disk is touched.
    if (const auto skip = script_.skips.find(info.rel_path()); skip != script_.skips.end()) {
        confirm->set_skip(true);
        confirm->set_err(static_cast<zq_pb::FileTransferError>(skip->second));
        out.responses.push_back(response);
        return;
    }
    const fs::path dest = joinRelative(upload.folder, info.rel_path());
    if (dest.empty()) {
        confirm->set_skip(true);
        confirm->set_err(zq_pb::FT_PERMISSION_DENIED);
        out.responses.push_back(response);
        return;
    }
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    uint64_t resumePoint = 0;
    fs::path finalPath = dest;
    // Records are keyed by the requested destination and not by the final name. A file that was
    // stored as "a (1).txt" is thus found again when the client asks about "a.txt".
    const std::u16string name = towstring(dest.string());
    auto record = std::find_if(upload.record.partial_files.begin(), upload.record.partial_files.end(),
                               [&name](const PartialFileRecord &r) { return r.file_name == name; });
    // Size and modification time must match the record too: if the source changed, old bytes
    // followed by new ones would make a mixed file.
    if (upload.strategy == zq_pb::FOS_RESUME && record != upload.record.partial_files.end() &&
        record->file_size == static_cast<int64_t>(ask.file_size()) &&
        record->modified_time == static_cast<int64_t>(ask.last_modified()) &&
        pathExists(makePath(record->temp_file_path))) {
        finalPath = makePath(record->temp_file_path);
        // Takes off ".downloading": "a (1).txt.downloading" gives "a (1).txt", so a resumed
        // duplicate keeps the number it was given.
        finalPath.replace_extension();
        // The bytes already stored are the resume point: with 409600 on disk the client is told to
        // go on from offset 409600.
        resumePoint = fs::file_size(makePath(record->temp_file_path), ec);
    } else {
        // A record that cannot be resumed is dropped with its partial file, so that the
        // destination does not end up with two entries.
        if (record != upload.record.partial_files.end()) {
            fs::remove(makePath(record->temp_file_path), ec);
            upload.record.partial_files.erase(record);
        }
        if (pathExists(dest)) {
            // The error stays at success, so this skip reads as a choice and not a failure.
            if (upload.strategy == zq_pb::FOS_SKIP) {
                confirm->set_skip(true);
                out.responses.push_back(response);
                return;
            }
            // With the remaining strategies the final name stays the destination, and the existing
            // file is left alone until onComplete renames the new one over it.
            if (upload.strategy == zq_pb::FOS_DUPLICATE) {
                finalPath = numbered(dest);
            }
        }
        // The stream below opens for appending, so leftover bytes would end up in front of the new
        // file.
        fs::remove(withSuffix(finalPath, ".downloading"), ec);
        upload.record.partial_files.push_back({name, static_cast<int64_t>(ask.file_size()),
                                               static_cast<int64_t>(ask.last_modified()),
                                               towstring(withSuffix(finalPath, ".downloading").string())});
    }
    // Changes only the number told to the client; the partial file keeps its length and blocks are
    // still appended at its end.
    if (const auto scripted = script_.resumePoints.find(info.rel_path()); scripted != script_.resumePoints.end()) {
        resumePoint = scripted->second;
    }
    upload.finalPath = finalPath;
    upload.tempPath = withSuffix(finalPath, ".downloading");
    // Saved before the first block arrives, so that an upload cut off at any later point can find
    // its partial file.
    saveRecord(upload);
    // Append mode serves both cases: it creates a missing file and continues a partial one at its
    // end.
    upload.out.open(upload.tempPath, std::ios::binary | std::ios::app);
    if (!upload.out.is_open()) {
        confirm->set_skip(true);
        confirm->set_err(zq_pb::FT_IO_ERROR);
    } else {
        confirm->set_resume_point(resumePoint);
    }
    out.responses.push_back(response);
}

// Stores one block and confirms it with its own id and length. A failure is reported in the
// confirm and leaves the task open; ending the file is up to the client.
void FileServer::onBlock(Upload &upload, const zq_pb::FileTransferBlock &block, Outbox &out) {
    zq_pb::RpcResponse response = ftpResponse(upload.id);
    zq_pb::FileTransferBlockConfirm *confirm = response.mutable_file_transfer_ftp_response()->mutable_block_confirm();
    *confirm->mutable_id() = block.id();
    confirm->set_block_id(block.block_id());
    confirm->set_block_len(static_cast<int32_t>(block.data().size()));
    confirm->set_err(zq_pb::FT_SUCCEEDED);
    // A scripted error answers every block of the file, and none of its bytes are written.
    const auto scripted = script_.errors.find(upload.currentRel);
    if (scripted != script_.errors.end()) {
        confirm->set_err(static_cast<zq_pb::FileTransferError>(scripted->second));
    } else if (!upload.out.is_open()) {
        confirm->set_err(zq_pb::FT_UNEXPECTED_ERROR);
    } else {
        upload.out.write(block.data().data(), static_cast<std::streamsize>(block.data().size()));
        // Without the flush a full disk might show only at a later block, after this one had been
        // confirmed as stored.
        upload.out.flush();
        if (!upload.out) {
            confirm->set_err(zq_pb::FT_IO_ERROR);
        }
    }
    out.responses.push_back(response);
}

// Ends one file, or with file index -1 the whole task. Downloads are looked up first; a complete
// for a single file of a download changes nothing there.
void FileServer::onComplete(int64_t id, const zq_pb::FileTransferComplete &complete, Outbox &out) {
    if (const auto d = downloads_.find(id); d != downloads_.end()) {
        // The client ends the download (pause, cancel, failure).
        if (complete.id().file_index() == -1) {
            downloads_.erase(d);
        }
        return;
    }
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) {
        return;
    }
    Upload &upload = *it->second;
    // The file must be closed before it is renamed or removed, which Windows refuses for a file
    // this stream holds open.
    upload.out.close();
    std::error_code ec;
    if (complete.id().file_index() == -1) {
        // A pause keeps the record for a later resume, and an error clears it. After success it is
        // removed only if no partial file is left in it.
        if (complete.error() != zq_pb::FT_PAUSED && complete.error() != zq_pb::FT_SUCCEEDED &&
            !upload.recordPath.empty()) {
            clearServerMetadata(upload.recordPath);
        } else if (complete.error() == zq_pb::FT_SUCCEEDED && upload.record.partial_files.empty()) {
            removeMetadataFile(upload.recordPath);
        }
        uploads_.erase(it);
        return;
    }
    // No file is waiting to be finished, as before the first accepted ask or after an earlier
    // complete.
    if (upload.tempPath.empty()) {
        return;
    }
    // The final name appears only now, with the whole content behind it; on any error the partial
    // file is discarded.
    if (complete.error() == zq_pb::FT_SUCCEEDED) {
        fs::rename(upload.tempPath, upload.finalPath, ec);
    } else {
        fs::remove(upload.tempPath, ec);
    }
    const std::u16string temp = towstring(upload.tempPath.string());
    auto &partial = upload.record.partial_files;
    // The record then lists unfinished files only, which the test for an empty list at the end of
    // the task depends on.
    partial.erase(std::remove_if(partial.begin(), partial.end(),
                                 [&temp](const PartialFileRecord &r) { return r.temp_file_path == temp; }),
                  partial.end());
    saveRecord(upload);
    upload.tempPath.clear();
    (void)out;
}

// --- downloads: this side sends ----------------------------------------------

void FileServer::onSendRequest(int64_t id, const zq_pb::FileTransferSendRequest &request, Outbox &out) {
    // Starts a download: builds the file list from the script or the disk, narrows it for a
    // resume, answers with it and at once asks about the first file.
    zq_pb::RpcResponse response = ftpResponse(id);
    zq_pb::FileTransferSendResponse *answer = response.mutable_file_transfer_ftp_response()->mutable_send_response();
    *answer->mutable_id() = request.id();
    auto download = std::make_unique<Download>();
    download->id = id;
    std::string folderName;
    // A scripted folder name switches the disk off altogether. An empty name makes the task a
    // single-file one instead of a folder.
    if (script_.folderName) {
        folderName = *script_.folderName;
        download->folder = !folderName.empty();
        for (const auto &[rel, bytes] : script_.virtualFiles) {
            zq_pb::FileInfo info;
            info.set_rel_path(rel);
            info.set_size(bytes.size());
            download->files.push_back(info);
            // Being in this map is what later marks a file as scripted, so that it is served from
            // memory and not looked up on disk.
            download->contents[rel] = bytes;
        }
    } else {
        download->source = mapPeerPath(request.path());
        std::error_code ec;
        if (download->source.empty() || !pathExists(download->source)) {
            answer->set_err(zq_pb::FT_FILE_NOT_FOUND);
            out.responses.push_back(response);
            return;
        }
        download->folder = fs::is_directory(download->source, ec);
        if (download->folder) {
            folderName = download->source.filename().string();
            getAllFiles(towstring(download->source.string()), [&](const fs::path &file, const fs::path &relative) {
                zq_pb::FileInfo info;
                std::string wire;
                // Paths travel with backslashes whatever the local separator is: sub/a.txt is sent
                // as "sub\a.txt".
                for (const fs::path &part : relative) {
                    wire += (wire.empty() ? "" : "\\") + part.string();
                }
                info.set_rel_path(wire);
                info.set_size(getFileSize(file));
                info.set_modified_time(static_cast<uint64_t>(getFileLastWriteTime(file)));
                download->files.push_back(info);
                return true;
            });
            // In name order, as a Windows folder lists.
            std::sort(download->files.begin(), download->files.end(),
                      [](const zq_pb::FileInfo &a, const zq_pb::FileInfo &b) { return a.rel_path() < b.rel_path(); });
        } else {
            zq_pb::FileInfo info;
            info.set_rel_path(download->source.filename().string());
            info.set_size(getFileSize(download->source));
            info.set_modified_time(static_cast<uint64_t>(getFileLastWriteTime(download->source)));
            download->files.push_back(info);
        }
    }
    if (!request.list_data().empty()) {
        // A resume: only what the client still lacks, in its order.
        bool ok = true;
        const zq_pb::FileList wanted = decompressFileList(request.list_data(), &ok);
        std::vector<zq_pb::FileInfo> kept;
        // With a, b and c found and c, a wanted, the list becomes c, a. Names not found here are
        // dropped, and size and time come from this side's entry, not the client's.
        for (const zq_pb::FileInfo &want : wanted.files()) {
            const auto found =
                std::find_if(download->files.begin(), download->files.end(),
                             [&want](const zq_pb::FileInfo &f) { return f.rel_path() == want.rel_path(); });
            if (found != download->files.end()) {
                kept.push_back(*found);
            }
        }
        // File indexes count through this list, so it has to be final before it is sent.
        download->files = std::move(kept);
    }
    answer->set_err(zq_pb::FT_SUCCEEDED);
    answer->set_folder_name(folderName);
    zq_pb::FileList list;
    for (const zq_pb::FileInfo &info : download->files) {
        *list.add_files() = info;
    }
    // Below level 2 the list travels as plain entries, from 2 on as one compressed field. The
    // script can put bytes there that do not decompress.
    if (script_.ftpLevel < 2) {
        *answer->mutable_files() = list.files();
    } else {
        answer->set_list_data(script_.brokenListData ? std::string("not zlib") : compressFileList(list));
    }
    out.responses.push_back(response);
    if (script_.dirSizeRead) {
        zq_pb::RpcRequest size = ftpRequest(id);
        zq_pb::DirectorySizeRead *read = size.mutable_file_transfer_ftp_request()->mutable_dir_size_read();
        // The task id field is narrower than the request id, hence the cast; replies are matched
        // by the full id in the header.
        read->mutable_id()->set_task_id(static_cast<int32_t>(id));
        read->set_size(*script_.dirSizeRead);
        out.requests.push_back(size);
    }
    // Moving the unique_ptr leaves the object in place, so the reference holds. The task has to be
    // in the map before nextDownloadFile runs, since that may erase it.
    Download &ref = *download;
    downloads_[id] = std::move(download);
    nextDownloadFile(ref, out);
}

// Resets the per-file state, steps to the next file and asks the client about it, or ends the task
// after the last one. It may destroy the download passed in, so callers must not touch it
// afterwards.
void FileServer::nextDownloadFile(Download &download, Outbox &out) {
    download.in.close();
    download.data.clear();
    download.offset = 0;
    download.blockId = 0;
    download.inFlight = 0;
    download.readAll = false;
    download.ended = false;
    ++download.index;
    // With three files, index 4 ends the task; with none, index 1 already does.
    if (download.index > static_cast<int32_t>(download.files.size())) {
        if (download.lastSkipped || download.files.empty()) {
            // The last file went without a completion: end the task explicitly.
            zq_pb::RpcRequest request = ftpRequest(download.id);
            zq_pb::FileTransferComplete *complete = request.mutable_file_transfer_ftp_request()->mutable_complete();
            complete->mutable_id()->set_task_id(static_cast<int32_t>(download.id));
            complete->mutable_id()->set_file_index(-1);
            complete->set_error(zq_pb::FT_SUCCEEDED);
            out.requests.push_back(request);
        }
        // This destroys the object the parameter refers to, so nothing may follow but the return.
        downloads_.erase(download.id);
        return;
    }
    zq_pb::FileInfo &info = download.files[static_cast<std::size_t>(download.index - 1)];
    if (download.contents.count(info.rel_path()) == 0) {
        // The file as it is now, which may differ from the listing (a log that
        // grew or was rotated meanwhile): the ask declares it, and no more than
        // that is sent.
        const fs::path file = sourceFile(download, info);
        std::error_code ec;
        // A file that has vanished keeps its listed size in the ask; the failure to open it is
        // reported after the client's confirm.
        if (fs::is_regular_file(file, ec)) {
            info.set_size(getFileSize(file));
            info.set_modified_time(static_cast<uint64_t>(getFileLastWriteTime(file)));
        }
    }
    zq_pb::RpcRequest request = ftpRequest(download.id);
    zq_pb::FileTransferAsk *ask = request.mutable_file_transfer_ftp_request()->mutable_file_ask();
    ask->mutable_id()->set_task_id(static_cast<int32_t>(download.id));
    ask->mutable_id()->set_file_index(download.index);
    ask->set_last_modified(info.modified_time());
    ask->set_file_size(info.size());
    out.requests.push_back(request);
}

// For a single file the source is already the file, and joining its name again would point below
// it.
fs::path FileServer::sourceFile(const Download &download, const zq_pb::FileInfo &info) {
    return download.folder ? joinRelative(download.source, info.rel_path()) : download.source;
}

// Takes the error as a plain integer because script codes and client errors are passed through it
// as well.
zq_pb::RpcRequest FileServer::completeRequest(const Download &download, int32_t error) {
    zq_pb::RpcRequest request = ftpRequest(download.id);
    zq_pb::FileTransferComplete *complete = request.mutable_file_transfer_ftp_request()->mutable_complete();
    complete->mutable_id()->set_task_id(static_cast<int32_t>(download.id));
    complete->mutable_id()->set_file_index(download.index);
    complete->set_error(static_cast<zq_pb::FileTransferError>(error));
    return request;
}

// Sends blocks until the window is full or the data ends, then completes the file once nothing is
// unconfirmed. With 500000 bytes and a window of 2, blocks 1 and 2 go out at once and the confirm
// of 1 releases block 3. The confirm of 2 finds the end of the data, and the confirm of 3 brings
// the complete.
void FileServer::pumpDownloadBlocks(Download &download, Outbox &out) {
    const zq_pb::FileInfo &info = download.files[static_cast<std::size_t>(download.index - 1)];
    // At least 1: with a window of 0 no block would go out, no confirm would come back and the
    // transfer would stand still.
    const int32_t window = std::max(1, script_.blockWindow);
    while (!download.readAll && download.inFlight < window) {
        std::string bytes;
        // An open stream means a file on disk. The size declared in the ask is the limit, even if
        // the file has grown since.
        if (download.in.is_open() && download.offset < info.size()) {
            if (!spareBlocks_.empty()) {
                // Still as long as the block it held: resizing fills nothing.
                bytes = std::move(spareBlocks_.back());
                spareBlocks_.pop_back();
            }
            bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(kBlockSize, info.size() - download.offset)));
            download.in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Cut to what was really read: a file that shrank gives a short block, then an empty
            // one that ends it.
            bytes.resize(static_cast<std::size_t>(download.in.gcount()));
        } else if (download.offset < download.data.size()) {
            bytes = download.data.substr(static_cast<std::size_t>(download.offset), kBlockSize);
        }
        // An empty file gets here on the first round and completes without a single block.
        if (bytes.empty()) {
            download.readAll = true;
            download.in.close();
            break;
        }
        download.offset += bytes.size();
        zq_pb::RpcRequest request = ftpRequest(download.id);
        zq_pb::FileTransferBlock *block = request.mutable_file_transfer_ftp_request()->mutable_file_block();
        block->mutable_id()->set_task_id(static_cast<int32_t>(download.id));
        block->mutable_id()->set_file_index(download.index);
        block->set_block_id(++download.blockId);
        block->set_data(std::move(bytes));
        ++blocksSent_;
        ++download.inFlight;
        out.requests.push_back(std::move(request));
    }
    // The file ends once its last block is read and every block is confirmed.
    if (!download.readAll || download.inFlight > 0 || download.ended) {
        return;
    }
    // Set before the complete is queued, so that a confirm arriving late cannot complete the file
    // twice.
    download.ended = true;
    // The script can leave the complete out: the next file is asked about directly and this one
    // does not count as sent.
    if (script_.noComplete.count(info.rel_path()) != 0) {
        nextDownloadFile(download, out);
        return;
    }
    sent_.push_back(info.rel_path());
    out.requests.push_back(completeRequest(download, zq_pb::FT_SUCCEEDED));
}

void FileServer::onBlockConfirm(Download &download, const zq_pb::FileTransferBlockConfirm &confirm, Outbox &out) {
    // Confirms of blocks that were on their way when the file ended in error,
    // or of a file left behind, change nothing.
    if (download.ended || confirm.id().file_index() != download.index || download.inFlight == 0) {
        return;
    }
    // Frees a place in the window, which the pump below fills with the next block if there is one.
    --download.inFlight;
    if (confirm.err() != zq_pb::FT_SUCCEEDED) {
        // The client gave up on the file: tell it the file ended in error.
        download.ended = true;
        download.in.close();
        // The client's own error code is sent back. The task stays on this file until the client's
        // result arrives.
        out.requests.push_back(completeRequest(download, confirm.err()));
        return;
    }
    pumpDownloadBlocks(download, out);
}

// Advances a download by the client's answers: a file confirm starts the blocks, block confirms
// keep them flowing, and a result moves on to the next file. Answers for unknown tasks are
// dropped.
void FileServer::handleResponse(const zq_pb::RpcResponse &response) {
    if (!response.has_file_transfer_ftp_response()) {
        return;
    }
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t id = response.response_header().request_id();
        const auto it = downloads_.find(id);
        if (it == downloads_.end()) {
            return;
        }
        Download &download = *it->second;
        const zq_pb::FileTransferFtpResponse &ftp = response.file_transfer_ftp_response();
        switch (ftp.which_case()) {
        case zq_pb::FileTransferFtpResponse::kFileConfirm: {
            const zq_pb::FileTransferConfirm &confirm = ftp.file_confirm();
            // Remembered for the end of the task, where a skipped last file calls for an explicit
            // closing message.
            download.lastSkipped = confirm.skip();
            // Any refusal, by skip or by error, moves on without sending a complete for this file.
            if (confirm.skip() || confirm.err() != zq_pb::FT_SUCCEEDED) {
                nextDownloadFile(download, out);
                break;
            }
            const zq_pb::FileInfo &info = download.files[static_cast<std::size_t>(download.index - 1)];
            // A scripted error ends the file before its first block, right after the client has
            // agreed to take it.
            if (const auto scripted = script_.errors.find(info.rel_path()); scripted != script_.errors.end()) {
                download.ended = true;
                out.requests.push_back(completeRequest(download, scripted->second));
                break;
            }
            if (const auto content = download.contents.find(info.rel_path()); content != download.contents.end()) {
                download.data = content->second;
                // Capped at the data's length: a resume point of 10 in a file of 6 bytes gives
                // offset 6, which ends the file at once.
                download.offset = std::min<uint64_t>(confirm.resume_point(), download.data.size());
            } else {
                download.in.open(sourceFile(download, info), std::ios::binary);
                if (!download.in.is_open()) {
                    download.ended = true;
                    out.requests.push_back(completeRequest(download, zq_pb::FT_FILE_NOT_FOUND));
                    break;
                }
                // Stream position and offset must agree: one decides which bytes are read, the
                // other how many remain. Resuming 500000 bytes at 204800 sends 204800, then 90400.
                download.in.seekg(static_cast<std::streamoff>(confirm.resume_point()));
                download.offset = confirm.resume_point();
            }
            pumpDownloadBlocks(download, out);
            break;
        }
        case zq_pb::FileTransferFtpResponse::kBlockConfirm:
            onBlockConfirm(download, ftp.block_confirm(), out);
            break;
        case zq_pb::FileTransferFtpResponse::kResult:
            // The client's reply to a complete, successful or not, is what releases the next file.
            nextDownloadFile(download, out);
            break;
        default:
            break;
        }
    }
    flush(out);
}

} // namespace streamer_peer
