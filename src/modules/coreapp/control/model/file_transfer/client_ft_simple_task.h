#pragma once

// One-shot operations on the peer's file system: each sends one request, turns
// the one response into an event of its manager and is done (states 0, 3, 6).
// They raise no state or progress events and cannot be paused or canceled. A
// peer-side failure is not a failure of the task: it travels in the event.
// Like every task, they run on their manager's executor (client_ft_task.h).

#include <functional>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>

#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

namespace file_transfer {

class ClientSimpleTask : public BaseTask {
public:
    explicit ClientSimpleTask(const TaskContext &context);

    void setState(int32_t newState) override;
    void cancelTask(int32_t reason) override;
    void pauseTask(bool stopping) override;

protected:
    // Unless the task has no request sender (then nothing happens and the state
    // stays 0): logs the start line, sends the request with this task's id,
    // filled by the caller, on the text path, and moves to state 3 whatever the
    // send reported.
    void sendOneShot(const std::u16string &startLog, const std::function<void(zq_pb::FileTransferFtpRequest &)> &fill);
    // False (logged) unless the request is out and unanswered and the answer
    // carries the field this operation expects.
    bool acceptResponse(bool hasExpectedField, const char *missingLog) const;
    // Raises the event (when the task has a manager) and completes the task.
    template <class Record> void finish(Poco::BasicEvent<Record> FileTransferTaskManager::*event, Record &record);
    // The same for the operations whose record names the task's own path.
    void finishOperation(Poco::BasicEvent<FileOperationResult> FileTransferTaskManager::*event, const char16_t *logName,
                         const std::u16string &path, int32_t error);
    std::u16string idText() const;
};

class CreateDirectoryTask : public ClientSimpleTask {
public:
    CreateDirectoryTask(const TaskContext &context, const std::u16string &path);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    std::u16string path;
};

class FileExistsTask : public ClientSimpleTask {
public:
    FileExistsTask(const TaskContext &context, const std::u16string &path, std::vector<std::u16string> names);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    std::u16string path;
    std::vector<std::u16string> names;
};

class ReadDirectoryTask : public ClientSimpleTask {
public:
    ReadDirectoryTask(const TaskContext &context, const std::u16string &path);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;
    const std::u16string &getPath() const { return path; }

private:
    std::u16string path;
};

class RemoveDirectoryTask : public ClientSimpleTask {
public:
    RemoveDirectoryTask(const TaskContext &context, const std::u16string &path);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    std::u16string path;
};

class RemoveFileTask : public ClientSimpleTask {
public:
    RemoveFileTask(const TaskContext &context, const std::u16string &path);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    std::u16string path;
};

class RenameFileTask : public ClientSimpleTask {
public:
    RenameFileTask(const TaskContext &context, const std::u16string &path, const std::u16string &newName);
    void startTask() override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    std::u16string path;
    std::u16string newName;
};

} // namespace file_transfer
