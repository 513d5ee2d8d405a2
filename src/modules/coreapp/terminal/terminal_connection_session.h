#pragma once

// The terminal of one remote device: borrows (or starts) the device's control
// connection, waits for the peer and the binary data channel, and relays
// TerminalFrames between the attached window and the peer.
//
//   TerminalConnectionSession session("device-1", {});
//   QString error;
//   session.attach("device-1", window, error);   // stages, then onTerminalReady
//   session.forwardFrame(stdinFrame, window, error);
//
// Threads: UI thread only. The engine wrapper delivers its events there, and
// the peer-connect time-out is posted there behind a weak guard.
#include <cstdint>
#include <memory>
#include <string>

#include <QPointer>
#include <QString>

#include "modules/coreapp/terminal/terminal_attach_client.h"
#include "modules/coreapp/terminal/terminal_frame.h"
#include "xbase/weak_callback.h"

class ControllerWrapper;
class ControlConnectionSession;
struct PeerConnectionNotification;
struct RoomNotification;
struct StreamerStateCodeChangeNotify;
struct DataChannelNotification;
struct ConnectionData;
struct PeerStreamOverrun;

namespace terminal_connection {

struct TerminalEnvironment {
    // Null: the program's engine wrapper.
    ControllerWrapper *controller = nullptr;
    // How long a started peer connection may take before the window is told.
    uint32_t peerConnectTimeoutMs = 15000;
};

class TerminalConnectionSession : public xbase::SupportWeakCallback {
public:
    TerminalConnectionSession(const QString &deviceId, const TerminalEnvironment &environment);
    virtual ~TerminalConnectionSession();
    TerminalConnectionSession(const TerminalConnectionSession &) = delete;
    TerminalConnectionSession &operator=(const TerminalConnectionSession &) = delete;

    bool attach(const QString &deviceId, TerminalAttachClient *client, QString &error);
    void detachClient(TerminalAttachClient *client);
    bool forwardFrame(const TerminalFrame &frame, TerminalAttachClient *client, QString &error);

    bool ensureConnected(QString &error);
    bool sendFrameToPeer(const TerminalFrame &frame);
    void notifyReady();
    void notifyClosed(const QString &message, int exitCode);
    void logTerminalState(const char *event);

    void onControllerPeer(const void *sender, PeerConnectionNotification &n);
    void onControllerRoom(const void *sender, RoomNotification &n);
    void onControllerState(const void *sender, StreamerStateCodeChangeNotify &n);
    void onControllerDataChannel(const void *sender, DataChannelNotification &n);
    void onControllerBinary(const void *sender, ConnectionData &n);
    void onControllerOverrun(const void *sender, PeerStreamOverrun &n);

    uint32_t sessionId() const { return session_id; }

private:
    int32_t currentHandle() const;
    // The host owns the control session and may destroy it at any time: true
    // when the one this terminal uses went, after the window was told the
    // terminal ended and the connection was forgotten without calling it.
    bool controlSessionWent();
    uint32_t ensureSessionId();
    void bindClient(TerminalAttachClient *client);
    void resetConnection();
    // Tells the peer the window left (a "detach" frame) while connected.
    void sendDetach();
    void startPeerConnectWait();
    // Sends the stage when a window is attached.
    void stage(const char *name);
    // "Streamer error: <code>" when the engine reported one, else `fallback` with -1.
    void closeWithStateCode(const QString &fallback);
    std::string id() const { return device_id.toStdString(); }

    QString device_id;
    QPointer<TerminalAttachClient> client;
    ControllerWrapper *controller = nullptr;
    ControlConnectionSession *controlSession = nullptr;
    // Expires when controlSession is destroyed; read before every use of it.
    std::weak_ptr<xbase::WeakFlag> controlAlive;
    int32_t handle = 0;
    uint32_t session_id = 0;
    bool active = false;
    bool peer_connect_started = false;
    bool peer_connected = false;
    bool binary_channel_ready = false;
    int32_t last_state_code = 0;
    int32_t last_room_state = 0;
    std::string request_id;
    uint32_t peerConnectTimeoutMs_;
};

} // namespace terminal_connection
