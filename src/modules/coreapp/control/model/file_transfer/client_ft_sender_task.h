#pragma once

// The upload: one local file, or a local folder with everything below it, sent
// to the peer file by file in blocks of 204800 bytes, with a resume record
// written at every file boundary.
//
//   manager->setTaskFactory(TaskType::Send, makeSenderTask);
//   uint64_t key = manager->createSendingTask(u"/home/me", u"C:\\data", u"photos", 0, 0);
//
// Threading rule: every step runs on the manager's executor, one at a time (the
// start, the peer's answers, pause, cancel and the fast block steps, which the
// executor runs later through a weak reference). Only interrupt() comes from
// other threads: it ends a folder walk that is under way.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

namespace file_transfer {

class FileSenderTask : public FileTransferTask, public std::enable_shared_from_this<FileSenderTask> {
public:
    static constexpr std::size_t kBlockSize = 204800;
    // Fast block mode: the step after an accepted block, and after a refused one.
    static constexpr int64_t kAcceptedStepMicros = 1000;
    static constexpr int64_t kRefusedStepMicros = 10000;

    struct FileItem {
        std::u16string rel_path; // backslash separators, as it travels
        int64_t size = 0;
        int64_t modified_time = 0;
        // False when the local name cannot travel unchanged (a backslash in a
        // name, bytes that are not UTF-8): such a file counts as missing.
        bool sendable = true;
    };

    FileSenderTask(const TaskContext &context, const TransferTaskInfo &info);
    ~FileSenderTask() override;

    void startTask() override;
    void cancelTask(int32_t reason) override;
    void pauseTask(bool stopping) override;
    void onFtpRequest(int64_t requestId, const zq_pb::FileTransferFtpRequest &request) override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;
    void interrupt() override;

    const std::vector<FileItem> &getFiles() const { return files; }

private:
    bool getFiles();
    bool getFilesFromMetaData();
    void saveFileLists();
    void sendFileTransferRequest();
    void sendNextFile();
    bool getFileItem(FileItem &item) const;
    void handleAskConfirm(const zq_pb::FileTransferConfirm &confirm);
    bool readNextBlock();
    void sendNextBlock();
    void handleBlockConfirm(const zq_pb::FileTransferBlockConfirm &confirm);
    void sendComplete(int32_t error, bool wholeTask);
    std::filesystem::path getFilePath(const std::u16string &relPath) const;
    bool fastMode() const;
    void scheduleBlockStep(uint64_t generation, int64_t dueMicros);

    std::vector<FileItem> files;
    // The block on its way: one request reused for every block, whose data is
    // the block buffer (kBlockSize bytes, allocated once). A block is read
    // straight into what is sent, and a refused one stays there to be offered
    // again.
    zq_pb::RpcRequest block_request;
    int64_t pending_length = 0;
    std::filesystem::path current_path;
    std::set<std::u16string> peer_existing_files;
    int32_t current_index = 0;
    std::ifstream input_file;
    int32_t block_id = 0;
    int32_t last_block_id = 0;
    int32_t confirmed_block_id = 0;
    bool read_complete = false;
    // Changes whenever the task leaves a file or starts its blocks, so that a
    // fast block step queued for an earlier file does nothing.
    uint64_t blockGeneration = 0;
    // When the running fast block step was due, on the executor's clock.
    int64_t blockDue = 0;
    std::atomic<bool> interrupted{false};
};

} // namespace file_transfer
