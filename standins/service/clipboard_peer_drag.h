#pragma once

// The peer dragging its files onto this computer with automatic saving, as the
// peer's engine does it on the pipe: once the program connects, a format list
// of the two file formats carrying the auto_save action (with the peer's own
// destination folder, which names nothing here). The program's list and
// contents requests are answered as for the peer's copied files
// (clipboard_peer_files.h), and its auto_save_complete is confirmed.
//
// Scripted as "drag": {"files": "<folder>", "dest_path": "<the peer's folder>"}
// in the "clipboard_peer" entry; the entries of the folder are what is dragged,
// each folder followed by what it holds.
// Records: those of the peer's files, and
//   {"clip": "auto_save_complete", "total", "success", "first"}.
//
// Used on the stand-in's main thread only, like ClipboardPeer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QJsonObject>

#include "clipboard_peer_files.h"
#include "main.pb.h"

class ClipboardPeerDrag {
public:
    // Null (with the reason in error) when the entry is malformed or the folder
    // cannot be listed.
    static std::unique_ptr<ClipboardPeerDrag> fromScript(const QJsonObject &drag, std::string *error);

    // The format list that starts the drag.
    clip_wire::Payload start();
    // True when the message belongs to the drag; then out holds what the peer sends back.
    bool onMessage(const zq_pb::Message &message, std::vector<clip_wire::Outgoing> *out,
                   std::vector<QJsonObject> *records);

private:
    std::string destPath_;
    std::unique_ptr<ClipboardPeerFiles> files_;
    int64_t nextRequestId_ = 2000000;
};
