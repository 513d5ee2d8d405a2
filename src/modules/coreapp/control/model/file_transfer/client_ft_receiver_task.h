#pragma once

// The download: asks the peer to send one file or folder, then answers the
// peer's asks, blocks and completions, writing each file beside its final name
// with ".downloading" appended and renaming it when the peer reports it whole.
//
//   manager->setTaskFactory(TaskType::Receive, makeReceivingTask);
//   uint64_t key = manager->createReceivingTask(u"C:\\data", u"/home/me/Downloads", u"photos", 0, 0);
//
// Every name the peer sends (the top folder, each relative path) is checked
// before anything is created: nothing outside the target folder is created,
// written, renamed or deleted.
//
// Every number the peer sends is bounded too: its list (by its bytes and the
// memory its entries take, not by their count: a list longer than a resume
// reads back is taken, and such a task says so when it is resumed), each
// listed size and their sum (file offsets). The size the peer gives when it
// asks for a file is that file's declaration (it may have changed since the
// listing): the file never gets more bytes, nor its final name with fewer; a
// file that ends short fails alone, and a peer that ends the task inside a
// file or before every file fails the task.
//
// Threading rule: every step runs on the manager's executor, one at a time.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

namespace file_transfer {

class FileReceivingTask : public FileTransferTask {
public:
    FileReceivingTask(const TaskContext &context, const TransferTaskInfo &info);
    ~FileReceivingTask() override;

    void startTask() override;
    void cancelTask(int32_t reason) override;
    void pauseTask(bool stopping) override;
    void onFtpRequest(int64_t requestId, const zq_pb::FileTransferFtpRequest &request) override;
    void onFtpResponse(int64_t requestId, const zq_pb::FileTransferFtpResponse &response) override;

private:
    void sendFileTransferRequest();
    int32_t handleStrategy();
    void processNextFile(int64_t requestId, const zq_pb::FileTransferAsk &ask);
    bool prepareNextFile(int64_t requestId, std::filesystem::path &prepared);
    // False when it answered the ask itself.
    bool isFileResumable(int64_t requestId, const std::filesystem::path &prepared, PartialFileRecord &record,
                         bool &hasRecord, bool &resumable);
    int32_t uniqueFilePath(const std::filesystem::path &path, std::filesystem::path &out);
    void receiveNextBlock(int64_t requestId, const zq_pb::FileTransferBlock &block);
    void sendAskConfirm(int64_t requestId, bool skip, int32_t error, uint64_t resumePoint);
    void sendBlockConfirm(int64_t requestId, int32_t blockId, int32_t length, int32_t code);
    void processComplete(int64_t requestId, const zq_pb::FileTransferComplete &complete);
    void sendResult(int64_t requestId, int32_t error);
    void sendComplete(int32_t error, bool wholeTask);
    void finalizeCurrentFile(int32_t code);
    void closeCurrentFile();
    bool getCurrentFileInfo(zq_pb::FileInfo &info) const;
    // The size the peer gives when it asks is the file's declaration: a file
    // that changed since it was listed is received as it is now, and the
    // task's totals follow it once, from what they counted it at. `name`: the
    // file's local path, as its resume record names it.
    void takeAskedSize(uint64_t asked, const std::u16string &name);
    // The task's totals with a file counted at `now` bytes instead of `counted`.
    void followTotal(uint64_t counted, uint64_t now);
    void initTotalSize();
    // Takes the peer's list into `files`, bounded by the memory its bytes and
    // entries take, with every size and their sum within a file offset;
    // else the code to fail with.
    int32_t takePeerList(const zq_pb::FileTransferSendResponse &answer, bool packed);
    // The task fails with `code`, its current file is dropped and the peer told.
    void failTask(int32_t code);
    void sendResponseMessage(int64_t requestId, zq_pb::RpcResponse &response);
    // The checks of the names the peer sends; a refusal writes the audit line.
    bool checkFolderName(const std::u16string &name, const char *warning, std::filesystem::path &joined) const;
    bool checkRelPath(const std::filesystem::path &base, const std::u16string &relPath,
                      std::filesystem::path &joined) const;
    std::filesystem::path targetRoot() const;

    std::vector<zq_pb::FileInfo> files;
    std::ofstream fileStream;
    std::u16string finalPath;
    std::u16string tempPath;
    std::u16string folderName;
    // The error count when the current file was asked for.
    uint32_t errorsAtAsk = 0;
    // Which listed files the peer announced (by file index - 1).
    std::vector<bool> askedFiles;
    // The open file's bytes (its resume point and the blocks written) and the
    // size declared when it was asked, past which nothing is written.
    uint64_t fileBytes = 0;
    uint64_t fileLimit = 0;
    // Files the peer left short by ending the whole task inside them.
    uint32_t shortFiles = 0;
};

} // namespace file_transfer
