/*
 * Moves clipboard RPCs between the engine and a Base64 text link. Outgoing messages run from the
 * engine's sender callbacks through sendWrapped to sendBytes, which picks the given transport or
 * the IPC proxy. Incoming text is parsed, checked for the expected kind and passed to the engine
 * with its request id. The bridge and the callbacks share one transport object, so filling it
 * later also changes the road of callbacks already installed.
 */
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"

#include <cstdint>

#include <Poco/Delegate.h>
#include <google/protobuf/io/coded_stream.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/core_application.h"

namespace {

// On the pipe road true means only that the task was queued, not that the text was written.
bool sendBytes(const std::string &bytes, const ClipboardTransport &transport) {
    std::string text = encodeBinaryToBase64(bytes, false);
    if (transport) {
        return transport(text);
    }
    // Only the pipe write moves to the GUI thread, in the order sends were queued.
    postUiTask(
        [text = std::move(text)] {
            // The application may be gone by the time the task runs; the text is then dropped.
            if (CoreApplication *app = CoreApplication::existingInstance()) {
                app->getIpcSvrProxy()->sendClipboardRpcData(text);
            }
        },
        0, false);
    return true;
}

// A message that holds one RPC and nothing else is that RPC's own bytes behind
// the field's key and length: written around the RPC, so that a file range is
// not copied into a wrapper message before it is serialised.
bool sendWrapped(int field, const google::protobuf::MessageLite &rpc, const ClipboardTransport &transport) {
    using google::protobuf::io::CodedOutputStream;
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on below, so the
    // RPC must not change in between.
    const size_t inner = rpc.ByteSizeLong();
    // The field number sits above three bits of wire type: field 3 gives 3 << 3 | 2 = 26, which
    // fits one byte, while field 16 gives 130 and needs two.
    const auto key = static_cast<uint32_t>(field << 3 | 2); // length-delimited
    // Protobuf cannot serialise a message beyond this size.
    if (inner > static_cast<size_t>(INT32_MAX)) {
        LOG_ERROR(LogModule::Clipboard) << "failed to serialize message, message=\n" << rpc.ShortDebugString();
        return false;
    }
    // Sized exactly, as the writes below do not check bounds: an RPC of 300 bytes behind a
    // one-byte key takes 1 + 2 + 300 = 303 bytes.
    std::string bytes(CodedOutputStream::VarintSize32(key) + CodedOutputStream::VarintSize64(inner) + inner, '\0');
    auto *at = reinterpret_cast<uint8_t *>(bytes.data());
    at = CodedOutputStream::WriteVarint32ToArray(key, at);
    at = CodedOutputStream::WriteVarint64ToArray(inner, at);
    rpc.SerializeWithCachedSizesToArray(at);
    return sendBytes(bytes, transport);
}

} // namespace

// A message with nothing set serialises to no bytes and counts as a failure, so an empty text is
// never sent.
bool sendToRemote(const zq_pb::Message &message, const ClipboardTransport &transport) {
    std::string bytes;
    if (!message.SerializeToString(&bytes) || bytes.empty()) {
        LOG_ERROR(LogModule::Clipboard) << "failed to serialize message, message=\n" << message.DebugString();
        return false;
    }
    return sendBytes(bytes, transport);
}

// The transport starts as an empty function, so sends take the pipe until setTransport fills it.
ServerClipboard::ServerClipboard()
    : clipboard_(std::make_shared<Clipboard>()), transport_(std::make_shared<ClipboardTransport>()) {
    // The senders hold the transport, not the bridge: the engine may outlive
    // the bridge when another owner shares it.
    clipboard_->request_sender_ = [transport = transport_](const zq_pb::RpcRequest &request, bool flag) {
        return sendRpcRequest(request, flag, *transport);
    };
    clipboard_->response_sender_ = [transport = transport_](const zq_pb::RpcResponse &response) {
        return sendRpcResponse(response, *transport);
    };
    clipboard_->text_event_ += Poco::delegate(this, &ServerClipboard::relayTextChange);
}

ServerClipboard::~ServerClipboard() {
    // The delegate holds a plain pointer to this bridge, and a shared engine may outlive it;
    // without this a later text change would call into a destroyed object.
    clipboard_->text_event_ -= Poco::delegate(this, &ServerClipboard::relayTextChange);
}

bool ServerClipboard::start() {
    LOG_INFO(LogModule::Clipboard) << "ServerClipboard start";
    return clipboard_ ? clipboard_->start("controlled") : false;
}

bool ServerClipboard::stop() {
    return clipboard_ ? clipboard_->stop() : false;
}

// The flag is ignored: every request takes the same road here.
bool ServerClipboard::sendRpcRequest(const zq_pb::RpcRequest &request, bool, const ClipboardTransport &transport) {
    return sendWrapped(zq_pb::Message::kRpcRequestFieldNumber, request, transport);
}

bool ServerClipboard::sendRpcResponse(const zq_pb::RpcResponse &response, const ClipboardTransport &transport) {
    return sendWrapped(zq_pb::Message::kRpcResponseFieldNumber, response, transport);
}

bool ServerClipboard::parseMessage(const std::string &data, zq_pb::Message &message) {
    // Protobuf would accept zero bytes as a valid message with nothing set, so empty input is
    // refused first.
    if (data.empty()) {
        return false;
    }
    return message.ParseFromString(decodeBase64ToBinary(data));
}

void ServerClipboard::onClipboardRequest(const std::string &data) {
    zq_pb::Message message;
    // Both levels are checked because the accessor of an unset field returns a default object
    // instead of failing, and the engine would get an empty request.
    if (!parseMessage(data, message) || message.which_case() != zq_pb::Message::kRpcRequest ||
        message.rpc_request().which_case() != zq_pb::RpcRequest::kClipRequest) {
        return;
    }
    // The cast by way of uint32_t keeps the low 32 bits as they are: 4294967295 becomes -1.
    // Responses convert their id in the same way, so the two stay comparable.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(message.rpc_request().request_header().request_id()));
    clipboard_->receive_clipboard_request(id, message.rpc_request().clip_request());
}

void ServerClipboard::onClipboardResponse(const std::string &data) {
    zq_pb::Message message;
    if (!parseMessage(data, message) || message.which_case() != zq_pb::Message::kRpcResponse ||
        message.rpc_response().which_case() != zq_pb::RpcResponse::kClipResponse) {
        return;
    }
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(message.rpc_response().response_header().request_id()));
    // The message is local, so its response is moved out and a large block of data need not be
    // copied.
    clipboard_->receive_clipboard_response(id, std::move(*message.mutable_rpc_response()->mutable_clip_response()));
}

void ServerClipboard::setClipboardText(const std::string &text) {
    if (clipboard_) {
        clipboard_->set_clipboard_text(text);
    }
}

void ServerClipboard::setWindowSuspended(bool suspended) {
    if (clipboard_) {
        clipboard_->set_window_suspended(suspended);
    }
}

// Listeners see the bridge as the sender, not the engine. The text goes on by reference, so a
// listener's change to it reaches the engine's own string.
void ServerClipboard::relayTextChange(const void *, std::string &text) {
    textEvent.notify(this, text);
}
