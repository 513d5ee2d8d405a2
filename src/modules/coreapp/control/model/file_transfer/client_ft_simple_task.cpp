/*
 * Runs the small remote file operations, such as listing, creating, removing and renaming, each as
 * one request and one answer. A task's startTask fills its request through sendOneShot, which
 * sends it and moves the state to Started. Its onFtpResponse lets acceptResponse check the answer,
 * builds a result record and passes it to finish, which raises the matching manager event and
 * moves the state to Completed. That state is what ties the steps together: an answer counts only
 * between Started and Completed.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_simple_task.h"

#include "base/log/log.h"
#include "biz_common/utils/ftp_helper.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"

namespace file_transfer {

ClientSimpleTask::ClientSimpleTask(const TaskContext &context) : BaseTask(context) {}

void ClientSimpleTask::setState(int32_t newState) {
    state.store(newState);
}

// Cancel and pause change nothing here: the state stays as it is, so the answer to a request
// already sent is still accepted and reported.
void ClientSimpleTask::cancelTask(int32_t) {}

void ClientSimpleTask::pauseTask(bool) {}

// Builds the common part of the request, lets fill add the part that differs, sends it and marks
// the task as Started. Since fill runs before this method returns, the callers' lambdas can
// capture this and need no copies of their members.
void ClientSimpleTask::sendOneShot(const std::u16string &startLog,
                                   const std::function<void(zq_pb::FileTransferFtpRequest &)> &fill) {
    if (!sendRequest) {
        return; // nothing can go out: the task stays in state 0
    }
    WLOG_INFO(LogModule::ClientFileTransfer) << startLog;
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(taskId);
    fill(*request.mutable_file_transfer_ftp_request());
    sendRequest(request, false);
    setState(TaskState::Started);
}

template <class Record>
void ClientSimpleTask::finish(Poco::BasicEvent<Record> FileTransferTaskManager::*event, Record &record) {
    record.taskKey = taskKey;
    if (manager) {
        (manager->*event).notify(nullptr, record);
    }
    setState(TaskState::Completed);
}

// Decides whether an answer may be turned into a result. An answer without the expected field is
// logged and refused but leaves the state at Started, so a proper answer that follows is still
// taken.
bool ClientSimpleTask::acceptResponse(bool hasExpectedField, const char *missingLog) const {
    // One request, one answer: a late or repeated answer raises nothing more.
    if (getState() != TaskState::Started) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Received unexpected response, task_id:" << taskId;
        return false;
    }
    if (!hasExpectedField) {
        LOG_ERROR(LogModule::ClientFileTransfer) << missingLog;
        return false;
    }
    return true;
}

// Shared ending for operations whose result is just a path and an error code. The path is the one
// the caller asked for, not one read from the answer.
void ClientSimpleTask::finishOperation(Poco::BasicEvent<FileOperationResult> FileTransferTaskManager::*event,
                                       const char16_t *logName, const std::u16string &path, int32_t error) {
    WLOG_INFO(LogModule::ClientFileTransfer) << logName << path << u", err:" << error << u", task_id:" << taskId;
    FileOperationResult record;
    record.path = path;
    record.error = error;
    finish(event, record);
}

namespace {

// These requests do not concern an entry of a transfer's file list, so the index is set to -1,
// which is no valid position.
void setTaskId(zq_pb::TaskId *id, int32_t taskId) {
    id->set_task_id(taskId);
    id->set_file_index(-1);
}

// Translates the peer's entry type into the local one. A newer peer may send a value this side
// does not know, which ends in the default branch.
int32_t entryType(zq_pb::FileType type) {
    switch (type) {
    case zq_pb::FT_Dir:
        return EntryType::Dir;
    case zq_pb::FT_DirLink:
        return EntryType::DirLink;
    case zq_pb::FT_DirDrive:
        return EntryType::DirDrive;
    case zq_pb::FT_File:
        return EntryType::File;
    case zq_pb::FT_FileLink:
        return EntryType::FileLink;
    default:
        // Whatever the peer meant, a browser must not open it as a folder.
        LOG_ERROR(LogModule::ClientFileTransfer) << "Unknown file type: " << static_cast<int>(type);
        return EntryType::File;
    }
}

// Appends the entries in the order the peer sent them, with the texts converted to UTF-16. Both
// the plain and the compressed listing come through here, so they give the same records.
void addEntries(const google::protobuf::RepeatedPtrField<zq_pb::FileEntry> &entries, std::vector<DirEntry> &out) {
    out.reserve(static_cast<std::size_t>(entries.size()));
    for (const zq_pb::FileEntry &e : entries) {
        DirEntry entry;
        entry.type = entryType(e.entry_type());
        entry.name = towstring(e.name());
        entry.size = e.size();
        entry.modifiedTime = e.modified_time();
        entry.fullPath = towstring(e.full_path());
        entry.iconType = towstring(e.icon_type());
        out.push_back(std::move(entry));
    }
}

} // namespace

// The log line is built as UTF-16 text, to which a number cannot be appended directly, so it is
// converted first.
std::u16string ClientSimpleTask::idText() const {
    return towstring(std::to_string(taskId));
}

// --- create directory ------------------------------------------------------

CreateDirectoryTask::CreateDirectoryTask(const TaskContext &context, const std::u16string &path)
    : ClientSimpleTask(context), path(path) {}

void CreateDirectoryTask::startTask() {
    sendOneShot(u"path: " + path + u", task_id: " + idText(),
                [this](zq_pb::FileTransferFtpRequest &r) { r.mutable_dir_create()->set_path(tostring(path)); });
}

// Unlike the remove and rename tasks, the record takes its path from the peer's answer, so
// listeners get the folder as the peer names it. A failed creation is reported through the same
// event, with the error code in the record.
void CreateDirectoryTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (!acceptResponse(response.has_operation_result(), "No operation result")) {
        return;
    }
    const zq_pb::FileOperationResult &result = response.operation_result();
    LOG_INFO(LogModule::ClientFileTransfer)
        << "path:" << result.path() << ", err:" << result.file_error() << ", task_id:" << taskId;
    FileOperationResult record;
    record.path = towstring(result.path());
    record.error = result.file_error();
    finish(&FileTransferTaskManager::createDirResultEvent, record);
}

// --- file exists -----------------------------------------------------------

FileExistsTask::FileExistsTask(const TaskContext &context, const std::u16string &path,
                               std::vector<std::u16string> names)
    : ClientSimpleTask(context), path(path), names(std::move(names)) {}

// Asks about several names in one folder with a single request, so one answer settles them all.
void FileExistsTask::startTask() {
    sendOneShot(u"path: " + path + u", task:" + idText(), [this](zq_pb::FileTransferFtpRequest &r) {
        zq_pb::FileExist *exist = r.mutable_file_exist();
        exist->set_path(tostring(path));
        for (const std::u16string &name : names) {
            exist->add_names(tostring(name));
        }
    });
}

void FileExistsTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (!acceptResponse(response.has_file_exist_response(), "No file_exist response")) {
        return;
    }
    WLOG_INFO(LogModule::ClientFileTransfer) << u"path:" << path << u", task_id:" << taskId;
    FileExistsResult record;
    record.path = path;
    // Each result carries its own name, so listeners should match by name and not rely on the
    // order or number of the names asked for. An empty answer still raises the event, with no
    // results.
    for (const zq_pb::FileExistResult &r : response.file_exist_response().results()) {
        record.results.push_back({towstring(r.name()), r.has_same(), r.has_transfering()});
    }
    finish(&FileTransferTaskManager::fileExistsResultEvent, record);
}

// --- read directory --------------------------------------------------------

ReadDirectoryTask::ReadDirectoryTask(const TaskContext &context, const std::u16string &path)
    : ClientSimpleTask(context), path(path) {}

void ReadDirectoryTask::startTask() {
    sendOneShot(u"path: " + path + u", task_id: " + idText(), [this](zq_pb::FileTransferFtpRequest &r) {
        zq_pb::ReadDir *read = r.mutable_read_dir();
        setTaskId(read->mutable_id(), taskId);
        read->set_path(tostring(path));
    });
}

// Reports the listing, or the reason why there is none, through dirInfoEvent. The event is raised
// even when the listing cannot be decoded, so whoever waits for the folder is not left waiting.
void ReadDirectoryTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (!acceptResponse(response.has_file_directory(), "No file directory")) {
        return;
    }
    const zq_pb::FileDirectory &directory = response.file_directory();
    DirInfo record;
    record.path = towstring(directory.path());
    record.error = directory.file_error();
    const std::shared_ptr<common::FeatureHelper> features = manager ? manager->getFeatureHelper() : nullptr;
    // The peer's feature level, not the content of the answer, decides which field is read.
    // Without a feature helper the plain entries are used.
    if (features && features->peer_file_transfer_ftp() >= zq_pb::FF_FILE_TRANSFER_FTP_LIST_COMPRESS) {
        bool ok = true;
        zq_proto::ListCodecStatus status = zq_proto::ListCodecStatus::Ok;
        const zq_pb::DirectoryData data = decompressDirectoryData(directory.dir_data(), &ok, &status);
        // Entries are taken over only after the whole listing was decoded. On failure the list
        // stays empty and the error set below replaces the peer's own, which tells the result
        // apart from an empty folder.
        if (ok) {
            addEntries(data.entries(), record.entries);
        } else {
            // A listing that cannot be read is not an empty folder. One this
            // side will not give the memory is no fault of the peer's.
            record.error =
                status == zq_proto::ListCodecStatus::TooCostly ? zq_pb::FT_UNEXPECTED_ERROR : zq_pb::FT_PROTOCOL_ERROR;
        }
    } else {
        addEntries(directory.entries(), record.entries);
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "path:" << directory.path() << ", item count:" << record.entries.size()
                                            << ", err:" << record.error << ", task_id:" << taskId;
    finish(&FileTransferTaskManager::dirInfoEvent, record);
}

// --- remove directory ------------------------------------------------------

RemoveDirectoryTask::RemoveDirectoryTask(const TaskContext &context, const std::u16string &path)
    : ClientSimpleTask(context), path(path) {}

void RemoveDirectoryTask::startTask() {
    sendOneShot(u"path: " + path + u", task:" + idText(), [this](zq_pb::FileTransferFtpRequest &r) {
        zq_pb::FileRemoveDir *remove = r.mutable_remove_dir();
        setTaskId(remove->mutable_id(), taskId);
        remove->set_path(tostring(path));
        // The flag is always set, so the request covers the folder together with everything in it.
        // A caller that wants a confirmation must ask for it before starting the task.
        remove->set_recursive(true);
    });
}

// The outcome comes in the result field here, while creating a folder, removing a file and
// renaming read operation_result. Checking the other field would refuse every good answer.
void RemoveDirectoryTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (acceptResponse(response.has_result(), "No result")) {
        finishOperation(&FileTransferTaskManager::removeDirResultEvent, u"path:", path, response.result().file_error());
    }
}

// --- remove file -----------------------------------------------------------

RemoveFileTask::RemoveFileTask(const TaskContext &context, const std::u16string &path)
    : ClientSimpleTask(context), path(path) {}

// Only the path is sent, with no task id inside the message; the request id that sendOneShot puts
// in the header identifies the task.
void RemoveFileTask::startTask() {
    sendOneShot(u"path: " + path + u", task_id: " + idText(),
                [this](zq_pb::FileTransferFtpRequest &r) { r.mutable_remove_file()->set_path(tostring(path)); });
}

void RemoveFileTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (acceptResponse(response.has_operation_result(), "No operation result")) {
        finishOperation(&FileTransferTaskManager::removeFileResultEvent, u"path:", path,
                        response.operation_result().file_error());
    }
}

// --- rename ----------------------------------------------------------------

RenameFileTask::RenameFileTask(const TaskContext &context, const std::u16string &path, const std::u16string &newName)
    : ClientSimpleTask(context), path(path), newName(newName) {}

// The old path and the new name travel as separate fields. The members stay unchanged after
// sending, because onFtpResponse needs the old path for its report.
void RenameFileTask::startTask() {
    sendOneShot(u"name: " + path + u", new_name:" + newName + u", task:" + idText(),
                [this](zq_pb::FileTransferFtpRequest &r) {
                    zq_pb::FileRename *rename = r.mutable_rename();
                    rename->set_path(tostring(path));
                    rename->set_new_name(tostring(newName));
                });
}

void RenameFileTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    // The result names the old path: that is the item the caller knows.
    if (acceptResponse(response.has_operation_result(), "No operation result")) {
        finishOperation(&FileTransferTaskManager::renameResultEvent, u"name_:", path,
                        response.operation_result().file_error());
    }
}

} // namespace file_transfer
