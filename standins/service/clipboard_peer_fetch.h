#pragma once

// The peer pasting the files the program offers. When the program's format
// list holds "FileGroupDescriptorW", the peer asks for the descriptor list
// (answered by a list response and segments, each confirmed), then reads every
// file of the list as a program on the peer's desktop reads the streams of the
// pasted data object: ranges of 512000 bytes from position 0, one request at a
// time, no size request (the descriptors carry the sizes), nothing for a folder
// or an empty file. What arrives is written under a folder of the script's
// choosing, so a test can compare it with the tree that was copied.
//
// Scripted as "fetch_files": "<folder>" in the "clipboard_peer" entry.
// Records:
//   {"clip": "received_list", "task_id", "files": [{"name", "attributes", "size", "time"}]}
//       the list as it arrived, names as sent ("\" between folders);
//   {"clip": "files_fetched", "task_id", "files", "bytes", "ranges", "ms"}
//       every entry written;
//   {"clip": "files_failed", "task_id", "reason"}
//       the list or a range refused, a short file, a name that would leave the folder.
//
// Used on the stand-in's main thread only, like ClipboardPeer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QJsonObject>

#include "clipboard.pb.h"
#include "clipboard_peer_wire.h"
#include "main.pb.h"

class ClipboardPeerFetch {
public:
    explicit ClipboardPeerFetch(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The program's offer: the list request when it holds files (an earlier
    // fetch is dropped: the clipboard it read from is gone).
    std::vector<clip_wire::Payload> onFormatList(const zq_pb::ClipboardFormatListRequest &list);
    // True when the message belongs to the fetch; then out holds what the peer
    // sends back.
    bool onMessage(const zq_pb::Message &message, std::vector<clip_wire::Outgoing> *out,
                   std::vector<QJsonObject> *records);

    static constexpr uint32_t kRangeBytes = 512000;

private:
    void onListResponse(const zq_pb::ClipboardFileDescriptorListResponse &response, std::vector<QJsonObject> *records);
    void onSegment(int64_t id, const zq_pb::ClipboardFileDescriptorSegment &segment,
                   std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records);
    void onContents(const zq_pb::ClipboardFileContentsResponse &response, std::vector<clip_wire::Outgoing> *out,
                    std::vector<QJsonObject> *records);
    // Writes folders and empty files up to the next file with bytes and asks
    // for its first range, or records the end.
    void nextFile(std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records);
    clip_wire::Payload askRange();
    void fail(const std::string &reason, std::vector<QJsonObject> *records);

    enum class State { Idle, Listing, Segments, Contents };

    std::filesystem::path folder_;
    State state_ = State::Idle;
    uint32_t taskId_ = 0x5EED0000;
    int64_t nextRequestId_ = 1000000;
    uint32_t remainingSegments_ = 0;
    std::vector<zq_pb::ClipboardFileDescriptor> files_;
    size_t current_ = 0;
    uint64_t position_ = 0;
    std::ofstream output_;
    uint64_t bytes_ = 0;
    int ranges_ = 0;
    std::chrono::steady_clock::time_point started_;
};
