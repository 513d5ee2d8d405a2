#pragma once

// The controlled device's file server: the far side of uploads and downloads.
// It serves one local folder, where the peer path C:\data (any letter case)
// names the folder itself and C:\data\a\b lies below it; nothing else is
// reachable. Uploads land there, with their partial files kept in "svr_"
// records so that a resumed upload goes on where the bytes end; downloads are
// driven from here: the list in name order, then ask, blocks, completion, file
// after file, each ask declaring the file as it is then (it may have changed
// since the listing) and no more of it sent, with up to `blockWindow` blocks
// on their way before the first is confirmed (the client writes each block as
// it comes and confirms each one). It also answers the one-shot operations on
// the served folder: list, create, remove, rename and which names exist. Every
// path and name from the client is checked: nothing outside the folder is
// touched, and the folder itself is never removed or renamed.
//
//   streamer_peer::FileServer server(folder, [&](const zq_pb::RpcRequest &r) { manager->onRequest(r); },
//                                    [&](const zq_pb::RpcResponse &r) { manager->onResponse(r); });
//   manager->sendRequest = [&](const zq_pb::RpcRequest &r, bool) { server.handleRequest(r); return true; };
//   manager->sendResponse = [&](const zq_pb::RpcResponse &r) { server.handleResponse(r); return true; };
//
// Threads: every entry point takes one mutex; the sinks are called after it is
// released, so a sink may call back into the server.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rpc_main.pb.h"

namespace streamer_peer {

// What a test makes the server do. Keys of the per-file maps are relative paths
// as they travel (backslash separators).
struct FileServerScript {
    int32_t ftpLevel = 2; // ff_file_transfer_ftp: lists travel packed at 2 and above
    // Upload: answer the ask of this file with this resume point.
    std::map<std::string, uint64_t> resumePoints;
    // Upload: skip this file with this error.
    std::map<std::string, int32_t> skips;
    // Upload: fail the first block of this file with this error. Download: end
    // this file with a complete carrying this error instead of its blocks.
    std::map<std::string, int32_t> errors;
    // Download: go on to the next file's ask after this file's last block,
    // without its completion.
    std::set<std::string> noComplete;
    // Download: announce this folder size first.
    std::optional<uint64_t> dirSizeRead;
    // Download: send list_data that does not inflate.
    bool brokenListData = false;
    // Download: blocks sent before the first unconfirmed one is confirmed.
    int32_t blockWindow = 1;
    // Download: this list and these contents instead of the served folder (for
    // names that must never land outside the client's folder).
    std::optional<std::string> folderName;
    std::vector<std::pair<std::string, std::string>> virtualFiles;
};

class FileServer {
public:
    // A sink may take the message over (swap it away): the server sends each once.
    // A sink that hands a block request back as it was keeps its bytes' memory for the next block.
    using RequestSink = std::function<void(zq_pb::RpcRequest &)>;
    using ResponseSink = std::function<void(zq_pb::RpcResponse &)>;

    FileServer(std::filesystem::path root, RequestSink toClientRequest, ResponseSink toClientResponse);
    ~FileServer();
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    // The client's requests (uploads and clear_send_temp) and its answers
    // (downloads).
    void handleRequest(const zq_pb::RpcRequest &request);
    void handleResponse(const zq_pb::RpcResponse &response);

    void setScript(FileServerScript script);
    // Relative paths of every upload ask, in order, and of every file a
    // download sent whole; the unique ids clear_send_temp named.
    std::vector<std::string> askedFiles() const;
    std::vector<std::string> sentFiles() const;
    std::vector<std::string> clearedIds() const;
    // Blocks sent by downloads, all tasks together.
    uint64_t blocksSent() const;

    // C:\data\x -> <root>/x; empty when the path is not below C:\data or a
    // component is not a plain name.
    std::filesystem::path mapPeerPath(const std::string &peerPath) const;

private:
    struct Upload;
    struct Download;
    struct Outbox {
        std::vector<zq_pb::RpcRequest> requests;
        std::vector<zq_pb::RpcResponse> responses;
    };

    void onReceiveRequest(int64_t id, const zq_pb::FileTransferReceiveRequest &request, Outbox &out);
    void onAsk(Upload &upload, const zq_pb::FileTransferAsk &ask, Outbox &out);
    void onBlock(Upload &upload, const zq_pb::FileTransferBlock &block, Outbox &out);
    void onComplete(int64_t id, const zq_pb::FileTransferComplete &complete, Outbox &out);
    void onSendRequest(int64_t id, const zq_pb::FileTransferSendRequest &request, Outbox &out);
    void nextDownloadFile(Download &download, Outbox &out);
    // Sends blocks until the window is full or the file is read; ends the file
    // once every block sent is confirmed.
    void pumpDownloadBlocks(Download &download, Outbox &out);
    void onBlockConfirm(Download &download, const zq_pb::FileTransferBlockConfirm &confirm, Outbox &out);
    static zq_pb::RpcRequest completeRequest(const Download &download, int32_t error);
    // The served file of a download's entry.
    static std::filesystem::path sourceFile(const Download &download, const zq_pb::FileInfo &info);
    // The one-shot operations (file_server_operations.cpp); each answers once.
    void onReadDir(int64_t id, const zq_pb::ReadDir &request, Outbox &out) const;
    void onDirCreate(int64_t id, const zq_pb::FileDirCreate &request, Outbox &out) const;
    void onRemoveDir(int64_t id, const zq_pb::FileRemoveDir &request, Outbox &out) const;
    void onRemoveFile(int64_t id, const zq_pb::FileRemoveFile &request, Outbox &out) const;
    void onRename(int64_t id, const zq_pb::FileRename &request, Outbox &out) const;
    void onFileExist(int64_t id, const zq_pb::FileExist &request, Outbox &out) const;
    void saveRecord(const Upload &upload) const;
    void flush(Outbox &out);

    const std::filesystem::path root_;
    const RequestSink toClientRequest_;
    const ResponseSink toClientResponse_;
    mutable std::mutex mutex_;
    FileServerScript script_;
    std::map<int64_t, std::unique_ptr<Upload>> uploads_;
    std::map<int64_t, std::unique_ptr<Download>> downloads_;
    std::vector<std::string> asked_;
    std::vector<std::string> sent_;
    std::vector<std::string> cleared_;
    uint64_t blocksSent_ = 0;
    std::vector<std::string> spareBlocks_;
};

} // namespace streamer_peer
