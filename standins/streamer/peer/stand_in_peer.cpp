#include "standins/streamer/peer/stand_in_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rooms_[handle] = Room{fd, std::make_shared<std::mutex>()};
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rooms_.find(handle);
    if (it != rooms_.end() && it->second.fd == fd) {
        rooms_.erase(it);
    }
}

void StandInPeer::onEngineLine(int32_t handle, const json &line) {
    const std::string op = line["op"].get<std::string>();
    json entry = line;
    std::string echoRequest;
    bool isEcho = false;
    if (op == "send" && line["data"].is_string()) {
        // Decoded beside the raw bytes, so a test reads what the program meant.
        if (auto bytes = wire::fromHex(line["data"].get<std::string>())) {
            std::string error;
            if (auto asJson = wire::parseObject(*bytes, error)) {
                entry["json"] = *asJson;
            } else {
                zq_pb::Message message;
                std::string text;
                if (message.ParseFromString(*bytes) &&
                    google::protobuf::util::MessageToJsonString(message, &text).ok()) {
                    entry["pb"] = json::parse(text, nullptr, false);
                }
                if (line["slot"] == 10 && message.has_simple_action() &&
                    message.simple_action().action() == zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST) {
                    echoRequest = *bytes;
                    isEcho = true;
                }
            }
        }
    }
    // Recorded before anything is answered: a test that sees the answer finds the request.
    record(entry);
    if (isEcho) {
        answerEcho(handle, echoRequest);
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
        if (line.is_object()) {
            wire::writeLine(room.fd, line);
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
        } else if (line->contains("echo")) {
            std::lock_guard<std::mutex> lock(mutex_);
            script_["echo"] = (*line)["echo"];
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
            answer = {{"ok", false}, {"error", "neither do nor echo"}};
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
