#pragma once

// Joins one clipboard engine to the local service's pipe: every request and
// response the engine sends becomes a zq_pb::Message, serialised, Base64
// encoded in 72-character lines and sent as command 17; the Base64 messages of
// commands 19 and 20 become engine calls again.
//
// Threading rule: construction, start, stop and setClipboardText on the GUI
// thread; onClipboardRequest and onClipboardResponse on the one delivery thread
// (worker thread 1); the senders on whichever thread the engine sends from.
#include <functional>
#include <memory>
#include <string>

#include <Poco/BasicEvent.h>

#include "main.pb.h"

class Clipboard;

// Carries the encoded text of one message towards the peer; true when queued.
using ClipboardTransport = std::function<bool(const std::string &base64)>;

// Serialises and encodes the message and hands it to the transport (the
// service's command 17 when none is given).
bool sendToRemote(const zq_pb::Message &message, const ClipboardTransport &transport = nullptr);

class ServerClipboard {
public:
    ServerClipboard();
    ~ServerClipboard();
    ServerClipboard(const ServerClipboard &) = delete;
    ServerClipboard &operator=(const ServerClipboard &) = delete;

    Poco::BasicEvent<std::string> textEvent;

    bool start();
    bool stop();
    void onClipboardRequest(const std::string &data);
    void onClipboardResponse(const std::string &data);
    void setClipboardText(const std::string &text);
    void setWindowSuspended(bool suspended);

    std::shared_ptr<Clipboard> getClipboard() const { return clipboard_; }
    // Another road to the peer than the service (a test link); set before start.
    void setTransport(ClipboardTransport transport) { *transport_ = std::move(transport); }

    static bool parseMessage(const std::string &data, zq_pb::Message &message);

private:
    static bool sendRpcRequest(const zq_pb::RpcRequest &request, bool flag, const ClipboardTransport &transport);
    static bool sendRpcResponse(const zq_pb::RpcResponse &response, const ClipboardTransport &transport);
    void relayTextChange(const void *sender, std::string &text);

    std::shared_ptr<Clipboard> clipboard_;
    std::shared_ptr<ClipboardTransport> transport_;
};
