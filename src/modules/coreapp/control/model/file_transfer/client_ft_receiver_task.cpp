#include "modules/coreapp/control/model/file_transfer/client_ft_receiver_task.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "platform/local_names.h"
#include "platform/text.h"
#include "zq_list_codec.h"

namespace fs = std::filesystem;

namespace file_transfer {

namespace {

constexpr char16_t kTempSuffix[] = u".downloading";

// What one list from the peer may cost the task before it is refused: all it
// holds and writes for the list. Its bytes (those of the inflated list; for a
// list that travels plain, of its paths) count four times: inflated and parsed
// at once while the list is read, then written to the resume record, where a
// path takes two bytes a UTF-16 unit (at most two per byte). Each entry costs
// kListEntryCost beside its bytes once parsed and held for the task, and its
// length in the record. Neither the folder's count nor its bytes are a bound
// of their own: near-empty entries cost far more per byte than long paths, so
// the cost alone refuses, while honest folders of a couple of million files
// with real path lengths pass.
constexpr std::size_t kPeerListBytesTimes = 4;
constexpr std::size_t kPeerListEntryCost = zq_proto::kListEntryCost + sizeof(uint64_t);
constexpr std::size_t kMaxPeerListCost = zq_proto::kMaxListCost;
// A path no file system here takes refuses the list: nothing could be written
// under it, and the peer's own bound (32,767 UTF-16 units) is far longer.
constexpr std::size_t kMaxPeerPathBytes = platform::kMaxLocalPathBytes;

// The largest file offset: a size beyond it is a file no file system holds.
constexpr uint64_t kMaxFileBytes = static_cast<uint64_t>(INT64_MAX);

fs::path localPath(const std::u16string &text) {
    return makePath(text);
}

// In the local-name form, so a folder whose name is not UTF-8 is found again.
std::u16string wide(const fs::path &path) {
    return platform::localPathToUtf16(path.native());
}

bool pathExists(const fs::path &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

} // namespace

FileReceivingTask::FileReceivingTask(const TaskContext &context, const TransferTaskInfo &info)
    : FileTransferTask(context, info) {
    if (resumeKey != 0 && manager) {
        const auto features = manager->getFeatureHelper();
        if (!features || features->peer_file_transfer_ftp2() < 1) {
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "The peer does not support resumable task, set it to non-resumable" << taskSuffix();
            if (getMetaDataPath(true, metadataPath)) {
                clearClientMetadata(metadataPath);
            }
            resumed = false;
        }
        return;
    }
    if (resumeKey == 0) {
        getMetaDataPath(false, metadataPath);
        metadata.task_type = TaskType::Receive;
        metadata.task_unique_id = createGuidString();
        saveTask();
    }
}

FileReceivingTask::~FileReceivingTask() {
    LOG_INFO(LogModule::ClientFileTransfer) << taskSuffix();
    if (isFinalState(getState())) {
        closeCurrentFile();
    } else {
        finalizeCurrentFile(zq_pb::FT_PAUSED);
    }
}

fs::path FileReceivingTask::targetRoot() const {
    return localPath(tgtFsPath);
}

bool FileReceivingTask::checkFolderName(const std::u16string &name, const char *warning, fs::path &joined) const {
    const fs::path root = targetRoot();
    if (isSafeFileName(name) && safeJoinPath(root, localPath(name), joined)) {
        return true;
    }
    WLOG_WARN(LogModule::ClientFileTransfer)
        << towstring(warning) << name << u", targetRoot=" << wide(root) << wideTaskSuffix();
    return false;
}

bool FileReceivingTask::checkRelPath(const fs::path &base, const std::u16string &relPath, fs::path &joined) const {
    // The peer writes either separator; "." and ".." fold away as long as the
    // path never climbs above the base.
    if (safeJoinPath(base, localPath(relPath), joined)) {
        return true;
    }
    WLOG_WARN(LogModule::ClientFileTransfer)
        << u"[SEC_AUDIT][client_ft_receiver] suspicious file receive path detected, rel_path=" << relPath
        << u", targetRoot=" << wide(base) << wideTaskSuffix();
    return false;
}

void FileReceivingTask::startTask() {
    LOG_INFO(LogModule::ClientFileTransfer) << "is resume task:" << resumed << taskSuffix();
    FileTransferTask::startTask();
    if (resumed) {
        std::error_code ec;
        if (!getMetaDataPath(true, metadataPath) || !fs::exists(metadataPath, ec) ||
            !loadMetadata(metadataPath, metadata)) {
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "resume file not exists:" << metadataPath.string() << taskSuffix();
            setLastError(zq_pb::FT_FILE_NOT_RESUMABLE);
            setState(TaskState::Failed);
            return;
        }
        LOG_INFO(LogModule::ClientFileTransfer) << "Load resumed metadata file" << taskSuffix();
        if (metadata.binary_file.empty() && metadata.file_list.empty()) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "No files to resume, get files again" << taskSuffix();
            resumed = false;
        }
    }
    srcFsPath = joinPeerPath(srcFsPath, itemName);
    sendFileTransferRequest();
}

void FileReceivingTask::sendFileTransferRequest() {
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(taskId);
    zq_pb::FileTransferSendRequest *send = request.mutable_file_transfer_ftp_request()->mutable_send_request();
    fillTaskId(send->mutable_id(), false);
    send->set_path(tostring(srcFsPath));
    if (resumed) {
        std::vector<std::u16string> remaining;
        if (!metadata.binary_file.empty()) {
            if (!loadFileList(metadata, remaining)) {
                WLOG_ERROR(LogModule::ClientFileTransfer)
                    << u"Failed to load file list from: " << metadata.binary_file << wideTaskSuffix();
                setLastError(zq_pb::FT_FILE_NOT_RESUMABLE);
                setState(TaskState::Failed);
                return;
            }
        } else {
            remaining = metadata.file_list;
        }
        zq_pb::FileList list;
        for (const std::u16string &rel : remaining) {
            list.add_files()->set_rel_path(tostring(rel));
        }
        std::string packed = compressFileList(list);
        if (!packed.empty()) {
            send->set_list_data(std::move(packed));
        }
    }
    if (sendRequest) {
        sendRequest(request, false);
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "sourcePath:" << tostring(srcFsPath) << taskSuffix();
}

void FileReceivingTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (isFinalState(getState()) || !manager) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Received unexpected response" << taskSuffix();
        return;
    }
    if (!response.has_send_response()) {
        return;
    }
    const zq_pb::FileTransferSendResponse &answer = response.send_response();
    if (answer.err() != zq_pb::FT_SUCCEEDED) {
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "File transfer request failed for" << taskSuffix() << ", error: " << answer.err();
        const int32_t code = resumed ? zq_pb::FT_FILE_NOT_RESUMABLE : answer.err();
        setLastError(code);
        setState(TaskState::Failed);
        sendComplete(code, true);
        return;
    }
    folderName = towstring(answer.folder_name());
    isDirectory = !folderName.empty();
    const auto features = manager->getFeatureHelper();
    const int32_t refusal = takePeerList(answer, !features || features->peer_file_transfer_ftp() >= 2);
    if (refusal != zq_pb::FT_SUCCEEDED) {
        // A list we cannot take is not an empty list: the peer would go on
        // sending files we could not place.
        failTask(refusal);
        return;
    }
    initTotalSize();
    if (resumed) {
        folderName = metadata.folder_name;
    } else {
        if (handleStrategy() != zq_pb::FT_SUCCEEDED) {
            cancelTask(2);
            return;
        }
        metadata.folder_name = folderName;
        if (files.empty() && !folderName.empty()) {
            fs::path folder;
            if (!checkFolderName(folderName,
                                 "[SEC_AUDIT][client_ft_receiver] suspicious receive folder detected, "
                                 "folder_name=",
                                 folder)) {
                setLastError(zq_pb::FT_PERMISSION_DENIED);
                cancelTask(2);
                return;
            }
            std::error_code ec;
            if (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec) && ec) {
                LOG_ERROR(LogModule::ClientFileTransfer)
                    << "Failed to create the empty dir: " << folder.string() << taskSuffix();
                setLastError(mapErrorCode(ec));
                cancelTask(2);
                return;
            }
        }
        // Converted one at a time as the record is written: the list is not
        // held a second time, in UTF-16, beside the parsed one.
        storeFileList(files.size(), [this](std::size_t i) { return platform::utf8ToUtf16(files[i].rel_path()); });
    }
    WLOG_INFO(LogModule::ClientFileTransfer)
        << u"folder_name:" << folderName << u", file count:" << files.size() << wideTaskSuffix();
}

int32_t FileReceivingTask::takePeerList(const zq_pb::FileTransferSendResponse &answer, bool packed) {
    files.clear();
    const zq_proto::ListCost cost{kPeerListEntryCost, kMaxPeerListCost, kPeerListBytesTimes, kMaxPeerPathBytes};
    // Not the peer's fault, nor the list's: this side will not give it the
    // memory. The task fails with an error that says nothing about the
    // peer's protocol, and the log says what the list would have taken.
    const auto refuse = [this, &cost](const zq_proto::ListShape &shape) {
        // Entries are counted once the bytes are in: bytes past the bound alone have none.
        std::ostringstream what;
        if (shape.entries == 0) {
            what << "its bytes inflate past " << shape.bytes - 1;
        } else {
            what << shape.entries << " entries of " << shape.bytes << " bytes would take about "
                 << zq_proto::listCost(shape, cost) / (1024 * 1024) << " MiB";
        }
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "The file list is refused, it needs more memory than one list may take: " << what.str() << ", more than "
            << kMaxPeerListCost / (1024 * 1024) << " MiB" << taskSuffix();
        return zq_pb::FT_UNEXPECTED_ERROR;
    };
    const auto refusePath = [this](std::size_t bytes) {
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "The file list is refused, it holds a path longer than a file system here takes: " << bytes
            << " bytes, more than " << kMaxPeerPathBytes << taskSuffix();
        return zq_pb::FT_UNEXPECTED_ERROR;
    };
    if (packed) {
        zq_pb::FileList list;
        zq_proto::ListShape shape;
        const zq_proto::ListCodecStatus status =
            zq_proto::decompressList(answer.list_data(), &list, zq_proto::kMaxInflatedListBytes, cost, &shape);
        if (status == zq_proto::ListCodecStatus::TooCostly) {
            return refuse(shape);
        }
        if (status == zq_proto::ListCodecStatus::TextTooLong) {
            return refusePath(shape.longestText);
        }
        if (status != zq_proto::ListCodecStatus::Ok) {
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "Failed to decode the file list: " << zq_proto::listCodecStatusName(status) << taskSuffix();
            return zq_pb::FT_PROTOCOL_ERROR;
        }
        // Moved, not copied: a long list would otherwise be held twice.
        files.reserve(static_cast<std::size_t>(list.files_size()));
        for (zq_pb::FileInfo &info : *list.mutable_files()) {
            files.push_back(std::move(info));
        }
    } else {
        zq_proto::ListShape shape{0, static_cast<std::size_t>(answer.files_size()), 0};
        for (const zq_pb::FileInfo &info : answer.files()) {
            shape.bytes += info.rel_path().size();
            shape.longestText = std::max(shape.longestText, info.rel_path().size());
        }
        if (!zq_proto::withinListCost(shape, cost)) {
            return refuse(shape);
        }
        if (shape.longestText > kMaxPeerPathBytes) {
            return refusePath(shape.longestText);
        }
        files.assign(answer.files().begin(), answer.files().end());
    }
    if (files.size() > kMaxListEntries) {
        // Taken all the same: the count only bounds what a resume reads back.
        LOG_WARN(LogModule::ClientFileTransfer)
            << "The task lists " << files.size() << " files, more than a resume reads back (" << kMaxListEntries
            << "): once paused or stopped it cannot be resumed" << taskSuffix();
    }
    // Sizes are file offsets here: what no file offset reaches, no file system
    // holds, and the task's counters must hold the sum.
    uint64_t total = 0;
    for (const zq_pb::FileInfo &info : files) {
        if (info.size() > kMaxFileBytes || info.size() > kMaxFileBytes - total) {
            WLOG_ERROR(LogModule::ClientFileTransfer)
                << u"Invalid file size: " << info.size() << u", rel_path:" << towstring(info.rel_path())
                << u", listed so far:" << total << wideTaskSuffix();
            files.clear();
            return zq_pb::FT_PROTOCOL_ERROR;
        }
        total += info.size();
    }
    askedFiles.assign(files.size(), false);
    return zq_pb::FT_SUCCEEDED;
}

void FileReceivingTask::failTask(int32_t code) {
    setLastError(code);
    setState(TaskState::Failed);
    finalizeCurrentFile(code);
    sendComplete(code, true);
}

void FileReceivingTask::initTotalSize() {
    if (resumed) {
        setTotalSize(static_cast<uint64_t>(std::max<int64_t>(metadata.total_size, 0)),
                     static_cast<uint64_t>(std::max<int64_t>(metadata.transferred_file_bytes, 0)));
        return;
    }
    uint64_t total = 0; // within kMaxFileBytes: takePeerList checked the sum
    for (const zq_pb::FileInfo &info : files) {
        total += info.size();
    }
    setTotalSize(total, 0);
}

int32_t FileReceivingTask::handleStrategy() {
    if (folderName.empty()) {
        return zq_pb::FT_SUCCEEDED;
    }
    fs::path folder;
    if (!checkFolderName(folderName,
                         "[SEC_AUDIT][client_ft_receiver] suspicious folder strategy path detected, "
                         "folder_name=",
                         folder)) {
        setLastError(zq_pb::FT_PERMISSION_DENIED);
        return zq_pb::FT_PERMISSION_DENIED;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return zq_pb::FT_SUCCEEDED;
    }
    const fs::path root = targetRoot();
    switch (flag) {
    case 0:
        for (uint64_t n = 1;; ++n) {
            // The number must not make the name longer than a folder takes.
            const std::u16string candidate = platform::localPathToUtf16(fittedName(platform::localPathBytes(folderName),
                                                                                   " (" + std::to_string(n) + ")", {},
                                                                                   platform::kMaxLocalNameBytes));
            if (!pathExists(root / localPath(candidate))) {
                folderName = candidate;
                WLOG_INFO(LogModule::ClientFileTransfer) << u"Duplicate folder name: " << folderName;
                return zq_pb::FT_SUCCEEDED;
            }
        }
    case 1: {
        const auto removed = fs::remove_all(folder, ec);
        if (removed == 0 && !ec) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to remove dir: " << folder.string() << taskSuffix();
            setLastError(mapErrorCode(ec));
            return zq_pb::FT_IO_ERROR;
        }
        std::error_code createError;
        if (pathExists(folder) || !fs::create_directories(folder, createError)) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to create dir: " << folder.string() << taskSuffix();
            setLastError(mapErrorCode(ec ? ec : createError));
            return zq_pb::FT_IO_ERROR;
        }
        return zq_pb::FT_SUCCEEDED;
    }
    case 2:
        return zq_pb::FT_CANCELED;
    default:
        return zq_pb::FT_SUCCEEDED;
    }
}

void FileReceivingTask::onFtpRequest(int64_t requestId, const zq_pb::FileTransferFtpRequest &request) {
    if (isFinalState(getState())) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Received unexpected request" << taskSuffix();
        return;
    }
    switch (request.which_case()) {
    case zq_pb::FileTransferFtpRequest::kFileAsk:
        processNextFile(requestId, request.file_ask());
        break;
    case zq_pb::FileTransferFtpRequest::kFileBlock:
        receiveNextBlock(requestId, request.file_block());
        break;
    case zq_pb::FileTransferFtpRequest::kComplete:
        processComplete(requestId, request.complete());
        break;
    case zq_pb::FileTransferFtpRequest::kDirSizeRead:
        setFolderSize(static_cast<int64_t>(std::min<uint64_t>(request.dir_size_read().size(), INT64_MAX)));
        break;
    default:
        break;
    }
}

void FileReceivingTask::processNextFile(int64_t requestId, const zq_pb::FileTransferAsk &ask) {
    if (getState() != TaskState::Started) {
        sendAskConfirm(requestId, true, zq_pb::FT_UNEXPECTED_ERROR, 0);
        return;
    }
    if (fileStream.is_open()) {
        // The peer moved on without completing the open file: it must not get
        // the next file's data, and it is not whole.
        LOG_ERROR(LogModule::ClientFileTransfer) << "file_ask while a file is open" << taskSuffix();
        setLastError(zq_pb::FT_IO_ERROR);
        finalizeCurrentFile(zq_pb::FT_IO_ERROR);
    }
    tempPath.clear();
    finalPath.clear();
    fileBytes = fileLimit = 0;
    errorsAtAsk = errorCount;
    setFileIndex(ask.id().file_index());
    if (fileIndex >= 1 && fileIndex <= static_cast<int32_t>(askedFiles.size())) {
        askedFiles[static_cast<std::size_t>(fileIndex - 1)] = true;
    }
    if (ask.file_size() > kMaxFileBytes) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Invalid file size at the ask: " << ask.file_size() << taskSuffix();
        sendAskConfirm(requestId, true, zq_pb::FT_PROTOCOL_ERROR, 0);
        failTask(zq_pb::FT_PROTOCOL_ERROR);
        return;
    }
    fs::path prepared;
    if (!prepareNextFile(requestId, prepared)) {
        return;
    }
    takeAskedSize(ask.file_size(), wide(prepared));
    PartialFileRecord record;
    record.file_name = wide(prepared);
    record.file_size = static_cast<int64_t>(std::min<uint64_t>(ask.file_size(), INT64_MAX));
    record.modified_time = static_cast<int64_t>(std::min<uint64_t>(ask.last_modified(), INT64_MAX));
    bool hasRecord = false;
    bool resumable = false;
    if (!isFileResumable(requestId, prepared, record, hasRecord, resumable)) {
        return;
    }
    LOG_INFO(LogModule::ClientFileTransfer)
        << "has_record:" << hasRecord << ", resumable:" << resumable << taskSuffix();
    // Only a temporary file that this ask opens may later be renamed or removed.
    const auto refuse = [&](int32_t code) {
        tempPath.clear();
        finalPath.clear();
        setLastError(code);
        sendAskConfirm(requestId, true, code, 0);
    };
    if (hasRecord && !resumable) {
        refuse(zq_pb::FT_FILE_NOT_RESUMABLE);
        return;
    }
    // A temporary name that leads out of the target folder (a planted link) is
    // never opened: writing would land outside.
    if (!isPathUnderBase(targetRoot(), localPath(tempPath))) {
        WLOG_WARN(LogModule::ClientFileTransfer)
            << u"[SEC_AUDIT][client_ft_receiver] suspicious file receive path detected, rel_path=" << tempPath
            << u", targetRoot=" << tgtFsPath << wideTaskSuffix();
        refuse(zq_pb::FT_PERMISSION_DENIED);
        return;
    }
    if (!hasRecord) {
        metadata.partial_files.push_back(record);
    }
    saveTask();
    uint64_t resumePoint = 0;
    if (resumable) {
        std::error_code ec;
        resumePoint = fs::file_size(localPath(tempPath), ec);
        if (ec) {
            WLOG_ERROR(LogModule::ClientFileTransfer) << u"Failed to get file size of temp file: " << tempPath
                                                      << u", err:" << mapErrorCode(ec) << wideTaskSuffix();
            refuse(zq_pb::FT_FILE_NOT_RESUMABLE);
            return;
        }
    }
    const uint64_t declared = ask.file_size();
    if (resumePoint > declared) {
        WLOG_ERROR(LogModule::ClientFileTransfer) << u"The temp file is longer than the file: " << tempPath << u", "
                                                  << resumePoint << u" of " << declared << wideTaskSuffix();
        refuse(zq_pb::FT_FILE_NOT_RESUMABLE);
        return;
    }
    WLOG_INFO(LogModule::ClientFileTransfer) << wideTaskSuffix() << u", preparing to receive file: " << finalPath;
    const fs::path temp = localPath(tempPath);
    fileStream.clear();
    fileStream.open(temp, std::ios::binary | std::ios::app);
    if (fileStream.is_open()) {
        WLOG_INFO(LogModule::ClientFileTransfer)
            << u"Receiving file: " << tempPath << u", resume_point:" << resumePoint << wideTaskSuffix();
        fileBytes = resumePoint;
        fileLimit = declared;
        addTransferredSize(static_cast<int64_t>(resumePoint));
        sendAskConfirm(requestId, false, zq_pb::FT_SUCCEEDED, resumePoint);
        return;
    }
    const int32_t error = getError();
    WLOG_ERROR(LogModule::ClientFileTransfer)
        << u"Failed to create file:" << tempPath << u", err:" << error << wideTaskSuffix();
    refuse(error);
}

bool FileReceivingTask::getCurrentFileInfo(zq_pb::FileInfo &info) const {
    if (fileIndex < 1 || fileIndex > static_cast<int32_t>(files.size())) {
        return false;
    }
    info = files[static_cast<std::size_t>(fileIndex - 1)];
    return true;
}

void FileReceivingTask::takeAskedSize(uint64_t asked, const std::u16string &name) {
    zq_pb::FileInfo &info = files[static_cast<std::size_t>(fileIndex - 1)];
    const uint64_t listed = info.size();
    // What the total counts the file at: its listed size, except in a resumed
    // task for a file it had begun, whose record's total counted it at the
    // size it was asked at then (the resume's listing is not in that total).
    uint64_t counted = listed;
    if (resumed) {
        const auto it = std::find_if(metadata.partial_files.begin(), metadata.partial_files.end(),
                                     [&name](const PartialFileRecord &r) { return r.file_name == name; });
        if (it != metadata.partial_files.end() && it->file_size >= 0) {
            counted = static_cast<uint64_t>(it->file_size);
        }
    }
    if (asked != listed) {
        WLOG_INFO(LogModule::ClientFileTransfer)
            << u"The file changed on the peer since it was listed: " << towstring(info.rel_path()) << u", " << listed
            << u" bytes then, " << asked << u" now" << wideTaskSuffix();
        info.set_size(asked);
    }
    if (asked != counted) {
        followTotal(counted, asked);
    }
}

void FileReceivingTask::followTotal(uint64_t counted, uint64_t now) {
    // Both sizes are file offsets, so neither sum wraps.
    const auto follow = [counted, now](int64_t total) {
        const uint64_t others = static_cast<uint64_t>(std::max<int64_t>(total, 0)) -
                                std::min(static_cast<uint64_t>(std::max<int64_t>(total, 0)), counted);
        return static_cast<int64_t>(std::min(others + now, kMaxFileBytes));
    };
    totalSize = follow(totalSize);
    metadata.total_size = follow(metadata.total_size);
}

bool FileReceivingTask::prepareNextFile(int64_t requestId, fs::path &prepared) {
    zq_pb::FileInfo info;
    if (!getCurrentFileInfo(info)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Invalid file index: " << fileIndex << taskSuffix();
        sendAskConfirm(requestId, true, zq_pb::FT_UNEXPECTED_ERROR, 0);
        return false;
    }
    fs::path base = targetRoot();
    if (!folderName.empty()) {
        fs::path folder;
        if (!checkFolderName(folderName,
                             "[SEC_AUDIT][client_ft_receiver] suspicious folder path detected, folder_name=", folder)) {
            setLastError(zq_pb::FT_PERMISSION_DENIED);
            sendAskConfirm(requestId, true, zq_pb::FT_PERMISSION_DENIED, 0);
            return false;
        }
        base = folder;
    }
    if (!checkRelPath(base, towstring(info.rel_path()), prepared)) {
        setLastError(zq_pb::FT_PERMISSION_DENIED);
        sendAskConfirm(requestId, true, zq_pb::FT_PERMISSION_DENIED, 0);
        return false;
    }
    prepared = prepared.lexically_normal();
    const fs::path parent = prepared.parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
            const int32_t code = mapErrorCode(ec);
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "Failed to get create path: " << parent.string() << ", err:" << code << taskSuffix();
            setLastError(code);
            sendAskConfirm(requestId, true, code, 0);
            return false;
        }
    }
    return true;
}

bool FileReceivingTask::isFileResumable(int64_t requestId, const fs::path &prepared, PartialFileRecord &record,
                                        bool &hasRecord, bool &resumable) {
    hasRecord = resumable = false;
    const std::u16string name = wide(prepared);
    auto it = std::find_if(metadata.partial_files.begin(), metadata.partial_files.end(),
                           [&name](const PartialFileRecord &r) { return r.file_name == name; });
    if (it != metadata.partial_files.end() &&
        (it->file_size != record.file_size || it->modified_time != record.modified_time)) {
        // The bytes kept are of a file the peer no longer has: they go, and the
        // file as it is now is received from its start under a name settled
        // afresh, so that a resume after the file changed still brings it.
        WLOG_ERROR(LogModule::ClientFileTransfer) << u"The file has changed, name:" << name << wideTaskSuffix();
        if (!it->temp_file_path.empty()) {
            const fs::path temp = localPath(it->temp_file_path);
            std::error_code ec;
            if (temp.parent_path() == prepared.parent_path() && !fs::remove(temp, ec) && ec) {
                WLOG_ERROR(LogModule::ClientFileTransfer) << u"failed to remove temp file:" << it->temp_file_path;
            }
        }
        metadata.partial_files.erase(it);
        saveTask();
        it = metadata.partial_files.end();
    }
    if (it == metadata.partial_files.end()) {
        fs::path unique;
        const int32_t result = uniqueFilePath(prepared, unique);
        if (result != zq_pb::FT_SUCCEEDED) {
            sendAskConfirm(requestId, true, result, 0);
            return false;
        }
        finalPath = wide(unique);
        tempPath = finalPath + kTempSuffix;
        record.temp_file_path = tempPath;
        return true;
    }
    hasRecord = true;
    // The record is a file we read back: its temporary file must still be the
    // one beside this file's name.
    const std::u16string expectedSuffix = kTempSuffix;
    const fs::path temp = localPath(it->temp_file_path);
    const bool sane = it->temp_file_path.size() > expectedSuffix.size() &&
                      it->temp_file_path.compare(it->temp_file_path.size() - expectedSuffix.size(),
                                                 expectedSuffix.size(), expectedSuffix) == 0 &&
                      temp.parent_path() == prepared.parent_path();
    std::error_code ec;
    if (sane && fs::exists(temp, ec)) {
        record.temp_file_path = it->temp_file_path;
        tempPath = it->temp_file_path;
        finalPath = tempPath.substr(0, tempPath.size() - expectedSuffix.size());
        resumable = true;
    } else {
        WLOG_ERROR(LogModule::ClientFileTransfer) << u"The temp file is gone, name:" << name << wideTaskSuffix();
    }
    return true;
}

int32_t FileReceivingTask::uniqueFilePath(const fs::path &path, fs::path &out) {
    // A name the folder takes may still be too long once ".downloading" is
    // appended: the saved name gives way (its stem, between characters, keeping
    // the extension) so that the temporary name fits as well.
    constexpr size_t kMaxSavedName = platform::kMaxLocalNameBytes - (std::size(kTempSuffix) - 1);
    const std::string filename = path.filename().native();
    std::string stem = filename;
    std::string extension;
    const std::size_t dot = filename.rfind('.');
    if (filename != "." && filename != ".." && dot != std::string::npos && dot != 0) {
        stem = filename.substr(0, dot);
        extension = filename.substr(dot);
    }
    const auto withTempSuffix = [](fs::path name) { return name += kTempSuffix; };
    out = path;
    if (filename.size() > kMaxSavedName) {
        out = path.parent_path() / fittedName(stem, {}, extension, kMaxSavedName);
        LOG_INFO(LogModule::ClientFileTransfer) << "Shortened file path: " << out.string() << taskSuffix();
    }
    const fs::path temp = withTempSuffix(out);
    if (!pathExists(out) && !pathExists(temp)) {
        return zq_pb::FT_SUCCEEDED;
    }
    switch (flag) {
    case 1: {
        // The existing file stays until the finished download replaces it in
        // the final rename: a cancel or failure must not lose both copies. Only
        // a stale temporary file goes now.
        std::error_code ec;
        if (pathExists(temp) && !fs::remove(temp, ec) && ec) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to remove file: " << temp.string() << taskSuffix();
            setLastError(mapErrorCode(ec));
            return zq_pb::FT_IO_ERROR;
        }
        return zq_pb::FT_SUCCEEDED;
    }
    case 2:
        return zq_pb::FT_CANCELED;
    case 0:
        for (uint64_t n = 1;; ++n) {
            const fs::path candidate =
                path.parent_path() / fittedName(stem, " (" + std::to_string(n) + ")", extension, kMaxSavedName);
            if (!pathExists(candidate) && !pathExists(withTempSuffix(candidate))) {
                out = candidate;
                LOG_INFO(LogModule::ClientFileTransfer) << "New file path: " << out.string() << taskSuffix();
                return zq_pb::FT_SUCCEEDED;
            }
        }
    default:
        return zq_pb::FT_SUCCEEDED;
    }
}

void FileReceivingTask::receiveNextBlock(int64_t requestId, const zq_pb::FileTransferBlock &block) {
    const int32_t length = static_cast<int32_t>(block.data().size());
    int32_t code = zq_pb::FT_SUCCEEDED;
    if (fileStream.is_open() && block.data().size() > fileLimit - fileBytes) {
        // The peer would write past what it declared, and what the user was
        // shown: nothing of the block is written or counted, and the task ends.
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "Block " << block.block_id() << " of " << length << " bytes runs past the declared size " << fileLimit
            << " at " << fileBytes << taskSuffix();
        setLastError(zq_pb::FT_PROTOCOL_ERROR);
        sendBlockConfirm(requestId, block.block_id(), length, zq_pb::FT_PROTOCOL_ERROR);
        setState(TaskState::Failed);
        sendComplete(zq_pb::FT_PROTOCOL_ERROR, true);
        return;
    }
    if (fileStream.is_open()) {
        fileBytes += block.data().size();
        fileStream.write(block.data().data(), static_cast<std::streamsize>(block.data().size()));
        fileStream.flush();
        addTransferredSize(length);
        if (!fileStream) {
            const int32_t error = getError();
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "Failed to write block " << block.block_id() << ", err:" << error << taskSuffix();
            setLastError(error);
            code = zq_pb::FT_IO_ERROR;
        }
    } else {
        if (isFinalState(getState())) {
            return;
        }
        LOG_ERROR(LogModule::ClientFileTransfer) << "No file stream open to write block for task " << taskSuffix();
        code = zq_pb::FT_UNEXPECTED_ERROR;
    }
    sendBlockConfirm(requestId, block.block_id(), length, code);
}

void FileReceivingTask::sendResponseMessage(int64_t requestId, zq_pb::RpcResponse &response) {
    response.mutable_response_header()->set_request_id(requestId);
    if (sendResponse) {
        sendResponse(response);
    }
}

void FileReceivingTask::sendBlockConfirm(int64_t requestId, int32_t blockId, int32_t length, int32_t code) {
    if (code != zq_pb::FT_SUCCEEDED) {
        finalizeCurrentFile(code);
    }
    zq_pb::RpcResponse response;
    zq_pb::FileTransferBlockConfirm *confirm = response.mutable_file_transfer_ftp_response()->mutable_block_confirm();
    fillTaskId(confirm->mutable_id(), false);
    confirm->set_block_id(blockId);
    confirm->set_err(static_cast<zq_pb::FileTransferError>(code));
    confirm->set_block_len(length);
    sendResponseMessage(requestId, response);
}

void FileReceivingTask::sendAskConfirm(int64_t requestId, bool skip, int32_t error, uint64_t resumePoint) {
    zq_pb::RpcResponse response;
    zq_pb::FileTransferConfirm *confirm = response.mutable_file_transfer_ftp_response()->mutable_file_confirm();
    fillTaskId(confirm->mutable_id(), false);
    confirm->set_skip(skip);
    confirm->set_err(static_cast<zq_pb::FileTransferError>(error));
    confirm->set_resume_point(resumePoint);
    sendResponseMessage(requestId, response);
    LOG_INFO(LogModule::ClientFileTransfer)
        << "resume_point:" << resumePoint << ", err:" << error << ", skip:" << skip << taskSuffix();
}

void FileReceivingTask::sendResult(int64_t requestId, int32_t error) {
    zq_pb::RpcResponse response;
    zq_pb::FileTransferResult *result = response.mutable_file_transfer_ftp_response()->mutable_result();
    fillTaskId(result->mutable_id(), false);
    result->set_file_error(static_cast<zq_pb::FileTransferError>(error));
    sendResponseMessage(requestId, response);
    LOG_INFO(LogModule::ClientFileTransfer) << "error:" << error << taskSuffix();
}

void FileReceivingTask::processComplete(int64_t requestId, const zq_pb::FileTransferComplete &complete) {
    const bool wholeTask = complete.id().file_index() == -1;
    int32_t error = complete.error();
    if (!wholeTask && error == zq_pb::FT_SUCCEEDED && fileStream.is_open() && fileBytes < fileLimit) {
        // The file shrank on the peer while it was read: it is not named whole
        // with fewer bytes than declared, and it fails alone while the others
        // go on, as a file the peer could not read does.
        WLOG_ERROR(LogModule::ClientFileTransfer)
            << u"The file ended short of the size declared when it was asked: " << tempPath << u", " << fileBytes
            << u" of " << fileLimit << u" bytes; it changed on the peer while it was read" << wideTaskSuffix();
        error = zq_pb::FT_IO_ERROR;
    }
    // The answer repeats the peer's own word, as before: the short file fails on this side only.
    sendResult(requestId, complete.error());
    LOG_INFO(LogModule::ClientFileTransfer) << taskSuffix() << ", error: " << error;
    finalizeCurrentFile(error);
    if (isFinalState(getState())) {
        return;
    }
    // This side refused the file last asked for (an unsafe name, a folder it
    // could not make) or could not give it its name: whatever the peer says
    // next, for that file or for the whole task, it did not arrive.
    const bool refusedHere = errorCount != errorsAtAsk;
    if (!wholeTask && error != zq_pb::FT_SUCCEEDED) {
        setLastError(error);
    }
    if (fileIndex == static_cast<int32_t>(files.size()) || wholeTask) {
        LOG_INFO(LogModule::ClientFileTransfer) << "All files are completed for" << taskSuffix();
        if (wholeTask && error != zq_pb::FT_SUCCEEDED) {
            setLastError(error);
        }
        // The peer's last word decides: a file that failed on the way is counted
        // as done and keeps its error as the task's last error, and a last file
        // (or whole task) that completes completes the download, unless this
        // side refused that last file itself.
        bool succeeded = error == zq_pb::FT_SUCCEEDED && !refusedHere;
        // The peer may end the task when it likes, but not claim what it did
        // not send: a file it never announced, or one it left short, fails it.
        const bool neverAsked = std::find(askedFiles.begin(), askedFiles.end(), false) != askedFiles.end();
        if (succeeded && (neverAsked || shortFiles > 0)) {
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "The peer ended the task without every file, short files:" << shortFiles
                << ", files never sent:" << (neverAsked ? "yes" : "no") << taskSuffix();
            setLastError(zq_pb::FT_PROTOCOL_ERROR);
            succeeded = false;
        }
        setState(succeeded ? TaskState::Completed : TaskState::Failed);
        if (succeeded && metadata.partial_files.empty()) {
            removeMetadataFile(metadataPath); // nothing left to resume (an empty folder has no last file)
        }
    }
}

void FileReceivingTask::closeCurrentFile() {
    LOG_INFO(LogModule::ClientFileTransfer) << "close file" << taskSuffix();
    if (fileStream.is_open()) {
        fileStream.close();
    }
}

void FileReceivingTask::finalizeCurrentFile(int32_t code) {
    closeCurrentFile();
    const fs::path temp = localPath(tempPath);
    if (tempPath.empty() || !pathExists(temp)) {
        return;
    }
    bool keepRecord = false;
    if (code == zq_pb::FT_SUCCEEDED && fileBytes < fileLimit) {
        // The peer ended the whole task inside this file: it keeps its
        // temporary name and its record, so a resume can ask for the rest.
        WLOG_ERROR(LogModule::ClientFileTransfer) << u"The file is short of its declared size: " << tempPath << u", "
                                                  << fileBytes << u" of " << fileLimit << wideTaskSuffix();
        setLastError(zq_pb::FT_PROTOCOL_ERROR);
        ++shortFiles;
        keepRecord = true;
    } else if (code == zq_pb::FT_SUCCEEDED) {
        WLOG_INFO(LogModule::ClientFileTransfer)
            << u"rename file: " << tempPath << u" to " << finalPath << wideTaskSuffix();
        std::error_code ec;
        fs::rename(temp, localPath(finalPath), ec);
        if (ec) {
            // The received bytes stay under the temporary name with their record,
            // so a later resume can still finish the file.
            WLOG_ERROR(LogModule::ClientFileTransfer)
                << u"Failed to rename file: " << tempPath << u", err:" << mapErrorCode(ec) << wideTaskSuffix();
            setLastError(zq_pb::FT_IO_ERROR);
            keepRecord = true;
        }
    } else if (code != zq_pb::FT_PAUSED) {
        WLOG_INFO(LogModule::ClientFileTransfer) << u"remove file: " << tempPath << wideTaskSuffix();
        std::error_code ec;
        if (!fs::remove(temp, ec)) {
            WLOG_ERROR(LogModule::ClientFileTransfer) << u"failed to remove file: " << tempPath << wideTaskSuffix();
        }
    }
    if (code != zq_pb::FT_PAUSED && !keepRecord) {
        zq_pb::FileInfo info;
        if (getCurrentFileInfo(info)) {
            onFileCompleted(info.size());
        }
        const std::u16string done = tempPath;
        metadata.partial_files.erase(
            std::remove_if(metadata.partial_files.begin(), metadata.partial_files.end(),
                           [&done](const PartialFileRecord &r) { return r.temp_file_path == done; }),
            metadata.partial_files.end());
        saveTask();
        tempPath.clear();
    }
    if (metadata.partial_files.empty() && fileIndex >= static_cast<int32_t>(files.size())) {
        if (removeMetadataFile(metadataPath)) {
            LOG_INFO(LogModule::ClientFileTransfer) << "Successfully removed metadata file" << taskSuffix();
        } else {
            LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to remove metadata file, error: " << getError();
        }
    }
}

void FileReceivingTask::cancelTask(int32_t reason) {
    setCanceledState(reason);
    finalizeCurrentFile(zq_pb::FT_CANCELED);
    sendComplete(zq_pb::FT_CANCELED, true);
}

void FileReceivingTask::pauseTask(bool stopping) {
    if (!setPausedState(stopping)) {
        return;
    }
    closeCurrentFile();
    sendComplete(zq_pb::FT_PAUSED, true);
}

void FileReceivingTask::sendComplete(int32_t error, bool wholeTask) {
    sendCompleteRequest(error, wholeTask);
    LOG_INFO(LogModule::ClientFileTransfer)
        << "whole_task:" << (wholeTask ? 1 : 0) << ", error:" << error << taskSuffix();
    if (wholeTask && error != zq_pb::FT_SUCCEEDED && error != zq_pb::FT_PAUSED) {
        clearClientMetadata(metadataPath);
    }
}

} // namespace file_transfer
