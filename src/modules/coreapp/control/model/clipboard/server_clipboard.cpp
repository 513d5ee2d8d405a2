#include "modules/coreapp/control/model/clipboard/server_clipboard.h"

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/core_application.h"

bool sendToRemote(const zq_pb::Message &message, const ClipboardTransport &transport) {
    std::string bytes;
    if (!message.SerializeToString(&bytes) || bytes.empty()) {
        LOG_ERROR(LogModule::Clipboard) << "failed to serialize message, message=\n" << message.DebugString();
        return false;
    }
    std::string text = encodeBinaryToBase64(bytes, false);
    if (transport) {
        return transport(text);
    }
    // Only the pipe write moves to the GUI thread, in the order sends were queued.
    postUiTask(
        [text = std::move(text)] {
            if (CoreApplication *app = CoreApplication::existingInstance()) {
                app->getIpcSvrProxy()->sendClipboardRpcData(text);
            }
        },
        0, false);
    return true;
}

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
    clipboard_->text_event_ -= Poco::delegate(this, &ServerClipboard::relayTextChange);
}

bool ServerClipboard::start() {
    LOG_INFO(LogModule::Clipboard) << "ServerClipboard start";
    return clipboard_ ? clipboard_->start("controlled") : false;
}

bool ServerClipboard::stop() {
    return clipboard_ ? clipboard_->stop() : false;
}

bool ServerClipboard::sendRpcRequest(const zq_pb::RpcRequest &request, bool, const ClipboardTransport &transport) {
    zq_pb::Message message;
    *message.mutable_rpc_request() = request;
    return sendToRemote(message, transport);
}

bool ServerClipboard::sendRpcResponse(const zq_pb::RpcResponse &response, const ClipboardTransport &transport) {
    zq_pb::Message message;
    *message.mutable_rpc_response() = response;
    return sendToRemote(message, transport);
}

bool ServerClipboard::parseMessage(const std::string &data, zq_pb::Message &message) {
    if (data.empty()) {
        return false;
    }
    return message.ParseFromString(decodeBase64ToBinary(data));
}

void ServerClipboard::onClipboardRequest(const std::string &data) {
    zq_pb::Message message;
    if (!parseMessage(data, message) || message.which_case() != zq_pb::Message::kRpcRequest ||
        message.rpc_request().which_case() != zq_pb::RpcRequest::kClipRequest) {
        return;
    }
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
    clipboard_->receive_clipboard_response(id, message.rpc_response().clip_response());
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

void ServerClipboard::relayTextChange(const void *, std::string &text) {
    textEvent.notify(this, text);
}
