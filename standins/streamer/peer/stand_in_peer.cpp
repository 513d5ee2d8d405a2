/*
 * Plays the controlled device over a socket, following a JSON script that a test can change while
 * it runs. serve tells an engine connection from a control connection by its first byte. An
 * engine's login registers a room and a tunnel under its handle; its frames are then checked,
 * recorded, answered and followed by the script's lines for their op. A control connection
 * replaces parts of the script or sends lines into a room. mutex_ guards this shared state and
 * must be free when a frame is sent, because sending looks the room up under it.
 */
#include "standins/streamer/peer/stand_in_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <google/protobuf/util/json_util.h>

namespace streamer_peer {

namespace wire = streamer_peer_wire;
using nlohmann::json;

namespace {

// Payloads up to this size are read back into the record whole ("json", "pb");
// larger ones are recorded by what they are.
constexpr size_t kRecordWhole = 64u << 10;
constexpr int32_t kDefaultBlockWindow = 16;
constexpr int32_t kMaxBlockWindow = 64;

// Inclusive at both ends: 10 and 13 pass, 9 and 14 do not, nor does the -1 that onEngineFrame uses
// for a missing slot.
bool isSendSlot(int32_t slot) {
    return slot >= 10 && slot <= 13;
}

} // namespace

StandInPeer::StandInPeer(json script, std::string recordPath)
    : script_(std::move(script)), record_(recordPath, std::ios::app) {}

void StandInPeer::serve(int fd) {
    // The engine speaks frames, a test's control connection lines.
    char first = 0;
    ssize_t n;
    // MSG_PEEK leaves the byte in the socket, so whichever reader is chosen below still gets the
    // stream from its start. A result of 0 means the other side closed without sending.
    do {
        n = ::recv(fd, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return;
    }
    if (first == wire::kMagic[0]) {
        wire::FrameReader reader(fd);
        serveEngine(fd, reader);
        return;
    }
    wire::LineReader reader(fd);
    std::string text;
    // This opening line gets no answer line. serveControl goes on with the same reader, so that
    // input it may already have buffered is not lost.
    if (!reader.next(text)) {
        return;
    }
    std::string error;
    auto line = wire::parseObject(text, error);
    if (line && line->value("op", json()) == "control") {
        serveControl(fd, reader);
    } else {
        std::fprintf(stderr, "stand-in peer: connection refused, first line: %s\n",
                     line ? "not a control line" : error.c_str());
    }
}

void StandInPeer::serveEngine(int fd, wire::FrameReader &reader) {
    wire::Frame login;
    std::string error;
    // The meta is looked at only after a whole frame was read. A login without a usable handle is
    // refused, since rooms and tunnels are stored by it.
    if (reader.next(login, error) != wire::FrameReader::Result::Frame || login.meta.value("op", json()) != "login" ||
        !wire::metaInt(login.meta, "handle")) {
        std::fprintf(stderr, "stand-in peer: engine connection refused: the first frame is no login%s%s\n",
                     error.empty() ? "" : ": ", error.c_str());
        return;
    }
    wire::widenSocketBuffers(fd);
    const int32_t handle = *wire::metaInt(login.meta, "handle");
    // The device's end of the room's tunnel: its frames go out on the file channel.
    auto tunnel = std::make_shared<PortMappingServer>(
        [this, handle](std::string_view head, std::string_view payload) {
            // The room is looked up anew for each frame, so once it is gone the frame is dropped
            // instead of written to a descriptor remembered from the login.
            sendFrame(handle, {{"cb", "data3"}}, head, payload);
        },
        [this](const std::string &note, const std::string &reason, const port_mapping::FrameView &frame) {
            std::fprintf(stderr, "stand-in peer: port-mapping frame %s: %s (rule %llu, stream %llu)\n", note.c_str(),
                         reason.c_str(), static_cast<unsigned long long>(frame.rule_id),
                         static_cast<unsigned long long>(frame.stream_id));
            record({{"op", "port_mapping"},
                    {"note", note},
                    {"reason", reason},
                    {"rule_id", frame.rule_id},
                    {"stream_id", frame.stream_id},
                    {"type", static_cast<int>(frame.type)}});
        });
    {
        // Registered before the login is handled, so that the script's lines for login find the
        // room. A second login with the same handle takes over both entries.
        std::lock_guard<std::mutex> lock(mutex_);
        rooms_[handle] = Room{fd, std::make_shared<std::mutex>()};
        tunnels_[handle] = tunnel;
        lastRoom_ = handle;
    }
    onEngineFrame(handle, login.meta, login.payload.view());
    wire::Frame frame;
    for (;;) {
        error.clear();
        const auto result = reader.next(frame, error);
        if (result == wire::FrameReader::Result::End) {
            break;
        }
        if (result == wire::FrameReader::Result::Malformed) {
            std::fprintf(stderr, "stand-in peer: engine connection closed: %s\n", error.c_str());
            break;
        }
        if (result == wire::FrameReader::Result::Dropped) {
            std::fprintf(stderr, "stand-in peer: engine frame dropped: %s\n", error.c_str());
            continue;
        }
        const json op = frame.meta.value("op", json());
        // onEngineFrame reads op as a string, and value() throws when the member has another type,
        // so such a frame must stop here.
        if (!op.is_string()) {
            std::fprintf(stderr, "stand-in peer: engine frame without op dropped\n");
            continue;
        }
        // An exit is handled before the loop ends, so it is recorded and its script lines still go
        // out.
        onEngineFrame(handle, frame.meta, frame.payload.view());
        if (op == "exit") {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = rooms_.find(handle);
        // A newer login under the same handle may have replaced the entries; only this
        // connection's own are removed.
        if (it != rooms_.end() && it->second.fd == fd) {
            rooms_.erase(it);
        }
        // The local pointer still holds the tunnel, so erasing the entry does not run its
        // destructor, which joins threads that may be waiting for mutex_.
        auto t = tunnels_.find(handle);
        if (t != tunnels_.end() && t->second == tunnel) {
            tunnels_.erase(t);
        }
    }
    // Its streams' threads send through sendFrame: joined without the lock.
    tunnel.reset();
}

// Works in a fixed order: check, decode, record, answer, then the script's own lines. payload is
// borrowed and tunnelFrame may point into it, so no view of it may be kept past the call.
void StandInPeer::onEngineFrame(int32_t handle, const json &meta, std::string_view payload) {
    const std::string op = meta.value("op", std::string());
    if (op != "login" && op != "connect" && op != "send" && op != "disconnect" && op != "exit") {
        std::fprintf(stderr, "stand-in peer: unknown engine op \"%s\" dropped\n", op.c_str());
        return;
    }
    // -1 stands for a missing slot, so a send without one is dropped just like a send on slot 9.
    const int32_t slot = op == "send" ? wire::metaInt(meta, "slot").value_or(-1) : -1;
    if (op == "send" && !isSendSlot(slot)) {
        std::fprintf(stderr, "stand-in peer: send on no data slot dropped\n");
        return;
    }
    json entry = meta;
    entry["size"] = payload.size();
    if (op == "connect") {
        entry["options"] = wire::toHex(payload.substr(0, kRecordWhole));
    }
    // Lives to the end of the call because tunnelFrame may point into it. It stays empty when the
    // frame is read in place, so the message checks further down are false then.
    zq_pb::Message message;
    bool isMessage = false;
    std::optional<port_mapping::FrameView> tunnelFrame;
    if (op == "send") {
        // Decoded beside the size, so a test reads what the program meant.
        std::string error;
        std::optional<json> asJson;
        // A payload that looks like JSON and parses is recorded as such and gets no built-in
        // answer, since isMessage stays false. One that fails to parse goes on to the protobuf
        // attempts.
        if (payload.size() <= kRecordWhole && !payload.empty() && payload[0] == '{') {
            asJson = wire::parseObject(payload, error);
        }
        // A message of one tunnel frame is read in place, its payload (up to
        // 512 KiB) not copied; any other message is parsed whole.
        const auto frameBytes = slot == 13 ? port_mapping::onlyFrameOf(payload) : std::nullopt;
        port_mapping::FrameView view;
        if (asJson) {
            entry["json"] = *asJson;
        } else if (frameBytes && port_mapping::readFrame(*frameBytes, view, port_mapping::kFrameInMessageDepth)) {
            isMessage = true;
            tunnelFrame = view;
        } else if (message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            isMessage = true;
            std::string text;
            const bool isBlock =
                message.has_rpc_request() && message.rpc_request().file_transfer_ftp_request().has_file_block();
            if (slot == 13 && message.has_port_mapping_frame()) {
                tunnelFrame = port_mapping::viewOf(message.port_mapping_frame());
            } else if (isBlock) {
                // Blocks are recorded by their ids and size, however short they are, so file
                // contents stay out of the record.
                const zq_pb::FileTransferBlock &block = message.rpc_request().file_transfer_ftp_request().file_block();
                entry["file_block"] = {{"task_id", block.id().task_id()},
                                       {"file_index", block.id().file_index()},
                                       {"block_id", block.block_id()},
                                       {"size", block.data().size()}};
            } else if (payload.size() <= kRecordWhole &&
                       google::protobuf::util::MessageToJsonString(message, &text).ok()) {
                entry["pb"] = json::parse(text, nullptr, false);
            }
        }
        if (tunnelFrame) {
            // Recorded by what it is, without the bytes a tunnel carries.
            json frame = {{"rule_id", tunnelFrame->rule_id},
                          {"stream_id", tunnelFrame->stream_id},
                          {"type", static_cast<int>(tunnelFrame->type)},
                          {"size", tunnelFrame->payload.size()}};
            // The same limit as in onSyn: a longer body is refused there unparsed, and here only
            // its size is recorded.
            if (tunnelFrame->type == zq_pb::PortMappingFrame::SYN &&
                tunnelFrame->payload.size() <= PortMappingServer::kMaxSynBytes) {
                frame["syn"] = std::string(tunnelFrame->payload);
            }
            entry["port_mapping"] = frame;
        }
    }
    // Recorded before anything is answered: a test that sees the answer finds the request.
    record(entry);
    if (!isMessage) {
        // Nothing further: the device answers messages only.
    } else if (slot == 10 && message.has_simple_action() &&
               message.simple_action().action() == zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST) {
        answerEcho(handle, message);
    } else if (tunnelFrame) {
        std::shared_ptr<PortMappingServer> tunnel;
        {
            // Only the pointer is taken under the lock. onFrame may wait for a slow target, and
            // its sinks call sendFrame and record, which lock mutex_ themselves; calling it with
            // the lock held would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = tunnels_.find(handle);
            if (it != tunnels_.end()) {
                tunnel = it->second;
            }
        }
        if (tunnel) {
            tunnel->onFrame(*tunnelFrame, synAnswer());
        }
    } else if (slot == 11 || slot == 13) {
        // Trying both gives no double answer: answerRpc sends nothing for a file-transfer request,
        // and serveFiles ignores the rest.
        if (message.has_rpc_request()) {
            answerRpc(handle, message);
        }
        serveFiles(handle, message);
    }
    json lines;
    {
        // Copied out under the lock and sent without it, since sendFrame locks again. The lines
        // follow the built-in answer and also go out for a send whose payload could not be
        // decoded.
        std::lock_guard<std::mutex> lock(mutex_);
        if (script_.contains("on") && script_["on"].is_object() && script_["on"].contains(op)) {
            lines = script_["on"][op];
        }
    }
    if (lines.is_array()) {
        sendLines(handle, lines);
    }
}

void StandInPeer::answerEcho(int32_t handle, const zq_pb::Message &in) {
    json echo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        echo = script_.value("echo", json::object());
    }
    // Without "answer": true in the script's echo section the request stays unanswered.
    if (!echo.is_object() || !echo.value("answer", false)) {
        return;
    }
    zq_pb::Message out;
    auto *action = out.mutable_simple_action();
    action->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
    // The request's seq comes back inside the args text: seq 7 gives { "seq" : 7 }.
    action->set_args("{ \"seq\" : " + std::to_string(in.seq()) + " }");
    if (echo.contains("feature_flag")) {
        const std::string flags = echo["feature_flag"].dump();
        // Bad flags are only reported; the echo response is still sent.
        if (!google::protobuf::util::JsonStringToMessage(flags, action->mutable_feature_flag()).ok()) {
            std::fprintf(stderr, "stand-in peer: bad feature flags in the script\n");
        }
    }
    sendFrame(handle, {{"cb", "control_data"}}, out.SerializeAsString());
}

// Builds the answer from the request's case and the script's rpc section. One error_code serves
// for the request types handled here, with 0 as success, and nothing is remembered between
// requests.
void StandInPeer::answerRpc(int32_t handle, const zq_pb::Message &in) {
    json rpc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rpc = script_.value("rpc", json::object());
    }
    if (!rpc.is_object() || !rpc.value("answer", false)) {
        return;
    }
    const zq_pb::RpcRequest &request = in.rpc_request();
    const int32_t code = rpc.value("error_code", 0);
    zq_pb::Message out;
    // The id goes into both seq and the response header, so the answer can be matched to its
    // request by either.
    const int64_t id = request.request_header().request_id();
    out.set_seq(id);
    zq_pb::RpcResponse *rsp = out.mutable_rpc_response();
    rsp->mutable_response_header()->set_request_id(id);
    switch (request.which_case()) {
    case zq_pb::RpcRequest::kCaptureSetting:
        // This answer has a list of errors instead of a single code. The bare mutable_ call below
        // still matters: it marks the field as set, so a success travels as an empty
        // capture_setting.
        if (code != 0) {
            rsp->mutable_capture_setting()->add_errors()->set_error_code(code);
        } else {
            rsp->mutable_capture_setting();
        }
        break;
    case zq_pb::RpcRequest::kPrivateScreenSetting: {
        auto *setting = rsp->mutable_private_screen_setting();
        setting->set_error_code(code);
        setting->set_req_privacy_type(request.private_screen_setting().privacy_type());
        // On failure the requested type is still echoed above, while the current one is reported
        // as PS_NOT_SET.
        setting->set_cur_privacy_type(code == 0 ? request.private_screen_setting().privacy_type() : zq_pb::PS_NOT_SET);
        break;
    }
    case zq_pb::RpcRequest::kMouseSwitchRequest:
        rsp->mutable_mouse_switch_response()->set_error_code(code);
        break;
    case zq_pb::RpcRequest::kCreateVirtualDisplayReq:
        rsp->mutable_create_virtual_display_rsp()->set_error_code(code);
        break;
    case zq_pb::RpcRequest::kRemoveVirtualDisplayReq:
        rsp->mutable_remove_virtual_display_rsp()->set_error_code(code);
        break;
    case zq_pb::RpcRequest::kQuitSuperScreen:
        rsp->mutable_quit_super_screen()->set_error_code(code);
        break;
    case zq_pb::RpcRequest::kQueryPluginSettingReq: {
        auto *answer = rsp->mutable_query_plugin_setting_rsp();
        answer->set_error_code(code);
        answer->set_plugin_id(request.query_plugin_setting_req().plugin_id());
        // Taken from the script, not from earlier updates: after an update that enables a plugin,
        // a query still gives what plugin_enabled says, false by default.
        answer->set_enable(rpc.value("plugin_enabled", false));
        break;
    }
    case zq_pb::RpcRequest::kUpdatePluginSettingReq: {
        auto *answer = rsp->mutable_update_plugin_setting_rsp();
        answer->set_error_code(code);
        answer->set_plugin_id(request.update_plugin_setting_req().plugin_id());
        answer->set_enable(request.update_plugin_setting_req().enable());
        break;
    }
    case zq_pb::RpcRequest::kStartDownloadAndInstallPluginReq: {
        auto *answer = rsp->mutable_start_download_and_install_plugin_rsp();
        answer->set_error_code(code);
        answer->set_plugin_id(request.start_download_and_install_plugin_req().plugin_id());
        break;
    }
    case zq_pb::RpcRequest::kVirtualAudioDriverPolicyReq:
        rsp->mutable_virtual_audio_driver_policy_rsp()->set_error_code(code);
        break;
    case zq_pb::RpcRequest::kQuickLaunchScanReq: {
        auto *answer = rsp->mutable_quick_launch_scan_rsp();
        answer->set_error_code(code);
        const json apps = rpc.value("quick_launch_apps", json::array());
        for (const json &app : apps) {
            if (!app.is_object() || !google::protobuf::util::JsonStringToMessage(app.dump(), answer->add_apps()).ok()) {
                std::fprintf(stderr, "stand-in peer: bad quick-launch app in the script\n");
            }
        }
        break;
    }
    case zq_pb::RpcRequest::kQuickLaunchAppIconReq: {
        auto *answer = rsp->mutable_quick_launch_app_icon_rsp();
        answer->set_error_code(code);
        answer->set_app_key(request.quick_launch_app_icon_req().app_key());
        answer->set_byte_value("icon:" + request.quick_launch_app_icon_req().app_key());
        break;
    }
    default:
        // File transfer, clipboard and the rest have their own servers.
        return;
    }
    sendFrame(handle, {{"cb", "data2"}}, out.SerializeAsString());
}

// Read from the script for each tunnel frame, so a change over a control connection applies to the
// next SYN. A missing or unknown name means Silent.
SynAnswer StandInPeer::synAnswer() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const json tunnel = script_.value("port_mapping", json::object());
        if (tunnel.is_object() && tunnel.contains("syn_ack") && tunnel["syn_ack"].is_string()) {
            name = tunnel["syn_ack"].get<std::string>();
        }
    }
    if (name.empty()) {
        return SynAnswer::Silent;
    }
    const std::optional<SynAnswer> answer = parseSynAnswer(name);
    if (!answer) {
        std::fprintf(stderr, "stand-in peer: unknown port_mapping.syn_ack \"%s\", SYN left unanswered\n", name.c_str());
    }
    return answer.value_or(SynAnswer::Silent);
}

bool StandInPeer::serveFiles(int32_t handle, const zq_pb::Message &in) {
    const bool request = in.has_rpc_request() && in.rpc_request().has_file_transfer_ftp_request();
    const bool response = in.has_rpc_response() && in.rpc_response().has_file_transfer_ftp_response();
    if (!request && !response) {
        return false;
    }
    FileServer *server = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const json files = script_.value("files", json::object());
        const std::string root = files.is_object() ? files.value("root", std::string()) : std::string();
        // An empty root turns file transfer off, even when a server was made for an earlier root.
        if (root.empty()) {
            return false;
        }
        // Made on the first file message and again when the script's root differs from the one in
        // use; otherwise the same server goes on.
        if (!files_ || root != filesRoot_) {
            // The server's messages travel on the file channel of the room that spoke last.
            // Wrapped without a copy and handed back once sent: a block's bytes
            // go from where the server read them to the socket, and the
            // server reads its next block into the same memory.
            files_ = std::make_unique<FileServer>(
                root,
                [this](zq_pb::RpcRequest &r) {
                    zq_pb::Message m;
                    m.mutable_rpc_request()->Swap(&r);
                    sendMessage(filesRoom_.load(), {{"cb", "data3"}}, m);
                    m.mutable_rpc_request()->Swap(&r);
                },
                [this](zq_pb::RpcResponse &r) {
                    zq_pb::Message m;
                    m.mutable_rpc_response()->Swap(&r);
                    sendMessage(filesRoom_.load(), {{"cb", "data3"}}, m);
                    m.mutable_rpc_response()->Swap(&r);
                });
            filesRoot_ = root;
        }
        FileServerScript script;
        const json window = files.value("block_window", json(kDefaultBlockWindow));
        script.blockWindow = window.is_number_integer() ? window.get<int32_t>() : kDefaultBlockWindow;
        // 0 and 65 both fall back to 16, while 1 and 64 are kept.
        if (script.blockWindow < 1 || script.blockWindow > kMaxBlockWindow) {
            std::fprintf(stderr, "stand-in peer: files.block_window out of 1 to 64, %d used\n", kDefaultBlockWindow);
            script.blockWindow = kDefaultBlockWindow;
        }
        // Set again with each file message, so a changed block_window takes effect without a new
        // server.
        files_->setScript(script);
        server = files_.get();
    }
    // The server lives as long as the peer once made (a new root only comes
    // from a test between transfers).
    filesRoom_.store(handle);
    // Called without mutex_, because the server's sinks go through sendMessage, which locks it.
    // filesRoom_ is set by now, so the answers find this room.
    if (request) {
        server->handleRequest(in.rpc_request());
    } else {
        server->handleResponse(in.rpc_response());
    }
    return true;
}

// Gives back a copy, so the caller can write without holding mutex_. The shared write mutex stays
// alive in that copy even if the room is erased meanwhile.
std::optional<StandInPeer::Room> StandInPeer::room(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rooms_.find(handle);
    if (it == rooms_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool StandInPeer::sendFrame(int32_t handle, const json &meta, std::string_view first, std::string_view second) {
    const std::optional<Room> to = room(handle);
    if (!to) {
        return false;
    }
    // Tunnel workers, the engine connection's own thread and control connections may send to one
    // room at the same time; this lock keeps their frames from mixing on the socket.
    std::lock_guard<std::mutex> lock(*to->writeMutex);
    return wire::writeFrame(to->fd, meta, first, second);
}

bool StandInPeer::sendMessage(int32_t handle, const json &meta, const zq_pb::Message &message) {
    // Each thread serialises into memory of its own that it keeps.
    thread_local MessageParts parts;
    const std::optional<Room> to = room(handle);
    // Serialised before the write lock is taken, so a large message does not hold up the room's
    // other senders meanwhile.
    if (!to || !parts.serialize(message)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(*to->writeMutex);
    return wire::writeFrame(to->fd, meta, parts.views());
}

// Each line is a frame's meta with its payload described beside it. pb wins over hex, and hex over
// text; without these the payload is empty. {"cb":"data2","text":"hi"} goes out as meta
// {"cb":"data2"} with payload hi. A bad line is skipped and the next ones are still sent.
void StandInPeer::sendLines(int32_t handle, const json &lines) {
    for (const json &line : lines) {
        if (!line.is_object()) {
            continue;
        }
        json meta = line;
        std::string payload;
        if (line.contains("pb")) {
            // A message written as protobuf JSON travels as its binary form.
            zq_pb::Message message;
            if (!line["pb"].is_object() ||
                !google::protobuf::util::JsonStringToMessage(line["pb"].dump(), &message).ok()) {
                std::fprintf(stderr, "stand-in peer: line with a bad pb message dropped\n");
                continue;
            }
            payload = message.SerializeAsString();
        } else if (line.contains("hex")) {
            const auto bytes = line["hex"].is_string() ? wire::fromHex(line["hex"].get<std::string>()) : std::nullopt;
            if (!bytes) {
                std::fprintf(stderr, "stand-in peer: line with bad hex dropped\n");
                continue;
            }
            payload = *bytes;
        } else if (line.contains("text")) {
            if (!line["text"].is_string()) {
                std::fprintf(stderr, "stand-in peer: line whose text is no string dropped\n");
                continue;
            }
            payload = line["text"].get<std::string>();
        }
        meta.erase("pb");
        meta.erase("hex");
        meta.erase("text");
        // The room is gone or the write failed, so the remaining lines are given up.
        if (!sendFrame(handle, meta, payload)) {
            return;
        }
    }
}

void StandInPeer::serveControl(int fd, wire::LineReader &reader) {
    std::string text;
    while (reader.next(text)) {
        std::string error;
        auto line = wire::parseObject(text, error);
        json answer = {{"ok", true}};
        if (!line) {
            answer = {{"ok", false}, {"error", error}};
        } else if (line->contains("echo") || line->contains("rpc") || line->contains("files") ||
                   line->contains("port_mapping")) {
            std::lock_guard<std::mutex> lock(mutex_);
            // A named section is replaced as a whole, not merged. Sections win over do: a line
            // with both changes the script and sends nothing. The on section cannot be changed
            // this way.
            for (const char *key : {"echo", "rpc", "files", "port_mapping"}) {
                if (line->contains(key)) {
                    script_[key] = (*line)[key];
                }
            }
        } else if (line->contains("do") && (*line)["do"].is_array()) {
            int32_t handle;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Without a handle the lines go to the room that logged in last; if that one has
                // ended, the answer says so.
                handle = line->value("handle", lastRoom_);
                if (rooms_.count(handle) == 0) {
                    answer = {{"ok", false}, {"error", "no room " + std::to_string(handle)}};
                }
            }
            // Sent after the lock is released, since sendFrame takes it. ok says that the room
            // existed when it was checked.
            if (answer["ok"] == true) {
                sendLines(handle, (*line)["do"]);
            }
        } else {
            answer = {{"ok", false}, {"error", "neither do, echo, rpc, files nor port_mapping"}};
        }
        wire::writeLine(fd, answer);
    }
}

void StandInPeer::record(json entry) {
    // Indent -1 keeps the entry on one line. With replace, bytes that are not valid UTF-8, which a
    // recorded SYN body may hold, become replacement characters; the default handler would throw.
    const std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    // Taken here, so callers must not hold mutex_. It also keeps entries from different threads on
    // lines of their own.
    std::lock_guard<std::mutex> lock(mutex_);
    // Flushed line by line: a test reads the record while the peer runs.
    record_ << text << "\n";
    record_.flush();
}

} // namespace streamer_peer
