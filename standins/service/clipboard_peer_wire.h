#pragma once

// The peer's clipboard messages on the pipe: a zq_pb::Message, serialised and
// Base64-encoded, as the "data" of command 19 (the peer's requests) or 20 (its
// responses); the program's own come as command 17.
#include <cstdint>
#include <string>

#include <QJsonObject>

#include "clipboard.pb.h"
#include "main.pb.h"

namespace clip_wire {

QJsonObject request(int64_t id, const zq_pb::ClipboardRequest &clip);
QJsonObject response(int64_t id, const zq_pb::ClipboardResponse &clip);
// False when "data" is not a serialised message.
bool parse(const QJsonObject &command, zq_pb::Message *message);
QString base64(const std::string &bytes);

} // namespace clip_wire
