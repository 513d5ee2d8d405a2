/*
 * Gives the process one access point for both ends of its IPC: a client channel and a server
 * object, each created on first use. Client calls forward to the channel and server calls to the
 * server object, with pipe and mutex names converted from UTF-16 to UTF-8 on the way. Connecting
 * or sending creates the channel when there is none, whereas the identity, expected-close and
 * flush calls leave it absent.
 */
#include "ipc/ipc_api.h"

#include "base/log/log.h"
#include "ipc/ipc_client_channel.h"
#include "ipc/ipc_server.h"
#include "platform/named_mutex.h"
#include "platform/text.h"

IPCApi &IPCApi::instance() {
    static IPCApi api;
    return api;
}

IPCApi::IPCApi() = default;

IPCApi::~IPCApi() {
    reset();
}

// Drops the client before the server. Pointers obtained from clientChannel() or serverObject() are
// dead afterwards, and the next call to either builds a new object.
void IPCApi::reset() {
    clientChannel_.reset();
    serverObject_.reset();
}

void IPCApi::registerClientDispatch(IIPCClientDispatch *dispatch) {
    LOG_INFO(LogModule::IpcCore) << "IPCApi::registerClientDispatch()";
    clientDispatch_ = dispatch;
}

void IPCApi::unregisterClientDispatch() {
    LOG_INFO(LogModule::IpcCore) << "IPCApi::unregisterClientDispatch()";
    clientDispatch_ = nullptr;
}

bool IPCApi::isServerReady(const std::u16string &mutexName) {
    return platform::NamedMutex::exists(platform::utf16ToUtf8(mutexName));
}

IPCClientChannel *IPCApi::clientChannel() {
    if (!clientChannel_) {
        clientChannel_ = std::make_unique<IPCClientChannel>();
    }
    return clientChannel_.get();
}

void IPCApi::connectToServer(const std::u16string &pipeName) {
    clientChannel()->connectToServer(platform::utf16ToUtf8(pipeName));
}

bool IPCApi::connectedServerIdentity(platform::PipePeerIdentity *out) const {
    return out && clientChannel_ && clientChannel_->serverIdentity(out);
}

void IPCApi::sendMessage(const std::string &payload) {
    // The length travels as an int, so a payload must stay within INT_MAX bytes.
    clientChannel()->sendMessage(payload.data(), static_cast<int>(payload.size()));
}

void IPCApi::expectServerClose() {
    if (clientChannel_) {
        clientChannel_->expectServerClose();
    }
}

// False also when no client channel exists, so a false result does not by itself mean that the
// timeout ran out.
bool IPCApi::flushClient(uint32_t timeoutMs) {
    return clientChannel_ && clientChannel_->flush(timeoutMs);
}

IPCServerObject *IPCApi::serverObject() {
    if (!serverObject_) {
        serverObject_ = std::make_unique<IPCServerObject>();
    }
    return serverObject_.get();
}

void IPCApi::createServer(const std::u16string &pipeName, const std::u16string &mutexName) {
    serverObject()->CreateMutex(platform::utf16ToUtf8(pipeName), platform::utf16ToUtf8(mutexName));
}

void IPCApi::closeServer() {
    serverObject()->close();
}

void IPCApi::broadcast(const std::string &payload) {
    LOG_INFO(LogModule::IpcCore) << "broadcast msg_size:" << payload.size();
    serverObject()->broadcast(payload);
}

void IPCApi::send2Client(const std::string &uuid, const std::string &payload) {
    LOG_INFO(LogModule::IpcCore) << "send2Client clientId:" << uuid << " msg_size:" << payload.size();
    serverObject()->sendToClient(uuid, payload);
}
