/*
 * Lets a test drive a FileTransferTaskManager by hand and read back what it did. The fixture's
 * factory builds a TestTransfer for both directions and keeps a shared pointer in created, so a
 * test can inspect the calls a task received. Outgoing requests land in sent and sentFast, and the
 * manager's events are copied into the vectors of Events. sentMutex guards sent, sentFast and
 * created; TestTransfer and Events have no lock, so read them once the work that fills them has
 * finished.
 */
#pragma once

// Shared pieces of the file-transfer tests: a small transfer task that records
// what its manager asks of it, an event recorder, and a manager fixture with
// capturing senders, a hand-driven tick and a settable progress clock.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <Poco/Delegate.h>
#include <QThread>
#include <gtest/gtest.h>

#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "support/log_capture.h"

namespace ft_test {

using namespace file_transfer;

// Stands in for the upload and download classes: it starts, pauses and cancels
// the way they must (Parts of the base contract), and records the calls.
class TestTransfer : public FileTransferTask {
public:
    using FileTransferTask::FileTransferTask;

    void startTask() override {
        FileTransferTask::startTask();
        ++starts;
        // Start, pause and cancel each overwrite this, so it holds the thread of the latest of
        // those calls.
        thread = QThread::currentThread();
    }
    void cancelTask(int32_t reason) override {
        cancelReasons.push_back(reason);
        thread = QThread::currentThread();
        // Reason 1 ends in Canceled with last error 7; another reason ends in Failed and leaves
        // the last error alone. The error goes first, so it is in place when the state changes.
        if (reason == 1) {
            setLastError(7);
            setState(TaskState::Canceled);
        } else {
            setState(TaskState::Failed);
        }
    }
    void pauseTask(bool stopping) override {
        pauses.push_back(stopping);
        thread = QThread::currentThread();
        // Without a sender the message is skipped, but the state below still changes.
        if (sendRequest) { // a real task tells the peer
            zq_pb::RpcRequest request;
            // The task's id doubles as the request id, so the message names the task that paused.
            request.mutable_request_header()->set_request_id(taskId);
            request.mutable_file_transfer_ftp_request()->mutable_complete()->set_error(zq_pb::FT_PAUSED);
            sendRequest(request, false);
        }
        setState(stopping ? TaskState::Stopped : TaskState::Paused);
    }
    // Keeps the id and ignores the payload, so no file data moves through this class.
    void onFtpRequest(int64_t requestId, const zq_pb::FileTransferFtpRequest &) override {
        requestIds.push_back(requestId);
    }
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &) override {
        responseIds.push_back(requestId);
    }

    // The protected parts the tests look at.
    using FileTransferTask::fileIndex;
    using FileTransferTask::isDirectory;
    using FileTransferTask::metadata;
    using FileTransferTask::metadataPath;
    using FileTransferTask::transferredSize;

    // A count rather than a flag: a second start of the same object shows as 2.
    int starts = 0;
    std::vector<int32_t> cancelReasons;
    std::vector<bool> pauses;
    std::vector<int64_t> requestIds, responseIds;
    // Stays null until the first start, pause or cancel; the two onFtp methods do not touch it.
    QThread *thread = nullptr;
};

// Records every event of a manager.
class Events {
public:
    // The delegates hold a plain pointer to this object, so it must not move and must be destroyed
    // before the manager.
    explicit Events(FileTransferTaskManager &m) : manager_(m) {
        m.taskStateChangedEvent += Poco::delegate(this, &Events::onState);
        m.taskProgressChangedEvent += Poco::delegate(this, &Events::onProgress);
        m.dirInfoEvent += Poco::delegate(this, &Events::onDir);
        m.fileExistsResultEvent += Poco::delegate(this, &Events::onExists);
        m.createDirResultEvent += Poco::delegate(this, &Events::onCreateDir);
        m.removeDirResultEvent += Poco::delegate(this, &Events::onRemoveDir);
        m.removeFileResultEvent += Poco::delegate(this, &Events::onRemoveFile);
        m.renameResultEvent += Poco::delegate(this, &Events::onRename);
    }
    // Poco finds a delegate to remove by comparing target and method, so a newly made equal one
    // matches. A subscription left behind would call into a destroyed object.
    ~Events() {
        manager_.taskStateChangedEvent -= Poco::delegate(this, &Events::onState);
        manager_.taskProgressChangedEvent -= Poco::delegate(this, &Events::onProgress);
        manager_.dirInfoEvent -= Poco::delegate(this, &Events::onDir);
        manager_.fileExistsResultEvent -= Poco::delegate(this, &Events::onExists);
        manager_.createDirResultEvent -= Poco::delegate(this, &Events::onCreateDir);
        manager_.removeDirResultEvent -= Poco::delegate(this, &Events::onRemoveDir);
        manager_.removeFileResultEvent -= Poco::delegate(this, &Events::onRemoveFile);
        manager_.renameResultEvent -= Poco::delegate(this, &Events::onRename);
    }

    // Empties the records but keeps the subscriptions, so a test can look at the events of its
    // next step alone.
    void clear() {
        states.clear();
        progress.clear();
        dirs.clear();
        exists.clear();
        createDir.clear();
        removeDir.clear();
        removeFile.clear();
        rename.clear();
    }

    std::vector<TaskStateChange> states;
    std::vector<TaskProgressChange> progress;
    std::vector<DirInfo> dirs;
    std::vector<FileExistsResult> exists;
    std::vector<FileOperationResult> createDir, removeDir, removeFile, rename;

private:
    // The argument is a reference handed over for the call, so these handlers store copies.
    void onState(const void *, TaskStateChange &c) { states.push_back(c); }
    void onProgress(const void *, TaskProgressChange &c) { progress.push_back(c); }
    void onDir(const void *, DirInfo &c) { dirs.push_back(c); }
    void onExists(const void *, FileExistsResult &c) { exists.push_back(c); }
    void onCreateDir(const void *, FileOperationResult &c) { createDir.push_back(c); }
    void onRemoveDir(const void *, FileOperationResult &c) { removeDir.push_back(c); }
    void onRemoveFile(const void *, FileOperationResult &c) { removeFile.push_back(c); }
    void onRename(const void *, FileOperationResult &c) { rename.push_back(c); }

    FileTransferTaskManager &manager_;
};

// A manager without automatic ticks, on a clock the test moves, with senders
// that keep what they are given.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ManagerOptions options;
        options.tickIntervalMs = 0;
        // Read through this at each call, so a move by advanceMs shows at the manager's next
        // reading.
        options.clock = [this] { return clock.load(); };
        manager = std::make_unique<FileTransferTaskManager>(features, options);
        // One lock covers both vectors, so sent[i] and sentFast[i] describe the same request.
        manager->sendRequest = [this](const zq_pb::RpcRequest &request, bool fast) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(request);
            sentFast.push_back(fast);
            return true;
        };
        // Reported as delivered and then dropped: responses do not appear in sent.
        manager->sendResponse = [](const zq_pb::RpcResponse &) { return true; };
        const TransferTaskFactory factory = [this](const TaskContext &context, const TransferTaskInfo &info) {
            auto task = std::make_shared<TestTransfer>(context, info);
            std::lock_guard<std::mutex> lock(sentMutex);
            // The same object the manager gets, kept under its concrete type. Sends and receives
            // share this list in order of creation.
            created.push_back(task);
            return std::shared_ptr<FileTransferTask>(task);
        };
        manager->setTaskFactory(TaskType::Send, factory);
        manager->setTaskFactory(TaskType::Receive, factory);
        events = std::make_unique<Events>(*manager);
    }
    // The recorder goes first because its destructor uses the manager. The manager goes here, not
    // with the members, since sentMutex and sent are declared after it and would be destroyed
    // before it while its senders still refer to them.
    void TearDown() override {
        events.reset();
        manager.reset();
    }

    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<zq_pb::RpcRequest> sentRequests() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent;
    }
    void clearSent() {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.clear();
        sentFast.clear();
    }
    // Starts from an empty flag message, so the other features are at their defaults.
    void setPeerLevel(int32_t ftp) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_file_transfer_ftp(ftp);
        features->set_peer_feature(flags);
    }
    // The clock counts microseconds: advanceMs(250) adds 250000. It moves time only and runs no
    // tick.
    void advanceMs(int64_t ms) { clock += ms * 1000; }

    quillon::test::LogCapture log;
    std::atomic<int64_t> clock{5'000'000'000LL};
    std::shared_ptr<common::FeatureHelper> features = std::make_shared<common::FeatureHelper>();
    std::unique_ptr<FileTransferTaskManager> manager;
    std::unique_ptr<Events> events;
    std::mutex sentMutex;
    std::vector<zq_pb::RpcRequest> sent;
    std::vector<bool> sentFast;
    std::vector<std::shared_ptr<TestTransfer>> created;
};

} // namespace ft_test
