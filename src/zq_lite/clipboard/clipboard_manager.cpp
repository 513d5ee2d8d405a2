#include "zq_lite/clipboard/clipboard_manager.h"

#include <sstream>

#include <Poco/Delegate.h>
#include <Poco/JSON/Object.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "ipc/ipc_frame.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/server_clipboard.h"
#include "modules/coreapp/core_application.h"

ClipboardManager::ClipboardManager(QObject *parent) : QObject(parent) {
    serverClipboard_ = std::make_shared<ServerClipboard>();
    serverClipboard_->textEvent += Poco::delegate(this, &ClipboardManager::onEventTextChange);
    serverClipboard_->start();
    IpcSvrProxy *proxy = CoreApplication::instance()->getIpcSvrProxy();
    proxy->disconnectedEvent += Poco::delegate(this, &ClipboardManager::onEventIpcDisconnected);
    proxy->clipboardTextEvent += Poco::delegate(this, &ClipboardManager::onEventSetClipboardText);
    proxy->openClipboardEvent += Poco::delegate(this, &ClipboardManager::onEventOpenClipboard);
    proxy->clipboardRequestEvent += Poco::delegate(this, &ClipboardManager::onEventClipboardRequest);
    proxy->clipboardResponseEvent += Poco::delegate(this, &ClipboardManager::onEventClipboardResponse);
}

ClipboardManager::~ClipboardManager() {
    if (serverClipboard_) {
        serverClipboard_->textEvent -= Poco::delegate(this, &ClipboardManager::onEventTextChange);
    }
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        IpcSvrProxy *proxy = app->getIpcSvrProxy();
        proxy->disconnectedEvent -= Poco::delegate(this, &ClipboardManager::onEventIpcDisconnected);
        proxy->clipboardTextEvent -= Poco::delegate(this, &ClipboardManager::onEventSetClipboardText);
        proxy->openClipboardEvent -= Poco::delegate(this, &ClipboardManager::onEventOpenClipboard);
        proxy->clipboardRequestEvent -= Poco::delegate(this, &ClipboardManager::onEventClipboardRequest);
        proxy->clipboardResponseEvent -= Poco::delegate(this, &ClipboardManager::onEventClipboardResponse);
    }
    // The engine's run ends with the link that started it. A reader of the
    // peer's files may hold the engine beyond this, and its wait on the peer
    // must end now: the desktop clipboard's shutdown at exit waits for it.
    if (serverClipboard_) {
        serverClipboard_->stop();
    }
    serverClipboard_.reset();
}

bool ClipboardManager::fitsOneFrame(const std::string &text) {
    if (text.size() > kIpcMaxPayloadSize) {
        return false; // escaping never shrinks it
    }
    // Measured as the proxy writes command 16: escapes may grow the text.
    Poco::JSON::Object command;
    command.set("cmd", 16);
    command.set("data", text);
    std::ostringstream out;
    command.stringify(out, 2);
    return out.tellp() <= static_cast<std::streamoff>(kIpcMaxPayloadSize);
}

std::shared_ptr<Clipboard> ClipboardManager::getClipboard() const {
    return serverClipboard_ ? serverClipboard_->getClipboard() : nullptr;
}

void ClipboardManager::onEventIpcDisconnected(const void *) {
    LOG_INFO(LogModule::Clipboard);
    serverClipboard_->stop();
}

void ClipboardManager::onEventSetClipboardText(const void *, const std::string &text) {
    if (!serverClipboard_) {
        return;
    }
    serverClipboard_->setClipboardText(decodeBase64ToBinary(text));
}

void ClipboardManager::onEventOpenClipboard(const void *, bool &isOpen) {
    LOG_INFO(LogModule::Clipboard) << "is_open: " << (isOpen ? 1 : 0);
    if (isOpen) {
        serverClipboard_->start();
    } else {
        serverClipboard_->stop();
    }
}

void ClipboardManager::onEventClipboardRequest(const void *, ClipboardMessage &message) {
    postToBridge(message.data, &ServerClipboard::onClipboardRequest);
}

void ClipboardManager::onEventClipboardResponse(const void *, ClipboardMessage &message) {
    postToBridge(message.data, &ServerClipboard::onClipboardResponse);
}

void ClipboardManager::postToBridge(const std::string &data, void (ServerClipboard::*entry)(const std::string &)) {
    if (!serverClipboard_) {
        LOG_ERROR(LogModule::Clipboard) << "clipboard is null";
        return;
    }
    // A weak reference: the GUI thread may delete the manager and its bridge
    // while the task waits on worker thread 1. Both entries share the one
    // worker, so the peer's messages reach the engine in the order they came.
    std::weak_ptr<ServerClipboard> bridge = serverClipboard_;
    postWorkTask(
        [bridge, data, entry] {
            if (auto server = bridge.lock()) {
                (server.get()->*entry)(data);
            }
        },
        0, false);
}

void ClipboardManager::onEventTextChange(const void *, std::string &text) {
    LOG_INFO(LogModule::Clipboard) << "Clipboard text changed, size: " << text.size();
    if (text.empty()) {
        return;
    }
    if (!fitsOneFrame(text)) {
        // A cut text would pass for the whole one at the service. The peer
        // still gets all of it through the clipboard offer, which moves in
        // blocks that each fit a frame.
        LOG_WARN(LogModule::Clipboard) << "Clipboard text too large for one message to the service, not sent, size: "
                                       << text.size();
        return;
    }
    postUiTask(
        [text] {
            if (CoreApplication *app = CoreApplication::existingInstance()) {
                app->getIpcSvrProxy()->sendClipboardTextChanged(text);
            }
        },
        0, false);
}
