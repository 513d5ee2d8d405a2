#pragma once

// The peer's clipboard, played by the stand-in service through the clipboard
// protocol the program speaks in commands 17 (the program's messages), 19 and
// 20 (the peer's requests and responses). Scripted under "clipboard_peer":
//
//   {"offer": [{"id": 13, "name": "", "base64": "<the format's bytes>"}, ...],
//             (or "file": "<a file holding the format's bytes>", for formats
//             too large to sit in the script)
//    "answer": "data" | "fail" | "never",
//    "reoffer": [<formats as in offer>],
//    "ask": ["<format name, or a predefined id as text>", ...],
//    "files": {<the peer's files, clipboard_peer_files.h>},
//    "fetch_files": "<folder>",
//    "drag": {"files": "<folder>", "dest_path": "<the peer's folder>"}}
//
//   offer   pushed as a format list when the program connects; the program's
//           asks for a format are answered with its bytes in blocks of 131072
//           bytes ("data"), with a failed confirmation ("fail"), or not at all
//           ("never").
//   reoffer the first ask is left unanswered and this offer replaces the
//           peer's (pushed as a new format list); later asks are answered from
//           it. It may be empty when it brings only files (clipboard_peer_files.h).
//   later   {"clipboard_offer": [<formats as in offer>], "answer": ...} as a
//           push of the service's script (stand_in_service.h): the peer's
//           clipboard changes when the test says, to these formats, answered
//           from then on as answer says (unchanged when it is not given).
//   ask     when the program offers a format of one of these names (or ids), the peer
//           asks for it and records the bytes it received and how long they
//           took from the ask to the last block.
//   files   the peer's files, offered beside the formats of offer.
//   fetch_files  the program's files are pasted into the folder (clipboard_peer_fetch.h).
//   drag    the folder's entries are dragged to the program with automatic
//           saving when it connects (clipboard_peer_drag.h).
//   record  {"clip": "format_list", "formats": [{"id", "name"}]} for each offer
//           of the program, {"clip": "asked", "format_id"} for each of its
//           asks, and {"clip": "data", "format_id", "base64", "ms"} for a
//           received format.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "clipboard_peer_drag.h"
#include "clipboard_peer_fetch.h"
#include "clipboard_peer_files.h"
#include "clipboard_peer_wire.h"

class ClipboardPeer {
public:
    // Null (with the reason in error) when the entry is malformed.
    static std::unique_ptr<ClipboardPeer> fromScript(const QJsonObject &script, std::string *error);

    // The messages pushed to a client that connects: the peer's offer.
    std::vector<clip_wire::Payload> onConnect();
    // The peer's clipboard changes to the formats of a "clipboard_offer" push:
    // the format list to send, or null (with the reason in error) when the
    // push is malformed.
    std::optional<clip_wire::Payload> changeOffer(const QJsonObject &push, std::string *error);
    // A command 17 of the program: what the peer sends back, and what it records.
    std::vector<clip_wire::Outgoing> onProgramMessage(const QJsonObject &command, std::vector<QJsonObject> *records);

private:
    struct Offered {
        uint32_t id = 0;
        std::string name;
        // Shared with the blocks of it still on their way.
        std::shared_ptr<const std::string> bytes;
    };
    static bool readOffer(const QJsonArray &entries, std::vector<Offered> *offer, std::string *error);
    clip_wire::Payload offerMessage();
    struct Receiving {
        uint32_t formatId = 0;
        std::string key;
        int32_t remaining = 0;
        std::string bytes;
        std::chrono::steady_clock::time_point asked;
    };

    std::vector<Offered> offer_;
    std::vector<Offered> reoffer_;
    // The script has a reoffer (possibly of files only) not yet made.
    bool reofferPending_ = false;
    std::string answer_ = "data";
    std::vector<std::string> ask_;
    int64_t nextRequestId_ = 1;
    Receiving receiving_;
    std::unique_ptr<ClipboardPeerFiles> files_;
    std::unique_ptr<ClipboardPeerFetch> fetch_;
    std::unique_ptr<ClipboardPeerDrag> drag_;
};
