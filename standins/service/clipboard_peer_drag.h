#pragma once

// The peer dragging its files onto this computer with automatic saving, as the
// peer's engine does it on the pipe: once the program connects, a format list
// of "FileGroupDescriptorW" and "FileContents" carrying the auto_save action
// (with the peer's own destination folder, which names nothing here); the
// program's list request binds the drag to its task id and is answered with the
// descriptors in segments of at most 1500, its contents requests with the
// bytes of the files (at most 262144 a range, so that an answer fits one
// frame), and its auto_save_complete is confirmed.
//
// Scripted as "drag": {"files": "<folder>", "dest_path": "<the peer's folder>"}
// in the "clipboard_peer" entry; the entries of the folder are what is dragged.
// Records:
//   {"clip": "drag_list", "task_id", "files"}          the list asked for;
//   {"clip": "drag_range", "index", "pos", "len"}       each contents request;
//   {"clip": "auto_save_complete", "total", "success", "first"}.
//
// Used on the stand-in's main thread only, like ClipboardPeer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QJsonObject>

#include "clipboard.pb.h"
#include "main.pb.h"

class ClipboardPeerDrag {
public:
    // Null (with the reason in error) when the entry is malformed or the folder
    // cannot be listed.
    static std::unique_ptr<ClipboardPeerDrag> fromScript(const QJsonObject &drag, std::string *error);

    // The format list that starts the drag.
    QJsonObject start();
    // True when the message belongs to the drag; then out holds what the peer sends back.
    bool onMessage(const zq_pb::Message &message, std::vector<QJsonObject> *out, std::vector<QJsonObject> *records);

    static constexpr uint32_t kMaxRangeBytes = 0x40000;
    static constexpr int kSegmentDescriptors = 1500;

private:
    struct Entry {
        std::filesystem::path path;
        zq_pb::ClipboardFileDescriptor descriptor;
    };
    void add(const std::filesystem::path &path, const std::filesystem::path &base);
    void onListRequest(int64_t id, uint32_t taskId, std::vector<QJsonObject> *out, std::vector<QJsonObject> *records);
    void onContentsRequest(int64_t id, const zq_pb::ClipboardFileContentsRequest &request,
                           std::vector<QJsonObject> *out, std::vector<QJsonObject> *records);

    std::string destPath_;
    std::vector<Entry> entries_;
    uint32_t boundTask_ = 0;
    int64_t nextRequestId_ = 2000000;
};
