#pragma once

// The facade a file-transfer user interface works through for one control
// session: it forwards every action to the session's task manager, keeps the
// callback of each one-shot remote operation until its result arrives, and
// republishes the transfers' progress and state.
//
//   auto proxy = std::make_shared<file_transfer::FileTransferProxy>(manager);
//   proxy->readDirectory(u"C:\\", [](const file_transfer::DirInfo &info) { ... }); // on the UI thread
//
// Threading rule: call the operations on the UI thread. The manager raises its
// events on its own thread; the handlers only log, copy the record and post it
// to the UI thread, guarded by the proxy's weak flag, so a result that arrives
// after the proxy is gone does nothing. The callback maps are touched on the UI
// thread only. The proxy never keeps the manager alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/multitask/unique_basic_event.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"
#include "xbase/weak_callback.h"

namespace file_transfer {

class FileTransferTaskManager;

using DirInfoCallback = std::function<void(const DirInfo &)>;
using FileOperationCallback = std::function<void(const FileOperationResult &)>;

class FileTransferProxy : public xbase::SupportWeakCallback {
public:
    // The proxy's own error codes in a result record.
    static constexpr int32_t kManagerGone = -1;
    static constexpr int32_t kNotStarted = -2;

    explicit FileTransferProxy(const std::shared_ptr<FileTransferTaskManager> &manager);
    ~FileTransferProxy() override;
    FileTransferProxy(const FileTransferProxy &) = delete;
    FileTransferProxy &operator=(const FileTransferProxy &) = delete;

    UniqueBasicEvent<TaskStateChange> taskStateChangedEvent;
    UniqueBasicEvent<TaskProgressChange> taskProgressChangedEvent;

    bool createReceivingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                             const std::u16string &itemName, int32_t flag, uint64_t resumeKey, uint64_t &taskKey);
    bool createSendingTask(const std::u16string &srcPath, const std::u16string &tgtPath, const std::u16string &itemName,
                           int32_t flag, uint64_t resumeKey, uint64_t &taskKey);
    bool createDirectory(const std::u16string &path, FileOperationCallback callback);
    bool readDirectory(const std::u16string &path, DirInfoCallback callback);
    bool removeDirectory(const std::u16string &path, FileOperationCallback callback);
    bool removeFile(const std::u16string &path, FileOperationCallback callback);
    bool renameFile(const std::u16string &path, const std::u16string &newName, FileOperationCallback callback);
    bool pauseTask(uint64_t taskKey);
    bool pauseTasks(const std::vector<uint64_t> &taskKeys);
    bool removeTask(uint64_t taskKey);
    bool startTask(uint64_t taskKey);
    bool startTasks(const std::vector<uint64_t> &taskKeys);
    bool terminateTask(uint64_t taskKey);

private:
    using FileOperationMap = std::unordered_map<uint64_t, FileOperationCallback>;

    // Runs the job with the manager; false when the manager is gone.
    bool withManager(const std::function<void(FileTransferTaskManager &)> &job);
    // The common path of the one-shot operations that answer with a
    // FileOperationResult: start, then keep the callback under the key.
    bool startFileOperation(const std::u16string &path, const std::function<uint64_t(FileTransferTaskManager &)> &start,
                            FileOperationMap &map, FileOperationCallback callback);
    void onRemoveFileResult(const void *, FileOperationResult &result);
    void onRemoveDirResult(const void *, FileOperationResult &result);
    void onCreateDirResult(const void *, FileOperationResult &result);
    void onRenameResult(const void *, FileOperationResult &result);
    void onDirInfo(const void *, DirInfo &info);
    void onTaskStateChanged(const void *, TaskStateChange &change);
    void onTaskProgressChanged(const void *, TaskProgressChange &progress);
    // Posts the result to the UI thread, where its callback is taken from the map.
    void deliver(FileOperationResult result, FileOperationMap FileTransferProxy::*map, const char *mapName);
    void subscribe(FileTransferTaskManager &manager, bool add);

    std::weak_ptr<FileTransferTaskManager> manager;
    std::unordered_map<uint64_t, DirInfoCallback> queryFileListCallbackMap;
    FileOperationMap createDirectoryCallbackMap;
    FileOperationMap removeFileCallbackMap;
    FileOperationMap renameFileCallbackMap;
};

} // namespace file_transfer
