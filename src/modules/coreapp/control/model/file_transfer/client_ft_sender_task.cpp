/*
 * Sends a local file or folder to the peer as a chain of steps driven by the peer's answers. The
 * file list goes out first; once it is accepted, sendNextFile offers one file at a time, the
 * peer's confirmation opens the stream, and blocks follow until that file is complete and the next
 * is offered. Blocks go in lockstep with their confirmations, or on a timer when the peer supports
 * the fast mode. The steps share current_index, the block ids and blockGeneration, so each step
 * must bring these up to date before it calls the next.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_sender_task.h"

#include <algorithm>

#include "base/log/log.h"
#include "biz_common/utils/machine_utils.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "platform/local_names.h"

namespace fs = std::filesystem;

namespace file_transfer {

namespace {

// A local relative path as it travels: backslash separators, UTF-16. False when
// a name holds a backslash or bytes that are not UTF-8, since the peer would
// receive another name.
bool toWireRelPath(const fs::path &relative, std::u16string &wire) {
    wire.clear();
    bool intact = true;
    for (const fs::path &part : relative) {
        const std::string name = part.string();
        const std::u16string wide = towstring(name);
        // Converting to UTF-16 and back gives the same bytes only if nothing was lost, so the
        // comparison finds names that would change on the way. The loop goes on after such a name,
        // so that wire still holds a full path for the list and the log.
        if (name.find('\\') != std::string::npos || tostring(wide) != name) {
            intact = false;
        }
        if (!wire.empty()) {
            wire += u'\\';
        }
        wire += wide;
    }
    return intact && !wire.empty();
}

// A relative path read back from a resume record, as a local path; empty when it
// would leave the source folder.
fs::path fromWireRelPath(const std::u16string &wire) {
    fs::path result;
    std::u16string part;
    // Appends the collected part to the result and starts the next one. An empty part, "." or ".."
    // clears ok for good, so a\..\b, a\\b and a path with a leading or trailing separator are
    // refused as a whole.
    const auto flush = [&](bool &ok) {
        if (part.empty() || part == u"." || part == u"..") {
            ok = false;
        }
        result /= makePath(part);
        part.clear();
    };
    bool ok = true;
    for (char16_t c : wire) {
        // A slash splits too, although toWireRelPath writes only backslashes. Otherwise a/../b
        // would count as one part and pass the check for "..".
        if (c == u'\\' || c == u'/') {
            flush(ok);
        } else {
            part += c;
        }
    }
    // The last part has no separator after it and must be flushed here. An empty string also gets
    // this far, with an empty part, and is refused.
    flush(ok);
    return ok ? result : fs::path();
}

} // namespace

FileSenderTask::FileSenderTask(const TaskContext &context, const TransferTaskInfo &info)
    : FileTransferTask(context, info) {
    // With the capacity reserved up front, the resizes in readNextBlock stay within it and need no
    // new allocation per block.
    block_request.mutable_file_transfer_ftp_request()->mutable_file_block()->mutable_data()->reserve(kBlockSize);
    std::error_code ec;
    // The error_code overload makes a missing source count as "not a directory" instead of
    // throwing out of the constructor. getFiles then takes the single-file branch and reports
    // FT_FILE_NOT_FOUND.
    isDirectory = fs::is_directory(makePath(srcFsPath) / makePath(itemName), ec);
    // A new task gets its own record and unique id at once. A resumed one must not overwrite its
    // record here, because startTask still has to load it.
    if (resumeKey == 0) {
        getMetaDataPath(false, metadataPath);
        metadata.task_type = TaskType::Send;
        metadata.task_unique_id = createGuidString();
        saveTask();
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "is_directory: " << (isDirectory ? 1 : 0) << taskSuffix();
}

FileSenderTask::~FileSenderTask() {
    LOG_INFO(LogModule::ClientFileTransfer) << taskSuffix();
    input_file.close();
}

void FileSenderTask::interrupt() {
    // The flag is never lowered again in this class. The folder walk looks at it for each file, so
    // the walk ends at the next file it meets, not in the middle of one.
    interrupted.store(true);
}

// Turns a listed path into the local file to open. For a folder the path is taken below
// srcFsPath/itemName, for a single file it must equal itemName. An empty result means the entry
// must not be sent, and callers treat it as a missing file.
fs::path FileSenderTask::getFilePath(const std::u16string &relPath) const {
    fs::path path = makePath(srcFsPath);
    if (isDirectory) {
        path /= makePath(itemName);
        const fs::path relative = fromWireRelPath(relPath);
        return relative.empty() ? fs::path() : path / relative;
    }
    // A single file's list holds its own name and nothing else.
    return relPath == itemName ? path / makePath(relPath) : fs::path();
}

// Without a manager or feature helper the answer is false, so blocks fall back to one at a time,
// each waiting for its confirmation.
bool FileSenderTask::fastMode() const {
    const auto features = manager ? manager->getFeatureHelper() : nullptr;
    return features && features->peer_file_transfer_ftp2() >= 2;
}

// A new task walks the source, a resumed one rebuilds its list from the record; both end in
// sendFileTransferRequest. When getFiles fails because of interrupt(), the state is left alone,
// since the pause or stop that asked for it sets its own state afterwards.
void FileSenderTask::startTask() {
    LOG_INFO(LogModule::ClientFileTransfer) << "is resume task:" << resumed << taskSuffix();
    FileTransferTask::startTask();
    if (!resumed) {
        if (getFiles()) {
            sendFileTransferRequest();
        } else if (!interrupted.load()) {
            setState(TaskState::Failed);
        }
        return;
    }
    if (!getMetaDataPath(true, metadataPath)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "resume file not exists:" << metadataPath.string() << taskSuffix();
        setLastError(zq_pb::FT_FILE_NOT_RESUMABLE);
        setState(TaskState::Failed);
        return;
    }
    if (!getFilesFromMetaData()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "failed to resumed" << taskSuffix();
        setLastError(zq_pb::FT_FILE_NOT_RESUMABLE);
        setState(TaskState::Failed);
        return;
    }
    // The record can exist without a list, for instance when the earlier run ended before
    // saveFileLists. There is nothing to continue from then, so the task goes on as a new one;
    // clearing resumed also keeps FOS_RESUME out of the request.
    if (files.empty()) {
        LOG_INFO(LogModule::ClientFileTransfer) << "No files to resume, get files again" << taskSuffix();
        resumed = false;
        if (!getFiles()) {
            if (!interrupted.load()) {
                setState(TaskState::Failed);
            }
            return;
        }
    }
    sendFileTransferRequest();
}

// Builds the list of files with sizes and times, sets the total and stores the list in the record.
// It returns false for a missing single file and for a walk cut short by a final state or
// interrupt(), so a cut list is neither stored nor sent.
bool FileSenderTask::getFiles() {
    files.clear();
    const fs::path source = makePath(srcFsPath) / makePath(itemName);
    int64_t total = 0;
    if (isDirectory) {
        const std::u16string root = platform::localPathToUtf16(source.native());
        try {
            getAllFiles(root, [&](const fs::path &file, const fs::path &relative) {
                // Returning false from the callback stops the walk.
                if (interrupted.load() || isFinalState(getState())) {
                    return false;
                }
                FileItem item;
                // A file whose name cannot travel stays in the list, so that positions in files
                // keep matching the stored list. sendNextFile passes over it later as not found.
                item.sendable = toWireRelPath(relative, item.rel_path);
                item.size = static_cast<int64_t>(getFileSize(file));
                item.modified_time = getFileLastWriteTime(file);
                total += item.size;
                files.push_back(std::move(item));
                setFolderSize(total);
                return true;
            });
        } catch (const std::exception &) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "has Error" << taskSuffix();
        }
    } else {
        std::error_code ec;
        if (!fs::exists(source, ec)) {
            LOG_ERROR(LogModule::ClientFileTransfer) << "File not exists: " << source.string() << taskSuffix();
            setLastError(zq_pb::FT_FILE_NOT_FOUND);
            return false;
        }
        FileItem item;
        item.rel_path = itemName;
        item.size = static_cast<int64_t>(getFileSize(source));
        item.modified_time = getFileLastWriteTime(source);
        total = item.size;
        files.push_back(std::move(item));
    }
    // A pause or stop asked for during the walk ends the task here; its own job
    // follows on the executor and finds the task where the walk left it.
    if (isFinalState(getState()) || interrupted.load()) {
        return false;
    }
    setTotalSize(static_cast<uint64_t>(total), 0);
    saveFileLists();
    return true;
}

void FileSenderTask::saveFileLists() {
    std::vector<std::u16string> paths;
    paths.reserve(files.size());
    for (const FileItem &item : files) {
        paths.push_back(item.rel_path);
    }
    storeFileList(std::move(paths));
}

// Loads the record and rebuilds files from the stored paths. Sizes and times are read again from
// disk, so the request describes the files as they are now, not as they were when the task was
// first started.
bool FileSenderTask::getFilesFromMetaData() {
    std::error_code ec;
    if (!fs::exists(metadataPath, ec) || !loadMetadata(metadataPath, metadata)) {
        return false;
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "Load resumed metadata file" << taskSuffix();
    // sendNextFile stores current_index + 1, so 0 means that no file was begun. Such a task keeps
    // its list but is sent as a new one, with the ordinary strategy instead of FOS_RESUME.
    // Negative stored sizes are raised to 0 before the cast, which would otherwise turn them into
    // huge totals.
    if (metadata.file_index != 0) {
        setTotalSize(static_cast<uint64_t>(std::max<int64_t>(metadata.total_size, 0)),
                     static_cast<uint64_t>(std::max<int64_t>(metadata.transferred_file_bytes, 0)));
    } else {
        resumed = false;
    }
    std::vector<std::u16string> paths;
    if (!metadata.binary_file.empty()) {
        if (!loadFileList(metadata, paths)) {
            WLOG_ERROR(LogModule::ClientFileTransfer)
                << u"Failed to load file list from: " << metadata.binary_file << wideTaskSuffix();
            return false;
        }
        // The list from here on is what this run sends, and its indexes count
        // from here: write it back shortened (only to our own list file), so a
        // later resume continues at the file in progress, not at an earlier one.
        fs::path listPath;
        if (getListFilePath(listPath)) {
            saveFileList(listPath, paths);
            metadata.binary_file = platform::localPathToUtf16(listPath.native());
        }
    } else {
        paths = metadata.file_list;
    }
    files.clear();
    for (const std::u16string &rel : paths) {
        FileItem item;
        item.rel_path = rel;
        // A stored path that getFilePath refuses keeps its place with size 0 and is marked as not
        // sendable, so the indexes of the files after it do not shift.
        const fs::path local = getFilePath(rel);
        item.sendable = !local.empty();
        if (item.sendable) {
            item.size = static_cast<int64_t>(getFileSize(local));
            item.modified_time = getFileLastWriteTime(local);
        }
        files.push_back(std::move(item));
    }
    return true;
}

// Announces the whole task: target, strategy, unique id and file list. Nothing else is sent until
// the peer's receive response arrives in onFtpResponse. If the request cannot be handed over, the
// task fails here, as no answer would ever move it on.
void FileSenderTask::sendFileTransferRequest() {
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(taskId);
    zq_pb::FileTransferReceiveRequest *receive = request.mutable_file_transfer_ftp_request()->mutable_receive_request();
    fillTaskId(receive->mutable_id(), true);
    receive->set_path(tostring(tgtFsPath));
    receive->set_file_op_strategy(
        static_cast<zq_pb::FileOperationStrategy>(resumed ? zq_pb::FOS_RESUME : getFileOpStrategy()));
    if (isDirectory) {
        receive->set_folder_name(tostring(itemName));
    }
    receive->set_task_unique_id(tostring(metadata.task_unique_id));
    zq_pb::FileList list;
    for (const FileItem &item : files) {
        zq_pb::FileInfo *info = list.add_files();
        info->set_rel_path(tostring(item.rel_path));
        info->set_size(static_cast<uint64_t>(item.size));
        info->set_modified_time(static_cast<uint64_t>(item.modified_time));
        WLOG_INFO(LogModule::ClientFileTransfer)
            << u"Add file: " << item.rel_path << u", size: " << item.size << u", modified_time:" << item.modified_time;
    }
    const auto features = manager ? manager->getFeatureHelper() : nullptr;
    // Only a peer known to be below level 2 gets the plain list. With no feature helper the level
    // is unknown and the compressed form is used.
    if (features && features->peer_file_transfer_ftp() < 2) {
        *receive->mutable_files() = list.files();
    } else {
        std::string packed = compressFileList(list);
        if (!packed.empty()) {
            receive->set_list_data(std::move(packed));
        }
    }
    if (!sendRequest || !sendRequest(request, false)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to send request for" << taskSuffix();
        setState(TaskState::Failed);
    }
}

void FileSenderTask::onFtpRequest(int64_t, const zq_pb::FileTransferFtpRequest &) {}

// Moves the task on according to the kind of answer. Answers that arrive after the task has
// reached a final state are dropped, so they cannot start another file.
void FileSenderTask::onFtpResponse(int64_t, const zq_pb::FileTransferFtpResponse &response) {
    if (isFinalState(getState())) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Received unexpected response" << taskSuffix();
        return;
    }
    switch (response.which_case()) {
    case zq_pb::FileTransferFtpResponse::kReceiveResponse: {
        const zq_pb::FileTransferReceiveResponse &answer = response.receive_response();
        if (answer.err() != zq_pb::FT_SUCCEEDED) {
            LOG_ERROR(LogModule::ClientFileTransfer)
                << "File transfer request failed for" << taskSuffix() << ", error: " << answer.err();
            setLastError(answer.err());
            setState(TaskState::Failed);
            sendComplete(answer.err(), true);
            return;
        }
        peer_existing_files.clear();
        for (const zq_pb::FileInfo &info : answer.files()) {
            peer_existing_files.insert(towstring(info.rel_path()));
        }
        // sendNextFile increments the index before using it, so -1 makes it begin with file 0.
        current_index = -1;
        sendNextFile();
        break;
    }
    case zq_pb::FileTransferFtpResponse::kFileConfirm:
        handleAskConfirm(response.file_confirm());
        break;
    case zq_pb::FileTransferFtpResponse::kBlockConfirm:
        handleBlockConfirm(response.block_confirm());
        break;
    default:
        break;
    }
}

// Leaves the current file and offers the next one that can be sent, or ends the task after the
// last. Anything still to be reported about the old file must go out before this call, because
// sendComplete and getFileItem work on current_index.
void FileSenderTask::sendNextFile() {
    // Skipped and missing files are passed over in this loop, not by recursion.
    for (;;) {
        ++current_index;
        // The new generation retires a fast block step still queued for the old file. The ids
        // restart at 0, so the first block of each file carries id 1.
        ++blockGeneration;
        block_id = 0;
        pending_length = 0;
        last_block_id = 0;
        confirmed_block_id = 0;
        read_complete = false;
        input_file.close();
        if (current_index >= static_cast<int32_t>(files.size())) {
            LOG_INFO(LogModule::ClientFileTransfer)
                << "All files sent, current index:" << current_index << taskSuffix();
            setState(hasError ? TaskState::Failed : TaskState::Completed);
            sendComplete(hasError ? zq_pb::FT_IO_ERROR : zq_pb::FT_SUCCEEDED, true);
            return;
        }
        // The record is saved before the file is offered, so an interrupted run resumes at this
        // file. The stored index counts from 1: the third file has current_index 2 and is stored
        // as 3.
        setFileIndex(current_index + 1);
        saveTask();
        FileItem item;
        if (!getFileItem(item)) {
            return;
        }
        if (flag == 2 && peer_existing_files.count(item.rel_path) != 0) {
            WLOG_INFO(LogModule::ClientFileTransfer) << u"File already exists: " << item.rel_path << wideTaskSuffix();
            continue;
        }
        // The file may have vanished since the list was made, so it is checked again just before
        // it is offered. A missing file is recorded as an error and the loop moves on to the next
        // one.
        current_path = item.sendable ? getFilePath(item.rel_path) : fs::path();
        std::error_code ec;
        if (current_path.empty() || !fs::exists(current_path, ec)) {
            WLOG_ERROR(LogModule::ClientFileTransfer) << u"File not exists: " << item.rel_path << wideTaskSuffix();
            setLastError(zq_pb::FT_FILE_NOT_FOUND);
            continue;
        }
        WLOG_INFO(LogModule::ClientFileTransfer) << u"Sending file:" << item.rel_path << wideTaskSuffix();
        zq_pb::RpcRequest request;
        request.mutable_request_header()->set_request_id(taskId);
        zq_pb::FileTransferAsk *ask = request.mutable_file_transfer_ftp_request()->mutable_file_ask();
        fillTaskId(ask->mutable_id(), false);
        ask->set_last_modified(static_cast<uint64_t>(item.modified_time));
        ask->set_file_size(static_cast<uint64_t>(item.size));
        if (sendRequest) {
            sendRequest(request, false);
        }
        // The loop stops at the first file offered; handleAskConfirm carries on when the peer has
        // answered.
        return;
    }
}

// Copies the current entry. The index is -1 before the first file and files.size() after the last,
// and both give false and leave item untouched.
bool FileSenderTask::getFileItem(FileItem &item) const {
    if (current_index < 0 || current_index >= static_cast<int32_t>(files.size())) {
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "Invalid file index: " << current_index << ", total size:" << files.size() << taskSuffix();
        return false;
    }
    item = files[static_cast<std::size_t>(current_index)];
    return true;
}

// Handles the peer's answer to an offered file. A skip passes over this file only, and one with an
// error code also marks the task to end as Failed. An error without skip ends the whole task.
void FileSenderTask::handleAskConfirm(const zq_pb::FileTransferConfirm &confirm) {
    if (confirm.skip()) {
        LOG_INFO(LogModule::ClientFileTransfer) << "Skipping file for" << taskSuffix();
        if (confirm.err() != zq_pb::FT_SUCCEEDED) {
            hasError = true;
        }
        sendNextFile();
        return;
    }
    if (confirm.err() != zq_pb::FT_SUCCEEDED) {
        sendComplete(confirm.err(), true);
        setLastError(confirm.err());
        setState(TaskState::Failed);
        return;
    }
    FileItem item;
    if (!getFileItem(item)) {
        sendComplete(zq_pb::FT_UNEXPECTED_ERROR, true);
        setLastError(zq_pb::FT_UNEXPECTED_ERROR);
        setState(TaskState::Failed);
        return;
    }
    input_file.close();
    // Closing a stream that is not open sets its failbit, so the flags are cleared before the next
    // open.
    input_file.clear();
    input_file.open(current_path, std::ios::binary);
    if (!input_file.is_open()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to open file: " << current_path.string() << taskSuffix();
        setLastError(getError());
        sendComplete(zq_pb::FT_IO_ERROR, true);
        setState(TaskState::Failed);
        return;
    }
    if (!setResumePoint(input_file, confirm.resume_point(), static_cast<uint64_t>(std::max<int64_t>(item.size, 0)))) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to resume" << taskSuffix();
        input_file.close();
        sendComplete(zq_pb::FT_FILE_NOT_RESUMABLE, true);
        setLastError(zq_pb::FT_FILE_NOT_RESUMABLE);
        setState(TaskState::Failed);
        return;
    }
    // Bytes the peer already holds count as transferred. If it has 204800 of 500000 bytes,
    // progress is credited with 204800 before the first block is sent.
    addTransferredSize(static_cast<int64_t>(confirm.resume_point()));
    ++blockGeneration; // one block loop per file
    // The cadence starts now. Without this, the due time left over from the previous file would be
    // used for the first step.
    blockDue = manager ? manager->executorMicros() : 0;
    sendNextBlock();
}

// Makes sure block_request holds a block to send and returns true if it does. At the end of the
// file, or on a read error, it returns false and may already have moved to the next file or failed
// the task, so the caller must simply return.
bool FileSenderTask::readNextBlock() {
    // A block that was refused is still in the buffer. It is offered again under the same
    // block_id, without reading further.
    if (pending_length > 0) {
        return true;
    }
    if (read_complete || isFinalState(getState())) {
        return false;
    }
    if (!input_file.is_open()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "No file stream open for" << taskSuffix();
        sendComplete(zq_pb::FT_UNEXPECTED_ERROR, false);
        hasError = true;
        sendNextFile();
        return false;
    }
    std::string &buffer = *block_request.mutable_file_transfer_ftp_request()->mutable_file_block()->mutable_data();
    buffer.resize(kBlockSize);
    input_file.read(buffer.data(), static_cast<std::streamsize>(kBlockSize));
    const std::streamsize count = input_file.gcount();
    // Shrinks the data to what was read. A file of 500000 bytes gives blocks 1 and 2 of 204800
    // bytes and block 3 of 90400.
    buffer.resize(static_cast<std::size_t>(std::max<std::streamsize>(count, 0)));
    if (count > 0) {
        pending_length = count;
        ++block_id;
        return true;
    }
    // The end shows only on a read that yields nothing, that is on the read after the last block.
    // An empty file gets here on its first read, with block_id still 0.
    if (input_file.eof() && !input_file.bad()) {
        std::error_code ec;
        if (fs::exists(current_path, ec)) {
            LOG_INFO(LogModule::ClientFileTransfer) << "File sent completely for" << taskSuffix();
            input_file.close();
            last_block_id = block_id;
            read_complete = true;
            // If every block is already confirmed, no further confirmation will come to finish the
            // file, so it is finished here. This is the usual end in lockstep mode and covers
            // empty files (0 == 0). Otherwise handleBlockConfirm finishes it when the last id
            // arrives.
            if (block_id == confirmed_block_id) {
                sendComplete(zq_pb::FT_SUCCEEDED, false);
                sendNextFile();
            }
            return false;
        }
        LOG_ERROR(LogModule::ClientFileTransfer) << "File no longer exists: " << current_path.string() << taskSuffix();
    } else {
        LOG_ERROR(LogModule::ClientFileTransfer) << "Failed to read file for" << taskSuffix();
    }
    input_file.close();
    sendComplete(zq_pb::FT_IO_ERROR, true);
    setLastError(zq_pb::FT_IO_ERROR);
    setState(TaskState::Failed);
    return false;
}

// Sends one block. In lockstep mode the next call comes from handleBlockConfirm; in fast mode this
// method queues its own next call, whether the block was accepted or refused.
void FileSenderTask::sendNextBlock() {
    if (!sendRequest || !manager || !readNextBlock()) {
        return;
    }
    // The block's bytes are already in place (readNextBlock): only its ids are set.
    zq_pb::RpcRequest &request = block_request;
    request.mutable_request_header()->set_request_id(taskId);
    zq_pb::FileTransferBlock *block = request.mutable_file_transfer_ftp_request()->mutable_file_block();
    fillTaskId(block->mutable_id(), false);
    block->set_block_id(block_id);
    LOG_DEBUG(LogModule::ClientFileTransfer) << "block_id:" << block_id << taskSuffix();
    if (!fastMode()) {
        sendRequest(request, false);
        // Lockstep mode counts the bytes when they are sent, fast mode when they are confirmed.
        // Counting in both places would double the progress.
        addTransferredSize(pending_length);
        pending_length = 0;
        return;
    }
    const bool accepted = sendRequest(request, true);
    const int64_t now = manager->executorMicros();
    if (accepted) {
        pending_length = 0;
        // Accepted blocks keep a cadence of one per millisecond: the next step is
        // due a millisecond after this one was, so the step's own time (reading,
        // serialising, handing over) and the lateness of its wake-up are part of
        // that millisecond instead of adding to it. No step runs before its due
        // time, so no block goes sooner than one per millisecond after the
        // file's first; a chain that fell more than a step behind goes on from
        // this acceptance.
        blockDue = std::max(blockDue + kAcceptedStepMicros, now);
    } else {
        // pending_length is kept, so the step 10 milliseconds from now offers the same block
        // again.
        blockDue = now + kRefusedStepMicros;
    }
    scheduleBlockStep(blockGeneration, blockDue);
}

// Queues the next fast step under the given generation. The manager must be set, which
// sendNextBlock has checked, and the task must be owned by a shared_ptr, or the weak reference is
// empty and the step does nothing.
void FileSenderTask::scheduleBlockStep(uint64_t generation, int64_t dueMicros) {
    std::weak_ptr<FileSenderTask> weak = weak_from_this();
    manager->postAt(
        [weak, generation] {
            const std::shared_ptr<FileSenderTask> task = weak.lock();
            // A step queued for a file the task has left sends nothing.
            if (task && task->blockGeneration == generation) {
                task->sendNextBlock();
            }
        },
        dueMicros);
}

// Takes the peer's answer to a block. A failed block gives up the current file only and the task
// goes on with the next. In lockstep mode a good answer releases the next block; in fast mode it
// counts progress and may finish the file.
void FileSenderTask::handleBlockConfirm(const zq_pb::FileTransferBlockConfirm &confirm) {
    if (isFinalState(getState()) || !manager) {
        return;
    }
    if (confirm.err() != zq_pb::FT_SUCCEEDED) {
        LOG_ERROR(LogModule::ClientFileTransfer)
            << "block " << confirm.block_id() << " failed, error:" << confirm.err() << taskSuffix();
        setLastError(confirm.err());
        sendComplete(confirm.err(), false);
        input_file.close();
        sendNextFile();
        return;
    }
    // This must be stored before sendNextBlock runs, because readNextBlock compares it with
    // block_id to see whether the file is finished.
    confirmed_block_id = confirm.block_id();
    LOG_DEBUG(LogModule::ClientFileTransfer)
        << "received_block_id:" << confirm.block_id() << ", current block_id:" << block_id
        << ", is_read_complete:" << read_complete << ", last block_id:" << last_block_id
        << ", block_len:" << confirm.block_len() << taskSuffix();
    if (!fastMode()) {
        sendNextBlock();
        return;
    }
    addTransferredSize(confirm.block_len());
    // In fast mode the end of the file is usually read while blocks are still unconfirmed. If the
    // last confirmation comes before the end is read, read_complete is still false and
    // readNextBlock finishes the file instead, so it is finished once.
    if (read_complete && last_block_id == confirm.block_id()) {
        sendComplete(zq_pb::FT_SUCCEEDED, false);
        sendNextFile();
    }
}

// Tells the peer that a file or the whole task has ended, and updates the resume record to match.
// For a single file it must run before sendNextFile, while current_index still points at that
// file.
void FileSenderTask::sendComplete(int32_t error, bool wholeTask) {
    sendCompleteRequest(error, wholeTask);
    LOG_INFO(LogModule::ClientFileTransfer) << "whole_task:" << (wholeTask ? 1 : 0) << ", error:" << error
                                            << ", file_index:" << metadata.file_index << taskSuffix();
    if (wholeTask) {
        // A paused task keeps its record, because startTask needs it to resume. After any other
        // error the task cannot be continued, so the local record and the peer's are both cleared.
        if (error != zq_pb::FT_SUCCEEDED && error != zq_pb::FT_PAUSED) {
            clearClientMetadata(metadataPath);
            if (manager) {
                manager->clearRemoteMetadata(metadata.task_unique_id);
            }
        }
        return;
    }
    if (error == zq_pb::FT_SUCCEEDED) {
        FileItem item;
        onFileCompleted(getFileItem(item) ? static_cast<uint64_t>(std::max<int64_t>(item.size, 0)) : 0);
        if (metadata.file_index > static_cast<int32_t>(files.size())) {
            clearClientMetadata(metadataPath);
        } else {
            saveTask();
        }
    }
}

void FileSenderTask::cancelTask(int32_t reason) {
    setCanceledState(reason);
    input_file.close();
    // A fast step may still be queued. readNextBlock returns a refused block before it looks at
    // the state, so the new generation is what keeps that block from going out after the cancel.
    ++blockGeneration;
    sendComplete(zq_pb::FT_CANCELED, true);
}

// When setPausedState refuses, nothing is closed or sent and the transfer goes on as it was.
// Otherwise the stream is closed, queued block steps are retired and the peer is told, with the
// resume record kept.
void FileSenderTask::pauseTask(bool stopping) {
    if (!setPausedState(stopping)) {
        return;
    }
    input_file.close();
    ++blockGeneration;
    sendComplete(zq_pb::FT_PAUSED, true);
}

} // namespace file_transfer
