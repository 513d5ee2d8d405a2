#pragma once

// The task objects of the file-transfer client: the abstract BaseTask every
// operation derives from, and FileTransferTask, the common part of uploads and
// downloads (state machine, progress, resume record).
//
//   class MyTransfer : public file_transfer::FileTransferTask { ... };
//   auto task = std::make_shared<MyTransfer>(context, info); // state 1, one TaskStateChange
//
// Threading rule: a task has no lock. Its manager runs every step of it (start,
// ticks, the peer's messages, pause, cancel) on its one executor thread, one at
// a time; only the constructor runs on the creating thread. The state is atomic
// so that the manager's registry checks may read it from other threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "biz_common/utils/ftp_helper.h"
#include "rpc_main.pb.h"

namespace file_transfer {

class FileTransferTaskManager;

namespace TaskType {
inline constexpr int32_t Receive = 1;
inline constexpr int32_t Send = 2;
inline constexpr int32_t Rename = 5;
inline constexpr int32_t CreateDirectory = 6;
inline constexpr int32_t RemoveDirectory = 7;
inline constexpr int32_t RemoveFile = 8;
inline constexpr int32_t ReadDirectory = 10;
inline constexpr int32_t FileExists = 11;
} // namespace TaskType

namespace TaskState {
inline constexpr int32_t None = 0;
inline constexpr int32_t Waiting = 1;
inline constexpr int32_t Starting = 2;
inline constexpr int32_t Started = 3;
inline constexpr int32_t Canceled = 4;
inline constexpr int32_t Failed = 5;
inline constexpr int32_t Completed = 6;
inline constexpr int32_t Stopped = 7;
inline constexpr int32_t Paused = 8;
} // namespace TaskState

// States 4 to 8: the task object is done; the manager drops it at its next tick.
inline bool isFinalState(int32_t state) {
    return state >= TaskState::Canceled && state <= TaskState::Paused;
}

namespace EntryType {
inline constexpr int32_t Dir = 0;
inline constexpr int32_t DirLink = 1;
inline constexpr int32_t DirDrive = 2;
inline constexpr int32_t File = 3;
inline constexpr int32_t FileLink = 4;
} // namespace EntryType

struct TaskProgressChange {
    uint64_t taskKey = 0;
    int64_t totalSize = 0;
    int64_t transferredSize = 0;
    double speed = 0;
    int32_t remainingSeconds = 0;
};

struct TaskStateChange {
    uint64_t taskKey = 0;
    int32_t oldState = 0;
    int32_t newState = 0;
    int32_t errorCode = 0;
    int64_t totalSize = 0;
    int64_t transferredSize = 0;
    int32_t elapsedSeconds = 0;
    bool resumed = false;
    std::string fileType; // UTF-8
};

struct DirEntry {
    int32_t type = EntryType::File;
    std::u16string name;
    uint64_t size = 0;
    uint64_t modifiedTime = 0;
    std::u16string fullPath;
    std::u16string iconType;
};

struct DirInfo {
    uint64_t taskKey = 0;
    std::u16string path;
    int32_t error = 0;
    std::vector<DirEntry> entries;
};

struct FileOperationResult {
    uint64_t taskKey = 0;
    std::u16string path;
    int32_t error = 0;
};

struct FileExistsItem {
    std::u16string name;
    bool hasSame = false;
    bool hasTransfering = false;
};

struct FileExistsResult {
    uint64_t taskKey = 0;
    std::u16string path;
    std::vector<FileExistsItem> results;
};

using RequestSender = std::function<bool(const zq_pb::RpcRequest &, bool)>;
using ResponseSender = std::function<bool(const zq_pb::RpcResponse &)>;

// What the manager gives every new task.
struct TaskContext {
    uint64_t taskKey = 0;
    int32_t taskId = 0;
    int32_t type = 0;
    RequestSender sendRequest;
    ResponseSender sendResponse;
    FileTransferTaskManager *manager = nullptr;
};

// What the caller gives an upload or a download.
struct TransferTaskInfo {
    std::u16string srcPath;
    std::u16string tgtPath;
    std::u16string itemName;
    int32_t flag = 0;
    uint64_t resumeKey = 0;
};

class BaseTask {
public:
    explicit BaseTask(const TaskContext &context);
    virtual ~BaseTask();
    BaseTask(const BaseTask &) = delete;
    BaseTask &operator=(const BaseTask &) = delete;

    virtual void setState(int32_t state) = 0;
    virtual void onTimer() {}
    virtual void startTask() = 0;
    // Reason 1 cancels on request (state 4); any other reason fails (state 5).
    virtual void cancelTask(int32_t reason) = 0;
    // True: the session stops (state 7); false: a pause on request (state 8).
    virtual void pauseTask(bool stopping) = 0;
    virtual void onFtpRequest(int64_t requestId, const zq_pb::FileTransferFtpRequest &request);
    virtual void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response);
    // Called on any thread before a pause, cancel or stop is queued, so that a
    // long step already running (a folder walk) can end early.
    virtual void interrupt() {}

    int32_t getType() const { return type; }
    int32_t getState() const { return state.load(); }
    int32_t getTaskId() const { return taskId; }
    uint64_t getTaskKey() const { return taskKey; }
    bool getHasError() const { return hasError; }

protected:
    FileTransferTaskManager *manager;
    int32_t type;
    std::atomic<int32_t> state{TaskState::None};
    int32_t taskId;
    uint64_t taskKey;
    bool hasError = false;
    // How many errors (codes other than 1) were recorded so far, so that a step
    // can tell whether it recorded one of its own.
    uint32_t errorCount = 0;
    RequestSender sendRequest;
    ResponseSender sendResponse;
};

class FileTransferTask : public BaseTask {
public:
    FileTransferTask(const TaskContext &context, const TransferTaskInfo &info);
    ~FileTransferTask() override;

    void setState(int32_t newState) override;
    void onTimer() override;
    // The common start: state 2 and a fresh progress clock. Subclasses call it
    // before they send their opening request.
    void startTask() override;

    void setLastError(int32_t code);
    void setTotalSize(uint64_t total, uint64_t alreadyTransferred);
    void addTransferredSize(int64_t bytes);
    void onFileCompleted(uint64_t fileSize);
    void setFileIndex(int32_t index);
    void setFolderSize(int64_t size);
    int32_t getFileOpStrategy() const;
    bool isSameTask(const std::u16string &source, const std::u16string &target, const std::u16string &item) const;
    bool getMetaDataPath(bool useResumeKey, std::filesystem::path &path);
    bool getListFilePath(std::filesystem::path &path);
    void saveTask();
    void updateProgress(int32_t elapsedMs);

    int32_t getLastError() const { return lastError; }
    int64_t getTotalSize() const { return totalSize; }
    int64_t getTransferredSize() const { return transferredSize; }
    bool isResumed() const { return resumed; }
    const std::u16string &getSrcFsPath() const { return srcFsPath; }
    const std::u16string &getTgtFsPath() const { return tgtFsPath; }
    const ClientTaskMetadata &getMetadata() const { return metadata; }

protected:
    // " task:<id>:<fileIndex>" and " task key:<key>" for the log lines.
    std::string taskSuffix() const;
    std::u16string wideTaskSuffix() const;
    std::string keySuffix() const;
    // Microseconds of the manager's monotonic progress clock.
    int64_t now() const;
    std::string fileType() const;
    // What a cancel leaves: state 4 with error 7 on request (reason 1), else 5.
    void setCanceledState(int32_t reason);
    // State 7 (the session stops) or 8; false, with nothing changed, when the
    // task is over already and the peer has had its last word.
    bool setPausedState(bool stopping);
    void fillTaskId(zq_pb::TaskId *id, bool wholeTask) const;
    // The relative paths kept for a resume: inline below 100 entries, else in
    // the task's list file; then the record is saved.
    static constexpr std::size_t kInlineListEntries = 100;
    void storeFileList(std::vector<std::u16string> paths);
    // The same, from `count` paths that `path` gives one at a time: a long
    // list goes to its file a slice at a time, never held whole a second time.
    void storeFileList(std::size_t count, const std::function<std::u16string(std::size_t)> &path);
    // `complete` for the whole task (file index -1) or for the current file.
    void sendCompleteRequest(int32_t error, bool wholeTask);

    std::u16string srcPath;
    std::u16string tgtPath;
    // The paths as the transfer uses them. The side on the peer keeps Windows
    // rules (a bare drive gains its root); the local side is a POSIX path text.
    std::u16string srcFsPath;
    std::u16string tgtFsPath;
    std::filesystem::path metadataPath;
    std::u16string itemName;
    ClientTaskMetadata metadata;
    bool isDirectory = false;
    int64_t lastTickTime;
    int64_t startTime;
    int32_t lastError = 1;
    int32_t flag;
    uint64_t resumeKey;
    bool resumed;
    int32_t fileIndex = -1;
    bool progressStarted = false;
    int64_t folderSize = 0;
    int64_t totalSize = 0;
    int64_t transferredSize = 0;
    int64_t lastReportedSize = 0;
    int64_t resumeBaseSize = 0;
};

} // namespace file_transfer
