#pragma once

// The far side of a relayed room: it plays the signalling server and the
// controlled device for the stand-in engine, speaking the engine's binary
// frames (peer_wire.h). What it answers comes from a JSON script; what it
// receives is appended to a record, one JSON object a line: the frame's meta
// text, the payload's "size", and the payload read back as "json", "pb", or
// for what is large by what it is ("port_mapping", "file_block").
//
// Script (every key optional):
//   {"on": {"login": [lines], "connect": [...], "disconnect": [...], "exit": [...]},
//    "echo": {"answer": true, "feature_flag": {"ff_capture_setting": 6, ...}}}
// A line is what the engine turns into one callback, e.g. {"cb":"room_state","state":1},
// {"cb":"channel","text":"CONTROL_DATA_CHANNEL"}, {"cb":"control_data","hex":"..."};
// its "text", "hex" or "pb" bytes travel as the frame's payload.
// With "echo.answer" an echo request on slot 10 is answered on the control
// channel with the script's feature flags.
//   "rpc": {"answer": true, "error_code": 0, "plugin_enabled": false,
//           "quick_launch_apps": [{"appKey": "k", "name": "n", ...}]}
// answers each RPC request of the text or pb channel (capture, privacy screen,
// mouse switch, virtual displays, super screen, plugins, audio policy, quick
// launch) on the text channel, carrying the request's id back.
// A line may hold "pb": a zq_pb.Message as protobuf JSON, sent as its binary
// form (screen lists, reports, the peer's own echo requests...).
//   "files": {"root": "/a/folder", "block_window": 16}
// serves that folder as the device's C:\data to the file-transfer requests and
// answers of the text and pb channels (file_server.h), downloads with up to
// "block_window" blocks unconfirmed (16 when absent, 1 to 64); its messages to
// the program go out on the file channel.
//   "port_mapping": {"syn_ack": "connect"}
// plays the device's end of the program's port-mapping tunnel (frames on the
// pb channel, answers on the file channel; port_mapping_server.h): "connect"
// opens the SYN's target (a numeric address) and answers {"ok":true,"version":1},
// or {"ok":false} when it cannot be reached, then carries DATA and FIN both
// ways; "refuse" answers {"ok":false}, "not_json" a body that is not JSON,
// "silent" (the default) nothing. A frame is recorded as "port_mapping"
// (rule_id, stream_id, type, size; the SYN's body as "syn"), and every frame
// dropped or refused adds {"op":"port_mapping","note":"dropped"|"refused",
// "reason":..., "rule_id":..., "stream_id":..., "type":...}.
//
// Tests steer it at chosen steps over the same socket: a first line
// {"op":"control"}, then {"do":[lines], "handle":H} (H: the last room logged in
// when absent), {"echo":{...}}, {"rpc":{...}}, {"files":{...}} or
// {"port_mapping":{...}}; each is answered {"ok":true} or {"ok":false,"error":...}.
//
// Threads: one thread per connection; the room table, the tunnels, the script
// and the record are shared under one mutex. A room's tunnel lives as long as
// the room's connection and has threads of its own for its streams.
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main.pb.h"
#include "standins/streamer/peer/file_server.h"
#include "standins/streamer/peer/message_parts.h"
#include "standins/streamer/peer/port_mapping_server.h"
#include "standins/streamer/peer_wire.h"

namespace streamer_peer {

class StandInPeer {
public:
    StandInPeer(nlohmann::json script, std::string recordPath);

    // Serves one accepted connection until it closes.
    void serve(int fd);

private:
    struct Room {
        int fd = -1;
        std::shared_ptr<std::mutex> writeMutex;
    };

    void serveEngine(int fd, streamer_peer_wire::FrameReader &reader);
    void serveControl(int fd, streamer_peer_wire::LineReader &reader);
    void onEngineFrame(int32_t handle, const nlohmann::json &meta, std::string_view payload);
    // Script lines as callback frames; a line whose bytes cannot be read is dropped.
    void sendLines(int32_t handle, const nlohmann::json &lines);
    // One callback frame to the room; false when the room is gone.
    bool sendFrame(int32_t handle, const nlohmann::json &meta, const std::string &payload) {
        return sendFrame(handle, meta, payload, std::string_view());
    }
    // A payload in two parts, written as one without copying either.
    bool sendFrame(int32_t handle, const nlohmann::json &meta, std::string_view first, std::string_view second);
    // A message as one callback frame, its large bytes fields not copied.
    bool sendMessage(int32_t handle, const nlohmann::json &meta, const zq_pb::Message &message);
    std::optional<Room> room(int32_t handle);
    void answerEcho(int32_t handle, const zq_pb::Message &request);
    void answerRpc(int32_t handle, const zq_pb::Message &request);
    // Hands file-transfer traffic to the file server; false when it is none.
    bool serveFiles(int32_t handle, const zq_pb::Message &message);
    // What a SYN is answered with now.
    SynAnswer synAnswer();
    void record(nlohmann::json entry);

    std::mutex mutex_;
    nlohmann::json script_;
    std::ofstream record_;
    std::map<int32_t, Room> rooms_;
    std::map<int32_t, std::shared_ptr<PortMappingServer>> tunnels_;
    int32_t lastRoom_ = 0;
    // Made on the first file-transfer message once the script names a root.
    std::unique_ptr<FileServer> files_;
    std::string filesRoot_;
    std::atomic<int32_t> filesRoom_{0};
};

} // namespace streamer_peer
