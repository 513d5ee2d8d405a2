#include "clipboard_peer_wire.h"

#include <QByteArray>

#include "rpc_main.pb.h"

namespace clip_wire {

namespace {

QJsonObject carry(int cmd, const zq_pb::Message &message) {
    return QJsonObject{{"cmd", cmd}, {"handle", 0}, {"data", base64(message.SerializeAsString())}};
}

} // namespace

QJsonObject request(int64_t id, const zq_pb::ClipboardRequest &clip) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    *message.mutable_rpc_request()->mutable_clip_request() = clip;
    return carry(19, message);
}

QJsonObject response(int64_t id, const zq_pb::ClipboardResponse &clip) {
    zq_pb::Message message;
    message.mutable_rpc_response()->mutable_response_header()->set_request_id(id);
    *message.mutable_rpc_response()->mutable_clip_response() = clip;
    return carry(20, message);
}

bool parse(const QJsonObject &command, zq_pb::Message *message) {
    const QByteArray bytes = QByteArray::fromBase64(command.value("data").toString().toLatin1());
    return message->ParseFromArray(bytes.constData(), bytes.size());
}

QString base64(const std::string &bytes) {
    return QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64());
}

} // namespace clip_wire
