#pragma once

// What a terminal window implements to attach to a device's terminal. All
// calls arrive on the UI thread.
#include <QObject>
#include <QString>

#include "modules/coreapp/terminal/terminal_frame.h"

namespace terminal_connection {

class TerminalAttachClient : public QObject {
public:
    explicit TerminalAttachClient(QObject *parent) : QObject(parent) {}

    // The peer is connected and the binary channel is open: frames may flow.
    virtual void onTerminalReady() = 0;
    // "initializing_session", "discovering_device", "establishing_channel",
    // "optimizing_connection", "completing_handshake".
    virtual void onTerminalStage(const QString &stage) { Q_UNUSED(stage); }
    // A frame of this terminal; its session id is already cleared.
    virtual void onTerminalFrame(const TerminalFrame &frame) = 0;
    // The connection ended; the client is detached before the call.
    virtual void onTerminalClosed(const QString &message, int exitCode) = 0;
    // Another window attached to the same device.
    virtual void onTerminalReplaced(const QString &message) = 0;
};

} // namespace terminal_connection
