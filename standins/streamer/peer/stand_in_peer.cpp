#include "standins/streamer/peer/stand_in_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include <google/protobuf/util/json_util.h>

#include "main.pb.h"

namespace streamer_peer {

namespace wire = streamer_peer_wire;
using nlohmann::json;

StandInPeer::StandInPeer(json script, std::string recordPath)
    : script_(std::move(script)), recordPath_(std::move(recordPath)) {}

void StandInPeer::serve(int fd) {
    wire::LineReader reader(fd);
    std::string text;
    if (!reader.next(text)) {
        return;
    }
    std::string error;
    auto first = wire::parseObject(text, error);
    const std::string op = (first && (*first)["op"].is_string()) ? (*first)["op"].get<std::string>() : "";
    if (op == "login" && (*first)["handle"].is_number_integer()) {
        serveEngine(fd, *first, reader);
    } else if (op == "control") {
        serveControl(fd, reader);
    } else {
        std::fprintf(stderr, "stand-in peer: connection refused, first line: %s\n",
                     first ? "neither login nor control" : error.c_str());
    }
}

void StandInPeer::serveEngine(int fd, const json &login, wire::LineReader &reader) {
    const int32_t handle = login["handle"].get<int32_t>();
    // The device's end of the room's tunnel: its frames go out on the file channel.
    auto tunnel = std::make_shared<PortMappingServer>(
        [this, handle](const zq_pb::PortMappingFrame &frame) {
            zq_pb::Message message;
            *message.mutable_port_mapping_frame() = frame;
            sendToRoom(handle, json::array({{{"cb", "data3"}, {"hex", wire::toHex(message.SerializeAsString())}}}));
        },
        [this](const std::string &note, const std::string &reason, const zq_pb::PortMappingFrame &frame) {
            std::fprintf(stderr, "stand-in peer: port-mapping frame %s: %s (rule %llu, stream %llu)\n", note.c_str(),
                         reason.c_str(), static_cast<unsigned long long>(frame.rule_id()),
                         static_cast<unsigned long long>(frame.stream_id()));
            record({{"op", "port_mapping"},
                    {"note", note},
                    {"reason", reason},
                    {"rule_id", frame.rule_id()},
                    {"stream_id", frame.stream_id()},
                    {"type", static_cast<int>(frame.type())}});
        });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rooms_[handle] = Room{fd, std::make_shared<std::mutex>()};
        tunnels_[handle] = tunnel;
        lastRoom_ = handle;
    }
    onEngineLine(handle, login);
    std::string text;
    while (reader.next(text)) {
        std::string error;
        auto line = wire::parseObject(text, error);
        if (!line || !(*line)["op"].is_string()) {
            std::fprintf(stderr, "stand-in peer: engine line dropped: %s\n", line ? "no op" : error.c_str());
            continue;
        }
        onEngineLine(handle, *line);
        if ((*line)["op"] == "exit") {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = rooms_.find(handle);
        if (it != rooms_.end() && it->second.fd == fd) {
            rooms_.erase(it);
        }
        auto t = tunnels_.find(handle);
        if (t != tunnels_.end() && t->second == tunnel) {
            tunnels_.erase(t);
        }
    }
    // Its streams' threads send through sendToRoom: joined without the lock.
    tunnel.reset();
}

void StandInPeer::onEngineLine(int32_t handle, const json &line) {
    const std::string op = line["op"].get<std::string>();
    json entry = line;
    std::string echoRequest;
    bool isEcho = false;
    std::string rpcRequest;
    std::optional<zq_pb::PortMappingFrame> tunnelFrame;
    if (op == "send" && line["data"].is_string()) {
        // Decoded beside the raw bytes, so a test reads what the program meant.
        if (auto bytes = wire::fromHex(line["data"].get<std::string>())) {
            std::string error;
            if (auto asJson = wire::parseObject(*bytes, error)) {
                entry["json"] = *asJson;
            } else {
                zq_pb::Message message;
                std::string text;
                const bool parsed = message.ParseFromString(*bytes);
                if (parsed && line["slot"] == 13 && message.has_port_mapping_frame()) {
                    // Recorded by what it is, without the bytes a tunnel carries.
                    tunnelFrame = message.port_mapping_frame();
                    json frame = {{"rule_id", tunnelFrame->rule_id()},
                                  {"stream_id", tunnelFrame->stream_id()},
                                  {"type", static_cast<int>(tunnelFrame->type())},
                                  {"size", tunnelFrame->payload().size()}};
                    if (tunnelFrame->type() == zq_pb::PortMappingFrame::SYN &&
                        tunnelFrame->payload().size() <= PortMappingServer::kMaxSynBytes) {
                        frame["syn"] = tunnelFrame->payload();
                    }
                    entry.erase("data");
                    entry["port_mapping"] = frame;
                } else if (parsed && google::protobuf::util::MessageToJsonString(message, &text).ok()) {
                    entry["pb"] = json::parse(text, nullptr, false);
                }
                if (line["slot"] == 10 && message.has_simple_action() &&
                    message.simple_action().action() == zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST) {
                    echoRequest = *bytes;
                    isEcho = true;
                }
                if ((line["slot"] == 11 || line["slot"] == 13) && message.has_rpc_request()) {
                    rpcRequest = *bytes;
                }
            }
        }
    }
    // Recorded before anything is answered: a test that sees the answer finds the request.
    record(entry);
    if (isEcho) {
        answerEcho(handle, echoRequest);
    }
    if (!rpcRequest.empty()) {
        answerRpc(handle, rpcRequest);
    }
    if (tunnelFrame) {
        std::shared_ptr<PortMappingServer> tunnel;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = tunnels_.find(handle);
            if (it != tunnels_.end()) {
                tunnel = it->second;
            }
        }
        if (tunnel) {
            tunnel->onFrame(*tunnelFrame, synAnswer());
        }
    } else if (op == "send" && (line["slot"] == 11 || line["slot"] == 13) && line["data"].is_string()) {
        if (auto bytes = wire::fromHex(line["data"].get<std::string>())) {
            serveFiles(handle, *bytes);
        }
    }
    json lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (script_.contains("on") && script_["on"].is_object() && script_["on"].contains(op)) {
            lines = script_["on"][op];
        }
    }
    if (lines.is_array()) {
        sendToRoom(handle, lines);
    }
}

void StandInPeer::answerEcho(int32_t handle, const std::string &request) {
    json echo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        echo = script_.value("echo", json::object());
    }
    if (!echo.is_object() || !echo.value("answer", false)) {
        return;
    }
    zq_pb::Message in;
    in.ParseFromString(request);
    zq_pb::Message out;
    auto *action = out.mutable_simple_action();
    action->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
    action->set_args("{ \"seq\" : " + std::to_string(in.seq()) + " }");
    if (echo.contains("feature_flag")) {
        const std::string flags = echo["feature_flag"].dump();
        if (!google::protobuf::util::JsonStringToMessage(flags, action->mutable_feature_flag()).ok()) {
            std::fprintf(stderr, "stand-in peer: bad feature flags in the script\n");
        }
    }
    std::string bytes;
    out.SerializeToString(&bytes);
    sendToRoom(handle, json::array({{{"cb", "control_data"}, {"hex", wire::toHex(bytes)}}}));
}

void StandInPeer::answerRpc(int32_t handle, const std::string &bytes) {
    json rpc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rpc = script_.value("rpc", json::object());
    }
    if (!rpc.is_object() || !rpc.value("answer", false)) {
        return;
    }
    zq_pb::Message in;
    in.ParseFromString(bytes);
    const zq_pb::RpcRequest &request = in.rpc_request();
    const int32_t code = rpc.value("error_code", 0);
    zq_pb::Message out;
    const int64_t id = request.request_header().request_id();
    out.set_seq(id);
    zq_pb::RpcResponse *rsp = out.mutable_rpc_response();
    rsp->mutable_response_header()->set_request_id(id);
    switch (request.which_case()) {
    case zq_pb::RpcRequest::kCaptureSetting:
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
    std::string out_bytes;
    out.SerializeToString(&out_bytes);
    sendToRoom(handle, json::array({{{"cb", "data2"}, {"hex", wire::toHex(out_bytes)}}}));
}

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

bool StandInPeer::serveFiles(int32_t handle, const std::string &bytes) {
    zq_pb::Message in;
    if (!in.ParseFromString(bytes)) {
        return false;
    }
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
        if (root.empty()) {
            return false;
        }
        if (!files_ || root != filesRoot_) {
            // The server's messages travel on the file channel of the room that spoke last.
            auto toRoom = [this](const zq_pb::Message &message) {
                sendToRoom(filesRoom_.load(),
                           json::array({{{"cb", "data3"}, {"hex", wire::toHex(message.SerializeAsString())}}}));
            };
            files_ = std::make_unique<FileServer>(
                root,
                [toRoom](const zq_pb::RpcRequest &r) {
                    zq_pb::Message m;
                    *m.mutable_rpc_request() = r;
                    toRoom(m);
                },
                [toRoom](const zq_pb::RpcResponse &r) {
                    zq_pb::Message m;
                    *m.mutable_rpc_response() = r;
                    toRoom(m);
                });
            filesRoot_ = root;
        }
        server = files_.get();
    }
    // The server lives as long as the peer once made (a new root only comes
    // from a test between transfers).
    filesRoom_.store(handle);
    if (request) {
        server->handleRequest(in.rpc_request());
    } else {
        server->handleResponse(in.rpc_response());
    }
    return true;
}

void StandInPeer::sendToRoom(int32_t handle, const json &lines) {
    Room room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = rooms_.find(handle);
        if (it == rooms_.end()) {
            return;
        }
        room = it->second;
    }
    std::lock_guard<std::mutex> lock(*room.writeMutex);
    for (const json &line : lines) {
        if (!line.is_object()) {
            continue;
        }
        if (line.contains("pb")) {
            // A message written as protobuf JSON travels as its binary form.
            zq_pb::Message message;
            if (!line["pb"].is_object() ||
                !google::protobuf::util::JsonStringToMessage(line["pb"].dump(), &message).ok()) {
                std::fprintf(stderr, "stand-in peer: line with a bad pb message dropped\n");
                continue;
            }
            json out = line;
            out.erase("pb");
            out["hex"] = wire::toHex(message.SerializeAsString());
            wire::writeLine(room.fd, out);
            continue;
        }
        wire::writeLine(room.fd, line);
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
            for (const char *key : {"echo", "rpc", "files", "port_mapping"}) {
                if (line->contains(key)) {
                    script_[key] = (*line)[key];
                }
            }
        } else if (line->contains("do") && (*line)["do"].is_array()) {
            int32_t handle;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle = line->value("handle", lastRoom_);
                if (rooms_.count(handle) == 0) {
                    answer = {{"ok", false}, {"error", "no room " + std::to_string(handle)}};
                }
            }
            if (answer["ok"] == true) {
                sendToRoom(handle, (*line)["do"]);
            }
        } else {
            answer = {{"ok", false}, {"error", "neither do, echo, rpc, files nor port_mapping"}};
        }
        wire::writeLine(fd, answer);
    }
}

void StandInPeer::record(json entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(recordPath_, std::ios::app);
    out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

} // namespace streamer_peer
