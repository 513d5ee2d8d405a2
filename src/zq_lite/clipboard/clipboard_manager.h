#pragma once

// The lite application's link between the local service and the clipboard
// engine: it owns the server bridge (which owns the engine), subscribes to the
// service's clipboard commands and decides on which thread each piece runs.
//
// Threading rule: created, used and destroyed on the GUI thread. Requests and
// responses run on worker thread 1 through tasks that hold only a weak
// reference to the bridge; the engine's text event arrives on the engine
// thread and is sent to the service from the GUI thread.
#include <memory>
#include <string>

#include <QObject>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"

class Clipboard;
class ServerClipboard;

class ClipboardManager : public QObject {
    Q_OBJECT

public:
    explicit ClipboardManager(QObject *parent = nullptr);
    ~ClipboardManager() override;

    std::shared_ptr<Clipboard> getClipboard() const;
    // Whether command 16 with this text fits one frame to the service.
    static bool fitsOneFrame(const std::string &text);

private:
    void onEventIpcDisconnected(const void *sender);
    void onEventSetClipboardText(const void *sender, const std::string &text);
    void onEventOpenClipboard(const void *sender, bool &isOpen);
    void onEventClipboardRequest(const void *sender, ClipboardMessage &message);
    void onEventClipboardResponse(const void *sender, ClipboardMessage &message);
    void onEventTextChange(const void *sender, std::string &text);
    void postToBridge(const std::string &data, void (ServerClipboard::*entry)(const std::string &));

    std::shared_ptr<ServerClipboard> serverClipboard_;
};
