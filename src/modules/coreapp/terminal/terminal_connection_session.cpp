/*
 * Drives one terminal from attach to close over a control connection the host owns. attach() binds
 * the window and calls ensureConnected(), which takes over a connected control session or starts
 * one and arms a time-out; engine events then set the flags until notifyReady() can tell the
 * window. Frames leave through forwardFrame() and sendFrameToPeer() and arrive in
 * onControllerBinary(). The event handlers first ask controlSessionWent() and match the event's
 * handle, since an event may belong to another connection. A peer or room loss calls
 * notifyClosed() before resetConnection(), because the reset clears the state code the message is
 * built from.
 */
#include "modules/coreapp/terminal/terminal_connection_session.h"

#include <random>

#include <Poco/Delegate.h>
#include <QUuid>

#include "base/log/log.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/host_interface.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"

namespace terminal_connection {

namespace {

constexpr const char *kLogModule = "Terminal";
constexpr const char *kConnectType = "terminal";
constexpr const char *kBinaryChannel = "BINARY_DATA_CHANNEL";
// Given to the control session both in addConnectType() and in the start info, so the two name the
// same connect type.
constexpr int kChannelTerminalBit = 8;
constexpr const char *kControlSessionEnded = "Terminal control session ended";

#define TERMINAL_LOG_INFO LOG_INFO(kLogModule)
#define TERMINAL_LOG_WARN LOG_WARN(kLogModule)

// Decides what forwardFrame() refuses to send for a window. It takes the raw type byte, so a
// number the enum does not name falls to the default and is not refused here.
bool isPeerOnly(uint8_t type) {
    switch (static_cast<TerminalFrameType>(type)) {
    case TerminalFrameType::Stdout:
    case TerminalFrameType::Exit:
    case TerminalFrameType::Error:
    case TerminalFrameType::ListSessionsResp:
    case TerminalFrameType::KillSessionResp:
    case TerminalFrameType::OpenResp:
        return true;
    default:
        return false;
    }
}

// After either of these frames onControllerBinary() gives up the connection, whether or not a
// window is attached.
bool endsTerminal(uint8_t type) {
    return type == static_cast<uint8_t>(TerminalFrameType::Exit) ||
           type == static_cast<uint8_t>(TerminalFrameType::Error);
}

} // namespace

// Only subscribes to the engine's events; no connection is looked for until attach(). A null
// controller in the environment is replaced by the program's instance.
TerminalConnectionSession::TerminalConnectionSession(const QString &deviceId, const TerminalEnvironment &environment)
    : device_id(deviceId.trimmed()),
      controller(environment.controller ? environment.controller : &ControllerWrapper::instance()),
      peerConnectTimeoutMs_(environment.peerConnectTimeoutMs) {
    controller->eventPeerState += Poco::delegate(this, &TerminalConnectionSession::onControllerPeer);
    controller->eventRoomState += Poco::delegate(this, &TerminalConnectionSession::onControllerRoom);
    controller->eventStateCode += Poco::delegate(this, &TerminalConnectionSession::onControllerState);
    controller->eventDataChannelOpened += Poco::delegate(this, &TerminalConnectionSession::onControllerDataChannel);
    controller->eventDataChannel4 += Poco::delegate(this, &TerminalConnectionSession::onControllerBinary);
    controller->eventPeerStreamOverrun += Poco::delegate(this, &TerminalConnectionSession::onControllerOverrun);
}

TerminalConnectionSession::~TerminalConnectionSession() {
    if (controller) {
        // Poco finds the delegate to remove by its object and method, so this list must mirror the
        // constructor's. One left behind would be called on a destroyed object.
        controller->eventPeerState -= Poco::delegate(this, &TerminalConnectionSession::onControllerPeer);
        controller->eventRoomState -= Poco::delegate(this, &TerminalConnectionSession::onControllerRoom);
        controller->eventStateCode -= Poco::delegate(this, &TerminalConnectionSession::onControllerState);
        controller->eventDataChannelOpened -= Poco::delegate(this, &TerminalConnectionSession::onControllerDataChannel);
        controller->eventDataChannel4 -= Poco::delegate(this, &TerminalConnectionSession::onControllerBinary);
        controller->eventPeerStreamOverrun -= Poco::delegate(this, &TerminalConnectionSession::onControllerOverrun);
    }
    // Runs after the unsubscribing, so an event raised while the terminal connection closes cannot
    // come back here. The window gets no call and the peer no detach frame.
    resetConnection();
}

// Returning true means a connection exists or is under way, not that frames may flow: the window
// waits for onTerminalReady(). The device id argument is not read; the one given to the
// constructor counts.
bool TerminalConnectionSession::attach(const QString &, TerminalAttachClient *newClient, QString &error) {
    if (!newClient) {
        error = "Terminal client is null";
        return false;
    }
    if (!controller) {
        error = "Terminal controller unavailable";
        return false;
    }
    if (device_id.isEmpty()) {
        error = "device_id is required";
        return false;
    }
    // A connection whose control session went is told to the window that had
    // it, before another takes its place and connects afresh.
    controlSessionWent();
    TERMINAL_LOG_INFO << "terminal connect request, device_id=" << id() << ", connect_type=" << kConnectType;
    // Bound before the first stage, so that the new window, not the previous one, sees the stages
    // of this attach.
    bindClient(newClient);
    stage("initializing_session");
    // The id outlives resetConnection(), so a window that attaches again after a loss goes on with
    // the same session number.
    ensureSessionId();
    if (!ensureConnected(error)) {
        return false;
    }
    // Needed when the connection was up before this call: its peer and channel events have passed
    // and will not announce it. Otherwise the handlers call notifyReady() later.
    if (peer_connected && binary_channel_ready) {
        notifyReady();
    }
    return true;
}

void TerminalConnectionSession::bindClient(TerminalAttachClient *newClient) {
    // The new window takes its place before the old one is told, so a detachClient() made by the
    // old window from inside the call no longer matches and cannot tear down the connection. A
    // window that attaches twice is not told it was replaced.
    QPointer<TerminalAttachClient> previous = client;
    client = newClient;
    if (previous && previous != newClient) {
        previous->onTerminalReplaced("Terminal session attached from another window");
    }
}

void TerminalConnectionSession::stage(const char *name) {
    if (client) {
        client->onTerminalStage(QString::fromLatin1(name));
    }
}

uint32_t TerminalConnectionSession::ensureSessionId() {
    // Zero means no id has been chosen yet, so it must not come out of the draw. The 64-bit number
    // is cut to its low 32 bits: a draw of 0x100000000 becomes 0 and is drawn again.
    if (session_id == 0) {
        std::random_device seed;
        std::mt19937_64 random(seed());
        while (session_id == 0) {
            session_id = static_cast<uint32_t>(random());
        }
    }
    return session_id;
}

int32_t TerminalConnectionSession::currentHandle() const {
    // The stored handle wins. While it is still 0, the live control session is asked, which lets
    // the first event carrying a freshly assigned handle match; the handler then stores it.
    if (handle != 0) {
        return handle;
    }
    return controlSession && !controlAlive.expired() ? controlSession->getHandle() : 0;
}

bool TerminalConnectionSession::controlSessionWent() {
    // Having no control session also answers false. As the clean-up below clears the pointer, a
    // second call does nothing and the window is told once.
    if (!controlSession || !controlAlive.expired()) {
        return false;
    }
    TERMINAL_LOG_WARN << "terminal control session ended, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", session_id=" << session_id;
    // Forgotten before the window hears of it: a window that attaches again
    // from the call connects afresh.
    controlSession = nullptr;
    // The weak flag has expired, so the reset finds no session to call and only clears the state.
    resetConnection();
    notifyClosed(kControlSessionEnded, -1);
    return true;
}

// On success the connection is either usable at once, with both ready flags set, or being set up
// under the time-out. On failure `error` says which part was unavailable.
bool TerminalConnectionSession::ensureConnected(QString &error) {
    if (!controller) {
        error = "Terminal controller unavailable";
        return false;
    }
    // `active` also covers a connection still being set up, so a second attach joins it and does
    // not start another. If its control session went, the code goes on to look up a new one.
    if (active && !controlSessionWent()) {
        return true;
    }
    IHostInterface *host = CoreApplication::getHostInterface();
    if (!host) {
        error = "Terminal UI delegate unavailable";
        return false;
    }
    ControlConnectionSession *control = host->findControlSession(id());
    if (!control) {
        error = "Terminal control session unavailable";
        return false;
    }
    controlSession = control;
    // Taken together with the pointer, because the host may destroy the session later and the
    // pointer alone would not show it.
    controlAlive = control->getWeakFlag();
    stage("discovering_device");

    active = true;
    peer_connect_started = false;
    peer_connected = false;
    binary_channel_ready = false;
    last_state_code = 0;
    last_room_state = 0;
    // Marks this attempt: it goes out as the source id below, and the time-out compares it to tell
    // whether its attempt is still current.
    request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // May still be 0 for a session that is not connected; it is read again after the start and
    // before each send.
    handle = control->getHandle();
    control->addConnectType(kChannelTerminalBit);
    TERMINAL_LOG_INFO << "terminal attach reuse control session, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", pb_connected=" << (control->isPbConnected() ? 1 : 0);

    // The control session is already connected, so this terminal cannot count on peer and channel
    // events that came earlier. Both flags are set by hand, the usual stages are sent in their
    // usual order, and attach() then reports ready.
    if (control->isPbConnected()) {
        peer_connect_started = true;
        peer_connected = true;
        binary_channel_ready = true;
        logTerminalState("reuse_existing_channel");
        stage("establishing_channel");
        stage("optimizing_connection");
        return true;
    }
    stage("establishing_channel");
    ControlDeviceInfo info;
    info.forceJoin = true;
    info.needRealConnect = true;
    info.screenRefreshRate = 60;
    info.source = "terminal_attach";
    info.sourceId = request_id;
    info.connectType = kChannelTerminalBit;
    control->startControlDevice(info);
    // Starting the device may have given the session another handle, so the one read above is not
    // relied on.
    handle = control->getHandle();
    startPeerConnectWait();
    return true;
}

// Arms a single time-out for the attempt. It is not cancelled when the peer connects; the task
// checks on waking whether it still has anything to do.
void TerminalConnectionSession::startPeerConnectWait() {
    if (!controlSession) {
        notifyClosed("Invalid terminal connection state", -1);
        resetConnection();
        return;
    }
    handle = controlSession->getHandle();
    peer_connect_started = true;
    logTerminalState("peer_connect_wait");
    // The control session learns its engine handle only once the room answers,
    // so the handle cannot tell whether this attempt is still the current one:
    // the attempt's request id can (a reset clears it, a new attempt replaces it).
    const std::string attempt = request_id;
    postUiTask(toWeakCallback([this, attempt] {
                   // With the default of 15000 ms, an attempt reset after 5 s and followed by a
                   // new one leaves its task to wake at 15 s, find another request id and leave
                   // the new attempt alone. controlSessionWent() is asked last because it closes
                   // the terminal itself when true, and that must not happen for an outdated task.
                   if (active && request_id == attempt && !peer_connected && !controlSessionWent()) {
                       closeWithStateCode("Start peer connection failed");
                       resetConnection();
                   }
               }),
               peerConnectTimeoutMs_, false);
}

void TerminalConnectionSession::closeWithStateCode(const QString &fallback) {
    // Must run before resetConnection(), which zeroes the code. A recorded 12 gives the window
    // "Streamer error: 12" with exit code 12.
    if (last_state_code != 0) {
        notifyClosed(QString("Streamer error: %1").arg(last_state_code), last_state_code);
    } else {
        notifyClosed(fallback, -1);
    }
}

void TerminalConnectionSession::onControllerPeer(const void *, PeerConnectionNotification &n) {
    // The check for a lost control session comes first: when it is true the window has already
    // been told and the state cleared, so the event has nothing left to act on.
    if (controlSessionWent() || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    TERMINAL_LOG_INFO << "terminal peer event, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", state=" << n.state
                      << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
    // A connected peer wipes any code recorded on the way, so that a later loss is not blamed on
    // an old error. notifyReady() only logs here if the binary channel has not opened yet.
    if (n.state == 5) {
        peer_connected = true;
        last_state_code = 0;
        logTerminalState("peer_connected");
        stage("optimizing_connection");
        notifyReady();
    } else if ((n.state == 0 || n.state == 6) && peer_connected) {
        logTerminalState("peer_closed");
        closeWithStateCode("Peer disconnected");
        resetConnection();
    }
}

void TerminalConnectionSession::onControllerRoom(const void *, RoomNotification &n) {
    if (controlSessionWent() || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    // Kept for the log lines; no decision reads it.
    last_room_state = n.state;
    TERMINAL_LOG_INFO << "terminal room event, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", room_state=" << n.state
                      << ", last_state_code=" << last_state_code;
    // As with peer states, leaving the room ends the terminal only once the peer was connected.
    // The text chosen here is the fallback, used when no state code was recorded.
    if ((n.state == 0 || n.state == 3) && peer_connected) {
        closeWithStateCode(n.state == 3 ? "Room kick out" : "Room logout");
        resetConnection();
    }
}

void TerminalConnectionSession::onControllerState(const void *, StreamerStateCodeChangeNotify &n) {
    if (controlSessionWent() || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    TERMINAL_LOG_INFO << "terminal state code event, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", state_code=" << n.state_code
                      << ", last_room_state=" << last_room_state;
    // A zero does not erase an earlier code. After 7 and then 0 the value is still 7, and a
    // time-out reports that code; a connected peer or a reset clears it.
    if (n.state_code != 0) {
        last_state_code = n.state_code;
    }
}

void TerminalConnectionSession::onControllerDataChannel(const void *, DataChannelNotification &n) {
    if (controlSessionWent() || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    // Other channels of the same connection raise this event too and say nothing about the
    // terminal's readiness.
    if (n.channel_name != kBinaryChannel) {
        return;
    }
    binary_channel_ready = true;
    TERMINAL_LOG_INFO << "terminal binary channel ready, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", peer_connected=" << (peer_connected ? 1 : 0);
    // The channel and the peer may become ready in either order. Whichever comes second gets
    // through to the window: here by this test, in onControllerPeer() by the channel check inside
    // notifyReady().
    if (peer_connected) {
        notifyReady();
    }
}

void TerminalConnectionSession::onControllerBinary(const void *, ConnectionData &n) {
    if (controlSessionWent() || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    std::optional<TerminalFrame> frame = decodeTerminalFrame(n.data);
    // Data that is not one whole, valid frame is dropped and the connection stays up.
    if (!frame) {
        TERMINAL_LOG_WARN << "terminal decode failed from peer";
        return;
    }
    // Frames of another session are dropped. This has to come before the id is cleared for the
    // window.
    if (frame->session_id != ensureSessionId()) {
        return;
    }
    if (frame->type != static_cast<uint8_t>(TerminalFrameType::Stdout)) {
        TERMINAL_LOG_INFO << "terminal receive frame, device_id=" << id() << ", handle=" << handle
                          << ", connect_type=" << kConnectType << ", frame_type=" << terminalFrameTypeName(frame->type)
                          << ", payload_size=" << frame->payload.size();
    }
    const uint8_t type = frame->type;
    if (client) {
        frame->session_id = 0;
        // The window may detach or reattach from inside the call: keep nothing of it.
        client->onTerminalFrame(*frame);
        if (endsTerminal(type)) {
            TERMINAL_LOG_INFO << "terminal remote closed, device_id=" << id() << ", handle=" << handle
                              << ", frame_type=" << static_cast<int>(type) << ", connect_type=" << kConnectType
                              << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
            // The window learned of the end from the frame itself, so notifyClosed() is not
            // called. It stays bound, and another attach() connects afresh because `active` is now
            // false.
            resetConnection();
        }
    } else if (endsTerminal(type)) {
        TERMINAL_LOG_INFO << "terminal remote closed without local client, device_id=" << id() << ", handle=" << handle
                          << ", connect_type=" << kConnectType << ", frame_type=" << static_cast<int>(type)
                          << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
        // With the window gone there is nobody to tell, but the control session must still be
        // released.
        resetConnection();
    }
}

void TerminalConnectionSession::notifyReady() {
    // Tests only the window and the channel; callers make sure that the peer is connected. It may
    // run again on one connection, for example when another window attaches.
    if (client && binary_channel_ready) {
        TERMINAL_LOG_INFO << "terminal peer ready, device_id=" << id() << ", handle=" << handle
                          << ", session_id=" << ensureSessionId() << ", connect_type=" << kConnectType
                          << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
        QPointer<TerminalAttachClient> target = client;
        target->onTerminalStage("completing_handshake");
        // The stage call may have destroyed or replaced the window.
        if (target && target == client) {
            target->onTerminalReady();
        }
        // If the window was replaced during the stage call, the new one is served by its own
        // attach(), so nothing is passed on to it here.
        return;
    }
    TERMINAL_LOG_INFO << "terminal waiting for binary channel, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", peer_connected=" << (peer_connected ? 1 : 0)
                      << ", binary_channel_ready=" << (binary_channel_ready ? 1 : 0);
}

void TerminalConnectionSession::notifyClosed(const QString &message, int exitCode) {
    if (!client) {
        return;
    }
    TERMINAL_LOG_INFO << "terminal notify closed, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", exit_code=" << exitCode
                      << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state
                      << ", message=" << message.toStdString();
    // Cleared before the call, so a later closing finds no window and is not reported twice, and a
    // new attach made from the call is not overwritten afterwards.
    QPointer<TerminalAttachClient> detached = client;
    client = nullptr;
    detached->onTerminalClosed(message, exitCode);
}

void TerminalConnectionSession::resetConnection() {
    // Must be read before the weak flag is reset on the next line: an empty weak pointer counts as
    // expired, and a live session would then never be released.
    ControlConnectionSession *control = controlAlive.expired() ? nullptr : controlSession;
    controlAlive.reset();
    handle = 0;
    controlSession = nullptr;
    active = false;
    peer_connect_started = false;
    peer_connected = false;
    binary_channel_ready = false;
    last_state_code = 0;
    last_room_state = 0;
    // Makes a time-out still pending for this attempt find a different id and do nothing.
    request_id.clear();
    // Called last, when the fields are already clear, so anything it sets off sees a terminal with
    // no connection. The window and session_id are left as they are, and without a live session
    // the whole reset only clears fields.
    if (control) {
        control->closeTerminalConnect();
    }
}

bool TerminalConnectionSession::forwardFrame(const TerminalFrame &frame, TerminalAttachClient *caller, QString &error) {
    // A window that was replaced or detached is refused here, so it cannot write into the terminal
    // another window now holds.
    if (!caller || !client || client != caller) {
        error = "Terminal client is no longer attached";
        return false;
    }
    if (controlSessionWent()) {
        error = "Peer not connected";
        return false;
    }
    if (!peer_connected || !controller || handle == 0) {
        error = "Peer not connected";
        return false;
    }
    TerminalFrame copy = frame;
    // An open frame that names a session makes it this terminal's own: after one with id 77,
    // frames from the peer are accepted for 77 and later input goes out as 77. In other cases the
    // frame's id is overwritten with the current one, so windows may leave it 0.
    if (copy.type == static_cast<uint8_t>(TerminalFrameType::Open) && copy.session_id != 0) {
        session_id = copy.session_id;
    } else {
        copy.session_id = ensureSessionId();
    }
    // A close frame is answered with success but not sent, so the peer hears nothing of it.
    if (copy.type == static_cast<uint8_t>(TerminalFrameType::Close)) {
        return true;
    }
    if (isPeerOnly(copy.type)) {
        error = "Unsupported terminal frame direction";
        return false;
    }
    if (!(copy.type == static_cast<uint8_t>(TerminalFrameType::Stdin) && copy.payload.empty())) {
        TERMINAL_LOG_INFO << "terminal forward frame, device_id=" << id() << ", handle=" << handle
                          << ", connect_type=" << kConnectType << ", frame_type=" << terminalFrameTypeName(copy.type)
                          << ", payload_size=" << copy.payload.size() << ", session_id=" << copy.session_id;
    }
    if (!sendFrameToPeer(copy)) {
        error = "Failed to send terminal frame";
        return false;
    }
    return true;
}

bool TerminalConnectionSession::sendFrameToPeer(const TerminalFrame &frame) {
    if (!controller) {
        return false;
    }
    // Asked again although forwardFrame() did so, because sendDetach() also comes through here. A
    // false result may therefore mean that the window has just been told of the end.
    if (controlSessionWent()) {
        return false;
    }
    // The control session's current handle replaces the stored one, so a frame does not go out
    // under an outdated handle.
    handle = controlSession ? controlSession->getHandle() : handle;
    if (handle == 0) {
        return false;
    }
    std::optional<std::string> bytes = encodeTerminalFrame(frame);
    // Encoding fails when the payload is over the limit; nothing is sent then.
    if (!bytes) {
        return false;
    }
    const bool result = controller->sendBinaryData(handle, *bytes);
    if (!(frame.type == static_cast<uint8_t>(TerminalFrameType::Stdin) && result)) {
        TERMINAL_LOG_INFO << "terminal send frame result, device_id=" << id() << ", handle=" << handle
                          << ", connect_type=" << kConnectType << ", frame_type=" << terminalFrameTypeName(frame.type)
                          << ", payload_size=" << frame.payload.size() << ", bytes_size=" << bytes->size()
                          << ", result=" << (result ? 1 : 0);
    }
    return result;
}

void TerminalConnectionSession::detachClient(TerminalAttachClient *caller) {
    // A late call from a replaced window is ignored and does not disturb the current one.
    if (!caller || client != caller) {
        return;
    }
    // The window leaves: it is not told that the session had gone before.
    client = nullptr;
    // The result is not needed: if the session went, the flags are already cleared, and
    // sendDetach() below sends nothing.
    controlSessionWent();
    TERMINAL_LOG_INFO << "terminal local client detached, device_id=" << id() << ", handle=" << handle
                      << ", connect_type=" << kConnectType << ", peer_connected=" << (peer_connected ? 1 : 0)
                      << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
    // Has to precede the reset, which clears the handle and the connected flag that the frame
    // depends on.
    sendDetach();
    resetConnection();
}

void TerminalConnectionSession::sendDetach() {
    // Without a connected peer, a handle and a session id there is nobody to tell or nothing to
    // name. A failed send is only logged, and the callers go on with their clean-up.
    if (peer_connected && handle != 0 && session_id != 0) {
        TerminalFrame detach;
        detach.type = static_cast<uint8_t>(TerminalFrameType::Detach);
        detach.session_id = session_id;
        if (!sendFrameToPeer(detach)) {
            TERMINAL_LOG_WARN << "terminal detach frame send failed, device_id=" << id() << ", handle=" << handle
                              << ", session_id=" << session_id;
        }
    }
}

// The window's thread fell so far behind the peer's output that the engine
// wrapper cut the stream: every frame before the cut arrived, those after are
// lost. Showing the terminal on with a hole in it would be wrong, so it ends
// with the reason, and the peer is told the window left, as on a detach.
void TerminalConnectionSession::onControllerOverrun(const void *, PeerStreamOverrun &n) {
    // Cuts in other streams do not touch the terminal. `active` keeps out a cut reported when no
    // connection is in use.
    if (controlSessionWent() || n.stream != PeerStream::Binary || !active || n.handle != currentHandle()) {
        return;
    }
    handle = n.handle;
    TERMINAL_LOG_WARN << "terminal output lost, the window fell too far behind the peer, device_id=" << id()
                      << ", handle=" << handle << ", connect_type=" << kConnectType << ", session_id=" << session_id;
    // The peer is told first, while the connection still stands, then the window, and the state is
    // cleared last.
    sendDetach();
    notifyClosed("Terminal output lost: the window fell too far behind the remote terminal", -1);
    resetConnection();
}

void TerminalConnectionSession::logTerminalState(const char *event) {
    // A null or empty event name is logged as "unknown".
    TERMINAL_LOG_INFO << "terminal state, event=" << (event && *event ? event : "unknown") << ", device_id=" << id()
                      << ", handle=" << handle << ", connect_type=" << kConnectType
                      << ", peer_connected=" << (peer_connected ? 1 : 0)
                      << ", peer_connect_started=" << (peer_connect_started ? 1 : 0)
                      << ", last_state_code=" << last_state_code << ", last_room_state=" << last_room_state;
}

} // namespace terminal_connection
