/*
 * Keeps the state, byte counters and resume record that uploads and downloads share, and reports
 * changes through the manager's events. Each state change goes through setState, which rejects
 * steps backwards and copies the counters into a TaskStateChange. The counters are fed by
 * setTotalSize and addTransferredSize, and onTimer turns their growth since the last report into
 * speed and remaining time. The resume record is a separate set of values that saveTask writes
 * out. An error code has to be recorded before the move to Failed, because the event takes it from
 * lastError.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "platform/local_names.h"

namespace file_transfer {

// The senders are copied, so the context may go away afterwards. The manager is a plain pointer
// that the task does not own, and code here checks it for null before use.
BaseTask::BaseTask(const TaskContext &context)
    : manager(context.manager), type(context.type), taskId(context.taskId), taskKey(context.taskKey),
      sendRequest(context.sendRequest), sendResponse(context.sendResponse) {}

BaseTask::~BaseTask() = default;

// By default a message from the peer is dropped; a task overrides the handlers for the messages it
// expects.
void BaseTask::onFtpRequest(int64_t, const zq_pb::FileTransferFtpRequest &) {}

void BaseTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &) {}

namespace {

// The side of a transfer that lives on the peer keeps Windows rules; the local
// side is a POSIX path, normalised through makePath.
std::u16string peerSide(const std::u16string &path) {
    return rootedPeerPath(path);
}

// Byte counters from the peer's numbers stop at the largest value instead of
// wrapping; a negative addend only comes from our own corrections.
int64_t saturatingAdd(int64_t sum, int64_t bytes) {
    int64_t result = 0;
    // A sum can only overflow when both numbers have the same sign, so the sign of the addend
    // tells which limit was passed: the maximum minus 5, plus 10, gives the maximum.
    if (__builtin_add_overflow(sum, bytes, &result)) {
        return bytes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return result;
}

std::u16string localSide(const std::u16string &path) {
    if (path.empty()) {
        return path;
    }
    const std::filesystem::path local = makePath(path);
    // Normalising works on the text alone and never touches the disk: "/a/./b/../c" becomes
    // "/a/c", and symbolic links are not resolved. If makePath yields an empty path, the original
    // text is kept.
    return local.empty() ? path : platform::localPathToUtf16(local.lexically_normal().native());
}

} // namespace

FileTransferTask::FileTransferTask(const TaskContext &context, const TransferTaskInfo &info)
    : BaseTask(context), srcPath(info.srcPath), tgtPath(info.tgtPath), itemName(info.itemName), flag(info.flag),
      resumeKey(info.resumeKey), resumed(info.resumeKey != 0) {
    // An upload reads here and writes on the peer; a download the other way round.
    const bool download = type == TaskType::Receive;
    // srcPath and tgtPath keep the caller's text, which isSameTask compares; only the FsPath pair
    // is normalised. Any type other than Receive is treated as an upload.
    srcFsPath = download ? peerSide(srcPath) : localSide(srcPath);
    tgtFsPath = download ? localSide(tgtPath) : peerSide(tgtPath);
    // Must be set before the setState below, which computes the elapsed time from startTime.
    lastTickTime = startTime = now();
    WLOG_INFO(LogModule::ClientFileTransfer)
        << u"flag:" << flag << u", task_key:" << towstring(keySuffix()) << u", type:" << type << u", resume_key:"
        << resumeKey << u", srcPath:" << srcPath << u", tgtPath:" << tgtPath << u", item_name:" << itemName
        << wideTaskSuffix();
    // Raises the first event (0 to 1) on the creating thread, before the constructor of a derived
    // class has run its body.
    FileTransferTask::setState(TaskState::Waiting);
}

FileTransferTask::~FileTransferTask() = default;

std::string FileTransferTask::taskSuffix() const {
    return " task:" + std::to_string(taskId) + ":" + std::to_string(fileIndex);
}

std::u16string FileTransferTask::wideTaskSuffix() const {
    return towstring(taskSuffix());
}

std::string FileTransferTask::keySuffix() const {
    return " task key:" + std::to_string(taskKey);
}

int64_t FileTransferTask::now() const {
    return manager ? manager->nowMicros() : FileTransferTaskManager::monotonicMicros();
}

std::string FileTransferTask::fileType() const {
    if (isDirectory) {
        return "folder";
    }
    // The extension by Windows path rules: the last component, without an
    // alternate stream suffix, after its last dot that is not its first character.
    std::u16string name = itemName;
    // The order of the cuts matters: cutting at the first colon before the directories are gone
    // would reduce "C:\dir\a.txt" to "C". As written, "C:\dir\a.tar.gz:s" becomes "a.tar.gz:s",
    // then "a.tar.gz", and yields "gz".
    const std::size_t separator = name.find_last_of(u"\\/");
    if (separator != std::u16string::npos) {
        name = name.substr(separator + 1);
    } else if (name.size() >= 2 && name[1] == u':') {
        name = name.substr(2); // a drive-relative name
    }
    name = name.substr(0, name.find(u':'));
    if (name == u"." || name == u"..") {
        return {};
    }
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0) {
        return {};
    }
    return tostring(name.substr(dot + 1));
}

void FileTransferTask::setState(int32_t newState) {
    const int32_t old = state.load();
    // A final state is never left, and a task does not go back from Started or Starting to an
    // earlier step. Skipping ahead is allowed, for example from Waiting straight to Started.
    if (isFinalState(old) ||
        (old == TaskState::Started && (newState == TaskState::Waiting || newState == TaskState::Starting)) ||
        (old == TaskState::Starting && newState == TaskState::Waiting)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "invalid state change" << taskSuffix();
        return;
    }
    // Repeating the current state is harmless and raises no second event, so setTotalSize may ask
    // for Started again.
    if (newState == old) {
        return;
    }
    LOG_INFO(LogModule::ClientFileTransfer)
        << "cur_state:" << old << ", new_state:" << newState << ", last_err:" << lastError << taskSuffix();
    switch (newState) {
    case TaskState::Started:
        LOG_INFO(LogModule::ClientFileTransfer) << "ft_task_started: " << taskSuffix();
        break;
    case TaskState::Canceled:
        LOG_INFO(LogModule::ClientFileTransfer) << "ft_task_canceled: " << taskSuffix();
        break;
    case TaskState::Failed:
        LOG_ERROR(LogModule::ClientFileTransfer) << "ft_task_failed: " << taskSuffix() << ", error_code: " << lastError;
        break;
    case TaskState::Completed:
        LOG_INFO(LogModule::ClientFileTransfer) << "ft_task_completed: " << taskSuffix();
        break;
    default:
        break;
    }
    // Stored before the event is raised, so a subscriber that asks the task for its state already
    // sees the new one.
    state.store(newState);
    // A task that never started raises nothing when its session stops.
    if ((old == TaskState::Waiting || old == TaskState::Starting) && newState == TaskState::Stopped) {
        return;
    }
    TaskStateChange change;
    change.taskKey = taskKey;
    change.oldState = old;
    change.newState = newState;
    change.errorCode = newState == TaskState::Failed ? lastError : newState == TaskState::Canceled ? 7 : 0;
    change.totalSize = totalSize;
    // Counts only the bytes of this run: a resumed task with a base of 600 that stands at 1000
    // reports 400.
    change.transferredSize = transferredSize - resumeBaseSize;
    const int64_t elapsedMs = (now() - startTime) / 1000;
    // Rounded up to whole seconds: 1200 ms is reported as 2, and 0 ms stays 0.
    change.elapsedSeconds = static_cast<int32_t>(std::ceil(static_cast<double>(elapsedMs) / 1000.0));
    change.resumed = resumed;
    change.fileType = fileType();
    if (manager) {
        manager->taskStateChangedEvent.notify(nullptr, change);
    }
}

void FileTransferTask::setLastError(int32_t code) {
    lastError = code;
    // Code 1 means no error: it replaces lastError but leaves hasError and errorCount as they
    // were, so an earlier error stays on record.
    if (code != 1) {
        hasError = true;
        ++errorCount;
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "err:" << code << taskSuffix();
}

void FileTransferTask::setTotalSize(uint64_t total, uint64_t alreadyTransferred) {
    LOG_INFO(LogModule::ClientFileTransfer)
        << "total_size:" << total << ", downloaded:" << alreadyTransferred << keySuffix();
    // The state moves first, so the Started event still carries the counters from before this
    // call.
    setState(TaskState::Started);
    // Clamped before the cast, since a value above INT64_MAX would otherwise turn negative.
    totalSize = static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX));
    transferredSize = lastReportedSize = static_cast<int64_t>(std::min<uint64_t>(alreadyTransferred, INT64_MAX));
    // A resumed task keeps the totals of its loaded record and starts its progress only with the
    // first addTransferredSize.
    if (!resumed) {
        progressStarted = true;
        updateProgress(0);
        metadata.total_size = totalSize;
        metadata.transferred_file_bytes = transferredSize;
    }
}

void FileTransferTask::addTransferredSize(int64_t bytes) {
    transferredSize = saturatingAdd(transferredSize, bytes);
    // The first addition to a resumed task becomes its base, so those bytes do not show up as
    // speed. After a first 600 and a further 100, a tick of one second reports 100 bytes per
    // second, not 700.
    if (resumed && !progressStarted) {
        lastReportedSize = resumeBaseSize = transferredSize;
        progressStarted = true;
    }
}

void FileTransferTask::onFileCompleted(uint64_t fileSize) {
    // Only the record moves on to the next index; fileIndex, used in messages and logs, stays
    // until setFileIndex sets both.
    metadata.file_index += 1;
    // A peer may announce the same file again and again: the sum must hold.
    metadata.transferred_file_bytes =
        saturatingAdd(metadata.transferred_file_bytes, static_cast<int64_t>(std::min<uint64_t>(fileSize, INT64_MAX)));
}

void FileTransferTask::setFileIndex(int32_t index) {
    fileIndex = index;
    metadata.file_index = index;
}

void FileTransferTask::setFolderSize(int64_t size) {
    folderSize = size;
}

int32_t FileTransferTask::getFileOpStrategy() const {
    // Any flag other than 1 or 2, including the default 0, selects FOS_DUPLICATE.
    switch (flag) {
    case 1:
        return zq_pb::FOS_OVERRIDE;
    case 2:
        return zq_pb::FOS_SKIP;
    default:
        return zq_pb::FOS_DUPLICATE;
    }
}

bool FileTransferTask::isSameTask(const std::u16string &source, const std::u16string &target,
                                  const std::u16string &item) const {
    return srcPath == source && tgtPath == target && itemName == item;
}

bool FileTransferTask::getMetaDataPath(bool useResumeKey, std::filesystem::path &path) {
    // The resume key leads to the record of the earlier run, the task key to this task's own. Zero
    // means there is no key, as for a task that is not resumed.
    const uint64_t key = useResumeKey ? resumeKey : taskKey;
    if (key == 0) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "invalid resumed key" << taskSuffix();
        return false;
    }
    return getClientMetaDataPath(towstring(std::to_string(key)), path);
}

bool FileTransferTask::getListFilePath(std::filesystem::path &path) {
    if (metadata.task_unique_id.empty()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "task_unique_id is empty" << taskSuffix();
        return false;
    }
    // The id names a file in the shared folder; only our own GUID text may.
    if (!isSafeFileName(metadata.task_unique_id)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "invalid task_unique_id" << taskSuffix();
        return false;
    }
    std::filesystem::path base;
    if (!getDataBasePath(base)) {
        return false;
    }
    path = base / (tostring(metadata.task_unique_id) + ".list");
    return true;
}

void FileTransferTask::saveTask() {
    WLOG_INFO(LogModule::ClientFileTransfer)
        << u"total_size:" << metadata.total_size << u", transferred_file_bytes:" << metadata.transferred_file_bytes
        << u", file_index:" << metadata.file_index << u", folder_name:" << metadata.folder_name << u", task_unique_id:"
        << metadata.task_unique_id << u", binary_file:" << metadata.binary_file << wideTaskSuffix();
    // This class never assigns metadataPath itself; a derived class has to do so before the first
    // save.
    saveMetadata(metadataPath, metadata);
}

void FileTransferTask::updateProgress(int32_t elapsedMs) {
    // The folder size stands in until a total is known. While both are zero there is nothing to
    // measure against, and no event is raised.
    const int64_t total = totalSize > 0 ? totalSize : folderSize;
    if (isFinalState(state.load()) || total == 0 || !manager) {
        return;
    }
    int64_t transferred = 0;
    double speed = 0.0;
    double remaining = 0.0;
    if (progressStarted) {
        const int64_t g = transferredSize;
        const int64_t h = lastReportedSize;
        // After a negative correction the counter may lie below the last report. No event is
        // raised then, and lastReportedSize stays, so reports resume once the counter has caught
        // up.
        if (g < h) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "downloaded:" << g << ", last_downloaded:" << h << taskSuffix();
            return;
        }
        if (elapsedMs > 0) {
            speed = static_cast<double>(static_cast<uint64_t>(g - h)) / (elapsedMs / 1000.0);
        }
        // With a total of 1000, 600 transferred, 400 at the last report and 500 ms elapsed, the
        // speed is 400 bytes per second and 1 second remains. Without speed, or beyond the total,
        // the estimate stays 0.
        if (g > 0 && speed > 0 && total >= g) {
            remaining = static_cast<double>(total - g) / speed;
        }
        lastReportedSize = g;
        transferred = std::min(g, total);
    }
    TaskProgressChange progress;
    progress.taskKey = taskKey;
    progress.totalSize = total;
    progress.transferredSize = transferred;
    progress.speed = speed;
    // A stalled estimate may exceed 32 bits; clamp instead of overflowing.
    progress.remainingSeconds =
        static_cast<int32_t>(std::min(remaining, static_cast<double>(std::numeric_limits<int32_t>::max())));
    manager->taskProgressChangedEvent.notify(nullptr, progress);
}

void FileTransferTask::onTimer() {
    if (isFinalState(state.load()) || !manager) {
        return;
    }
    const int64_t current = now();
    const int32_t ms = static_cast<int32_t>((current - lastTickTime) / 1000);
    // Below one millisecond lastTickTime is left alone, so short ticks add up: two ticks 600
    // microseconds apart give 1 ms on the second.
    if (ms == 0) {
        return;
    }
    lastTickTime = current;
    updateProgress(ms);
}

void FileTransferTask::setCanceledState(int32_t reason) {
    LOG_INFO(LogModule::ClientFileTransfer) << taskSuffix();
    // For any other reason the Failed event carries whatever code setLastError stored last, or 1
    // if there was none.
    if (reason == 1) {
        setLastError(zq_pb::FT_CANCELED);
        setState(TaskState::Canceled);
    } else {
        setState(TaskState::Failed);
    }
}

bool FileTransferTask::setPausedState(bool stopping) {
    LOG_INFO(LogModule::ClientFileTransfer) << taskSuffix();
    if (isFinalState(getState())) {
        return false;
    }
    setState(stopping ? TaskState::Stopped : TaskState::Paused);
    return true;
}

void FileTransferTask::fillTaskId(zq_pb::TaskId *id, bool wholeTask) const {
    id->set_task_id(taskId);
    id->set_file_index(wholeTask ? -1 : fileIndex);
}

void FileTransferTask::sendCompleteRequest(int32_t error, bool wholeTask) {
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(taskId);
    zq_pb::FileTransferComplete *complete = request.mutable_file_transfer_ftp_request()->mutable_complete();
    fillTaskId(complete->mutable_id(), wholeTask);
    complete->set_error(static_cast<zq_pb::FileTransferError>(error));
    // The sender's result is ignored, so the state of the task does not depend on whether this
    // message went out.
    if (sendRequest) {
        sendRequest(request, false);
    }
}

void FileTransferTask::storeFileList(std::vector<std::u16string> paths) {
    // 99 paths stay in the record, 100 go to the list file.
    if (paths.size() < kInlineListEntries) {
        metadata.binary_file.clear();
        metadata.file_list = std::move(paths);
        saveTask();
        return;
    }
    // The lambda borrows paths, which lives until this call returns.
    storeFileList(paths.size(), [&paths](std::size_t i) { return paths[i]; });
}

void FileTransferTask::storeFileList(std::size_t count, const std::function<std::u16string(std::size_t)> &path) {
    // Both forms are cleared first, so the record never holds an inline list and a file name
    // together. A long list needs task_unique_id to be set beforehand; without it the record is
    // saved with neither.
    metadata.file_list.clear();
    metadata.binary_file.clear();
    if (count < kInlineListEntries) {
        metadata.file_list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            metadata.file_list.push_back(path(i));
        }
    } else {
        std::filesystem::path listPath;
        if (getListFilePath(listPath)) {
            saveFileList(listPath, count, path);
            metadata.binary_file = platform::localPathToUtf16(listPath.native());
        }
    }
    saveTask();
}

void FileTransferTask::startTask() {
    setState(TaskState::Starting);
    // Reset after the state change: the Starting event still reports the time spent waiting, while
    // later events count from here.
    lastTickTime = startTime = now();
}

} // namespace file_transfer
