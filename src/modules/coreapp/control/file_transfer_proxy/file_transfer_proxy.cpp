/*
 * Turns the task manager's keyed, event-based answers into one callback per request. An operation
 * calls the manager through a temporary strong pointer, gets back a key and files the caller's
 * callback under it. The matching event handler later posts the result to the UI thread, where the
 * key finds the callback, which is removed and then run. Transfer tasks keep no callback: their
 * keys go back to the caller, and their state and progress are re-raised as the proxy's own
 * events.
 */
#include "modules/coreapp/control/file_transfer_proxy/file_transfer_proxy.h"

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "modules/coreapp/core_application.h"

namespace file_transfer {

// The parameter hides the member of the same name, so the body tests and uses the caller's strong
// pointer, while the member holds only a weak one. A null manager is accepted: nothing is
// subscribed, and later operations behave as if the manager were gone.
FileTransferProxy::FileTransferProxy(const std::shared_ptr<FileTransferTaskManager> &manager) : manager(manager) {
    if (manager) {
        subscribe(*manager, true);
    }
}

// If the manager has already been destroyed, its events went with it and there is nothing to
// detach from. Otherwise the local strong pointer keeps it alive until the last handler is
// removed.
FileTransferProxy::~FileTransferProxy() {
    if (const std::shared_ptr<FileTransferTaskManager> owner = manager.lock()) {
        subscribe(*owner, false);
    }
}

// Adding and removing share one list of delegates so that the two stay in step. Poco compares
// delegates by target object and method, so the fresh ones built for removal match those added
// earlier. A new event needs a line in both branches.
void FileTransferProxy::subscribe(FileTransferTaskManager &m, bool add) {
    const auto removeFile = Poco::delegate(this, &FileTransferProxy::onRemoveFileResult);
    const auto removeDir = Poco::delegate(this, &FileTransferProxy::onRemoveDirResult);
    const auto createDir = Poco::delegate(this, &FileTransferProxy::onCreateDirResult);
    const auto rename = Poco::delegate(this, &FileTransferProxy::onRenameResult);
    const auto dirInfo = Poco::delegate(this, &FileTransferProxy::onDirInfo);
    const auto state = Poco::delegate(this, &FileTransferProxy::onTaskStateChanged);
    const auto progress = Poco::delegate(this, &FileTransferProxy::onTaskProgressChanged);
    if (add) {
        m.removeFileResultEvent += removeFile;
        m.removeDirResultEvent += removeDir;
        m.createDirResultEvent += createDir;
        m.renameResultEvent += rename;
        m.dirInfoEvent += dirInfo;
        m.taskStateChangedEvent += state;
        m.taskProgressChangedEvent += progress;
    } else {
        m.removeFileResultEvent -= removeFile;
        m.removeDirResultEvent -= removeDir;
        m.createDirResultEvent -= createDir;
        m.renameResultEvent -= rename;
        m.dirInfoEvent -= dirInfo;
        m.taskStateChangedEvent -= state;
        m.taskProgressChangedEvent -= progress;
    }
}

bool FileTransferProxy::createReceivingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                                            const std::u16string &itemName, int32_t flag, uint64_t resumeKey,
                                            uint64_t &taskKey) {
    // The job runs before withManager returns, so capturing the arguments by reference is sound.
    // On false, taskKey keeps the value the caller gave it.
    return withManager([&](FileTransferTaskManager &m) {
        taskKey = m.createReceivingTask(srcPath, tgtPath, itemName, flag, resumeKey);
    });
}

bool FileTransferProxy::createSendingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                                          const std::u16string &itemName, int32_t flag, uint64_t resumeKey,
                                          uint64_t &taskKey) {
    return withManager([&](FileTransferTaskManager &m) {
        taskKey = m.createSendingTask(srcPath, tgtPath, itemName, flag, resumeKey);
    });
}

bool FileTransferProxy::startFileOperation(const std::u16string &path,
                                           const std::function<uint64_t(FileTransferTaskManager &)> &start,
                                           FileOperationMap &map, FileOperationCallback callback) {
    // This record serves both failure paths. The callback then runs synchronously, before the
    // method returns false, so a caller hears of the failure twice and should handle it in one
    // place only.
    FileOperationResult failed;
    failed.path = path;
    const std::shared_ptr<FileTransferTaskManager> owner = manager.lock();
    if (!owner) {
        failed.error = kManagerGone;
        if (callback) {
            callback(failed);
        }
        return false;
    }
    // Key 0 means that the manager started nothing, so no result can be expected and the callback
    // must be answered here with kNotStarted.
    const uint64_t key = start(*owner);
    if (key == 0) {
        LOG_INFO(nullptr) << "Task has been canceled";
        failed.error = kNotStarted;
        if (callback) {
            callback(failed);
        }
        return false;
    }
    // The result is looked up by a task posted to this same UI thread, so it can't run before this
    // line, even if the manager answers at once. An empty callback is stored too, which lets
    // deliver find the key and merely skip the call.
    map[key] = std::move(callback);
    return true;
}

bool FileTransferProxy::createDirectory(const std::u16string &path, FileOperationCallback callback) {
    return startFileOperation(
        path, [&path](FileTransferTaskManager &m) { return m.createDirectory(path); }, createDirectoryCallbackMap,
        std::move(callback));
}

// Shares removeFileCallbackMap with removeFile, so the keys of both kinds of removal must differ.
// If the manager returns 7, the callback waits under 7 there, and onRemoveDirResult has to search
// that same map.
bool FileTransferProxy::removeDirectory(const std::u16string &path, FileOperationCallback callback) {
    return startFileOperation(
        path, [&path](FileTransferTaskManager &m) { return m.removeDirectory(path); }, removeFileCallbackMap,
        std::move(callback));
}

bool FileTransferProxy::removeFile(const std::u16string &path, FileOperationCallback callback) {
    return startFileOperation(
        path, [&path](FileTransferTaskManager &m) { return m.removeFile(path); }, removeFileCallbackMap,
        std::move(callback));
}

bool FileTransferProxy::renameFile(const std::u16string &path, const std::u16string &newName,
                                   FileOperationCallback callback) {
    return startFileOperation(
        path, [&path, &newName](FileTransferTaskManager &m) { return m.renameFile(path, newName); },
        renameFileCallbackMap, std::move(callback));
}

// Follows the same steps as startFileOperation, but is written out because its record and callback
// types are different. A change to the failure handling belongs in both.
bool FileTransferProxy::readDirectory(const std::u16string &path, DirInfoCallback callback) {
    DirInfo failed;
    failed.path = path;
    const std::shared_ptr<FileTransferTaskManager> owner = manager.lock();
    if (!owner) {
        failed.error = kManagerGone;
        if (callback) {
            callback(failed);
        }
        return false;
    }
    const uint64_t key = owner->readDirectory(path);
    if (key == 0) {
        LOG_INFO(nullptr) << "Task has been canceled";
        failed.error = kNotStarted;
        if (callback) {
            callback(failed);
        }
        return false;
    }
    queryFileListCallbackMap[key] = std::move(callback);
    return true;
}

// The strong pointer keeps the manager alive for the whole job. True says only that the job ran,
// not that the manager accepted what was asked.
bool FileTransferProxy::withManager(const std::function<void(FileTransferTaskManager &)> &job) {
    const std::shared_ptr<FileTransferTaskManager> owner = manager.lock();
    if (!owner) {
        return false;
    }
    job(*owner);
    return true;
}

bool FileTransferProxy::pauseTask(uint64_t taskKey) {
    // The braces make a list holding this one key, not a list of that length.
    return pauseTasks({taskKey});
}

// The manager is locked once for the whole batch, so it can't vanish between two keys. An empty
// list still returns true while the manager exists.
bool FileTransferProxy::pauseTasks(const std::vector<uint64_t> &taskKeys) {
    return withManager([&taskKeys](FileTransferTaskManager &m) {
        for (uint64_t key : taskKeys) {
            m.pauseTask(key);
        }
    });
}

bool FileTransferProxy::removeTask(uint64_t taskKey) {
    return withManager([taskKey](FileTransferTaskManager &m) { m.removeTask(taskKey); });
}

bool FileTransferProxy::startTask(uint64_t taskKey) {
    return startTasks({taskKey});
}

bool FileTransferProxy::startTasks(const std::vector<uint64_t> &taskKeys) {
    return withManager([&taskKeys](FileTransferTaskManager &m) {
        for (uint64_t key : taskKeys) {
            m.startTask(key);
        }
    });
}

bool FileTransferProxy::terminateTask(uint64_t taskKey) {
    return withManager([taskKey](FileTransferTaskManager &m) {
        LOG_INFO(nullptr) << "task:" << taskKey;
        m.cancelTask(taskKey);
    });
}

// --- results, on the manager's thread ----------------------------------------

void FileTransferProxy::deliver(FileOperationResult result, FileOperationMap FileTransferProxy::*map,
                                const char *mapName) {
    // The result is held by value because the event's argument may not outlive the handler. The
    // map travels as a member pointer and is only resolved inside the posted task, so the
    // manager's thread never touches it.
    postUiTask(toWeakCallback([this, result = std::move(result), map, mapName] {
                   FileOperationMap &callbacks = this->*map;
                   const auto it = callbacks.find(result.taskKey);
                   if (it == callbacks.end()) {
                       LOG_INFO(nullptr) << mapName << " not found: " << result.taskKey;
                       return;
                   }
                   // The callback is moved out and its entry erased before the call, because it
                   // may start another operation that inserts into this map and invalidates the
                   // iterator. A second result with the same key finds no entry and is only
                   // logged.
                   const FileOperationCallback callback = std::move(it->second);
                   callbacks.erase(it);
                   if (callback) {
                       callback(result);
                   }
               }),
               0, false);
}

void FileTransferProxy::onRemoveFileResult(const void *, FileOperationResult &result) {
    deliver(result, &FileTransferProxy::removeFileCallbackMap, "removeFileCallbackMap");
}

void FileTransferProxy::onRemoveDirResult(const void *, FileOperationResult &result) {
    // Must name the map that removeDirectory fills, which is the one for files.
    deliver(result, &FileTransferProxy::removeFileCallbackMap, "removeFileCallbackMap");
}

void FileTransferProxy::onCreateDirResult(const void *, FileOperationResult &result) {
    deliver(result, &FileTransferProxy::createDirectoryCallbackMap, "createDirectoryCallbackMap");
}

void FileTransferProxy::onRenameResult(const void *, FileOperationResult &result) {
    deliver(result, &FileTransferProxy::renameFileCallbackMap, "renameFileCallbackMap");
}

void FileTransferProxy::onDirInfo(const void *, DirInfo &info) {
    // Does for directory listings what deliver does for the other results, including the erase
    // before the call, so a callback may itself read the next directory.
    postUiTask(toWeakCallback([this, info] {
                   const auto it = queryFileListCallbackMap.find(info.taskKey);
                   if (it == queryFileListCallbackMap.end()) {
                       LOG_INFO(nullptr) << "queryFileListCallbackMap not found: " << info.taskKey;
                       return;
                   }
                   const DirInfoCallback callback = std::move(it->second);
                   queryFileListCallbackMap.erase(it);
                   if (callback) {
                       callback(info);
                   }
               }),
               0, false);
}

void FileTransferProxy::onTaskStateChanged(const void *, TaskStateChange &change) {
    LOG_INFO(nullptr) << "task_id: " << change.taskKey << ", state: " << change.newState
                      << ", err: " << change.errorCode;
    // Subscribers see the proxy as the sender, not the manager. The lambda is mutable so that its
    // own copy of the record can be passed on as a modifiable argument.
    postUiTask(toWeakCallback([this, change]() mutable { taskStateChangedEvent.notify(this, change); }), 0, false);
}

void FileTransferProxy::onTaskProgressChanged(const void *, TaskProgressChange &progress) {
    LOG_INFO(nullptr) << "task_id: " << progress.taskKey << ", speed: " << progress.speed
                      << ", time_left: " << progress.remainingSeconds << ", total_size: " << progress.totalSize
                      << ", downloaded_bytes: " << progress.transferredSize;
    postUiTask(toWeakCallback([this, progress]() mutable { taskProgressChangedEvent.notify(this, progress); }), 0,
               false);
}

} // namespace file_transfer
