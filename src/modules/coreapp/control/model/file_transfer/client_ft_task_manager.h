#pragma once

// The registry and engine room of the file-transfer client of one control
// session: it makes task ids and keys, creates the tasks, ticks them, starts
// waiting uploads and downloads (at most five of each at a time), routes the
// peer's messages to them and carries out pause, cancel and stop.
//
//   auto manager = std::make_shared<file_transfer::FileTransferTaskManager>(featureHelper);
//   manager->sendRequest = [session](const zq_pb::RpcRequest &r, bool fast) { return session->sendRpcRequest(r, fast);
//   }; manager->sendResponse = ...; uint64_t key = manager->readDirectory(u"D:\\");   // answered through dirInfoEvent
//
// Threading rule: the manager owns one executor thread, and every step of every
// task runs there, one at a time: the ticks and the scheduling, the peer's
// messages (onRequest/onResponse may be called from any thread; they hand the
// message over), pauses, cancels, stops and the one-shot starts. Events are
// raised on the executor, except the first state change of an upload or
// download, which its constructor raises on the creating thread. The registry
// has its own lock and is never held while a task runs or an event is raised,
// so a delegate may call back into the manager. stopAllTasks and the destructor
// wait for the executor, so no task reaches a sender or an event of a manager
// that is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/BasicEvent.h>

#include "biz_common/utils/feature_flag_helper.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

namespace MultiTask {
class TaskThread;
}

namespace file_transfer {

struct TaskEntry {
    int32_t taskId = 0;
    uint64_t taskKey = 0;
    std::shared_ptr<BaseTask> task;
};

// Builds the upload (type 2) or download (type 1) class.
using TransferTaskFactory =
    std::function<std::shared_ptr<FileTransferTask>(const TaskContext &, const TransferTaskInfo &)>;

struct ManagerOptions {
    // Period of the tick; the first tick runs at once. 0 runs no tick by
    // itself: a test drives them with runTick().
    uint32_t tickIntervalMs = 1000;
    // Microseconds of a monotonic clock for progress and elapsed times; the
    // steady clock when empty.
    std::function<int64_t()> clock;
};

class FileTransferTaskManager {
public:
    explicit FileTransferTaskManager(std::shared_ptr<common::FeatureHelper> featureHelper, ManagerOptions options = {});
    ~FileTransferTaskManager();
    FileTransferTaskManager(const FileTransferTaskManager &) = delete;
    FileTransferTaskManager &operator=(const FileTransferTaskManager &) = delete;

    Poco::BasicEvent<FileOperationResult> removeFileResultEvent;
    Poco::BasicEvent<FileOperationResult> removeDirResultEvent;
    Poco::BasicEvent<FileOperationResult> createDirResultEvent;
    Poco::BasicEvent<FileOperationResult> renameResultEvent;
    Poco::BasicEvent<FileExistsResult> fileExistsResultEvent;
    Poco::BasicEvent<DirInfo> dirInfoEvent;
    Poco::BasicEvent<TaskStateChange> taskStateChangedEvent;
    Poco::BasicEvent<TaskProgressChange> taskProgressChangedEvent;

    // Set by the session right after construction; every new task gets copies.
    RequestSender sendRequest;
    ResponseSender sendResponse;

    std::shared_ptr<common::FeatureHelper> getFeatureHelper() const;
    // Replaces the class that createSendingTask / createReceivingTask build
    // (FileSenderTask and FileReceivingTask unless a test installs its own).
    void setTaskFactory(int32_t type, TransferTaskFactory factory);

    // Each returns the new task's key, or 0 when no task was created.
    uint64_t createSendingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                               const std::u16string &itemName, int32_t flag, uint64_t resumeKey);
    uint64_t createReceivingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                                 const std::u16string &itemName, int32_t flag, uint64_t resumeKey);
    uint64_t createDirectory(const std::u16string &path);
    uint64_t removeDirectory(const std::u16string &path);
    uint64_t removeFile(const std::u16string &path);
    uint64_t renameFile(const std::u16string &path, const std::u16string &newName);
    uint64_t checkFileExists(const std::u16string &path, std::vector<std::u16string> names);
    uint64_t readDirectory(const std::u16string &path);

    void pauseTask(uint64_t taskKey);
    void cancelTask(uint64_t taskKey);
    // Waiting tasks are started by the scheduler; this does nothing.
    void startTask(uint64_t taskKey);
    void removeTask(uint64_t taskKey);
    // Returns once every task it took out of the registry has been paused.
    void stopAllTasks();
    void clearAllTasks();
    void clearRemoteMetadata(const std::u16string &uniqueId);
    // The message is handed over to the executor: a caller that moves it in
    // spares a copy of a file block.
    void onRequest(zq_pb::RpcRequest request);
    void onResponse(zq_pb::RpcResponse response);
    // A peer message's bytes: when they are one file block request, it is
    // handed over as onRequest does, its bytes copied once into the memory of
    // an earlier block (a block's own fresh memory costs more than the copy);
    // false leaves the message to the caller's parse.
    bool onBlockMessage(std::string_view message);
    // Starts the first deferred read of a folder that has no read in flight.
    void scheduleReadDirectory();

    // A process-wide sequence shared by every manager: the new task id, and its
    // key (the Unix time's low 32 bits over the id).
    static int32_t generateTaskId(uint64_t &taskKey);
    static int32_t generateRequestId();

    // For the tasks: run a step on the executor later, or when the executor's
    // clock (executorMicros) reaches a due time; read the progress clock.
    void post(std::function<void()> job, uint32_t delayMs = 0);
    void postAt(std::function<void()> job, int64_t dueMicros);
    int64_t executorMicros() const;
    bool onExecutor() const;
    int64_t nowMicros() const;
    static int64_t monotonicMicros();

    // For tests: one tick on the executor, and a wait until every job due now
    // has run.
    void runTick();
    void waitIdle();

private:
    uint64_t createTransferTask(int32_t type, const TransferTaskInfo &info);
    template <class Task, class... Args> uint64_t createSimpleTask(int32_t type, Args &&...args);
    void addTask(uint64_t taskKey, int32_t taskId, std::shared_ptr<BaseTask> task);
    std::shared_ptr<BaseTask> findTaskById(int32_t taskId);
    std::shared_ptr<BaseTask> findTaskByKey(uint64_t taskKey);
    void onTimer();
    void scheduleTasks();
    void startDeferredRead();
    void cancelJob(uint64_t taskKey);
    void routeRequest(const zq_pb::RpcRequest &request);
    void routeResponse(const zq_pb::RpcResponse &response);
    // Runs the job on the executor and waits for it (at once when already there).
    void runAndWait(const std::function<void()> &job);
    // Keeps a written block's memory for the next block's bytes.
    void keepBlockBuffer(std::string &&buffer);

    std::shared_ptr<common::FeatureHelper> featureHelper;
    const ManagerOptions options;
    std::mutex tasksMutex;
    std::vector<TaskEntry> tasks;
    std::mutex factoriesMutex;
    std::map<int32_t, TransferTaskFactory> factories;
    std::unique_ptr<MultiTask::TaskThread> executor;
    std::mutex blockBuffersMutex;
    std::vector<std::string> blockBuffers;
};

} // namespace file_transfer
