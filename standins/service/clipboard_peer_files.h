#pragma once

// The peer's files, played by the stand-in service: a scripted tree offered as
// the formats "FileGroupDescriptorW" and "FileContents", its descriptor list
// sent in segments when the program asks for it, and each range the program
// asks answered from the bytes the stand-in holds. Scripted under
// "clipboard_peer" as "files":
//
//   {"entries": [{"name": "docs", "folder": true},
//                {"name": "docs\\a.txt", "base64": "<bytes>"},
//                {"name": "docs\\big.bin", "path": "/abs/file", "time": <unix seconds>}, ...],
//    "after_ranges": <n>, "then": "silence" | "reoffer", "from": "offer" | "reoffer"}
//
//   entries       in list order, the index the program asks contents by. name is
//                 sent as it stands (UTF-8, "\" between folders; a peer may send
//                 anything, NUL included); the bytes are base64 or the file at
//                 path, read range by range; size, when given, is what the
//                 descriptor says instead of the bytes' length.
//   after_ranges  once this many ranges were answered, the peer answers no more
//                 ("silence"), or also replaces its offer by the "reoffer" of
//                 clipboard_peer ("reoffer").
//   from          the files are part of the peer's first offer ("offer", the
//                 default), or come with the "reoffer" of clipboard_peer that
//                 replaces it when the program first asks for a format ("reoffer").
//   record        {"clip": "file_list", "task_id"} for each list asked,
//                 {"clip": "range", "task_id", "index", "offset", "length"} for
//                 each range asked (answered or not), {"clip": "file_cancel", "task_id"}.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "clipboard.pb.h"
#include "clipboard_peer_wire.h"
#include "main.pb.h"

class ClipboardPeerFiles {
public:
    // Null (with the reason in error) when the entry is malformed.
    static std::unique_ptr<ClipboardPeerFiles> fromScript(const QJsonObject &script, std::string *error);

    // The formats the offer adds to the peer's format list, while it stands.
    std::vector<zq_pb::ClipboardFormat> formats() const;

    // The peer replaced its offer by the reoffer of clipboard_peer.
    void reoffered();

    enum class Handled { No, Yes, Reoffer };
    // A message of the program about the peer's files: the peer's answers go to
    // out, what it saw to records. Reoffer: the peer now replaces its offer.
    Handled onProgramMessage(const zq_pb::Message &message, int64_t *nextRequestId,
                             std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records);

private:
    struct Entry {
        std::string name;
        bool folder = false;
        std::string bytes;
        std::string path;
        uint64_t size = 0;
        uint64_t time = 0;
    };
    void answerList(int64_t id, uint32_t taskId, int64_t *nextRequestId, std::vector<clip_wire::Outgoing> *out) const;
    // The range's bytes; std::nullopt when the entry or its file cannot give them.
    std::optional<std::string> range(uint32_t index, uint64_t offset, uint32_t length) const;

    std::vector<Entry> entries_;
    std::optional<uint32_t> afterRanges_;
    std::string then_ = "silence";
    uint32_t answered_ = 0;
    bool offered_ = true;
    bool fromReoffer_ = false;
};
