// The logical channels of the peer link, the teardown levels, reconnection and
// the two notifications that end an attempt.
#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vreldevice.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "modules/coreapp/utils/data_report/data_report.h"

// Keeps the peer link alive while a channel still needs it, and takes the session down or brings
// it back when it must. Channels are bits in connectFlag. Each close method clears its bit and,
// once the flag reads 0, calls terminateControlDevice, which drops the link but keeps the room
// login for a quick restart. exitRoom goes further and discards the session config, so the next
// start needs a new room token. Reconnection and the two error notifications are built on
// exitRoom, and startUpgrade silences them until reconnectServerAfterUpgrade runs.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)

void ControlConnectionSession::addConnectType(int bit) {
    connectFlag |= bit;
    SESSION_LOG_INFO << "connectFlag: " << connectFlag;
    // The tunnel is created on first demand here and destroyed in closePortMappingConnect, so a
    // second port mapping request reuses the existing one.
    if (bit == kChannelPortMapping && !hasPortMappingTunnel()) {
        initPortMappingTunnel();
    }
}

bool ControlConnectionSession::canCloseP2pConnect() const {
    SESSION_LOG_INFO << "connectFlag: " << connectFlag;
    return connectFlag == 0;
}

// Unlike the other close methods this one has no early return, so rendering stops and the launch
// data is dropped even if the control bit was already clear.
void ControlConnectionSession::closeControlConnect() {
    connectFlag &= ~kChannelControl;
    SESSION_LOG_INFO << "connectFlag: " << connectFlag << " hasTerminate_ " << hasTerminate_;
    stopVideoRender(true);
    stopAudioRender();
    dapp_id.clear();
    launch_app_path.clear();
    cloudPcLaunch_ = CloudPcLaunchInfo();
    need_send_capture_desktop_ = false;
    if (canCloseP2pConnect()) {
        terminateControlDevice();
    } else {
        // Another channel still uses the link, for example file transfer, so the peer is only told
        // to stop capturing and the connection stays up.
        sendQuitCapture();
    }
}

void ControlConnectionSession::closeFileTransferConnect() {
    // Without this check, closing a channel that was never opened while connectFlag is 0 would go
    // on to terminateControlDevice.
    if ((connectFlag & kChannelFileTransfer) == 0) {
        return;
    }
    connectFlag &= ~kChannelFileTransfer;
    SESSION_LOG_INFO << "connectFlag: " << connectFlag;
    // Running tasks are stopped before the link can go, and also when other channels keep the link
    // open.
    if (fileTransferTaskManager_) {
        fileTransferTaskManager_->stopAllTasks();
    }
    if (canCloseP2pConnect()) {
        terminateControlDevice();
    }
}

void ControlConnectionSession::closeQuickLaunchConnect() {
    if ((connectFlag & kChannelQuickLaunch) == 0) {
        return;
    }
    connectFlag &= ~kChannelQuickLaunch;
    SESSION_LOG_INFO << "connectFlag: " << connectFlag;
    if (canCloseP2pConnect()) {
        terminateControlDevice();
    }
}

void ControlConnectionSession::closeTerminalConnect() {
    if ((connectFlag & kChannelTerminal) == 0) {
        SESSION_LOG_INFO << "[closeTerminalConnect] no kChannelTerminal, skip";
        return;
    }
    connectFlag &= ~kChannelTerminal;
    SESSION_LOG_INFO << "[closeTerminalConnect] connectFlag after remove: " << connectFlag;
    if (canCloseP2pConnect()) {
        terminateControlDevice();
    } else {
        SESSION_LOG_INFO << "[closeTerminalConnect] canCloseP2pConnect=false, skip terminate";
    }
}

void ControlConnectionSession::closePortMappingConnect() {
    if ((connectFlag & kChannelPortMapping) == 0) {
        SESSION_LOG_INFO << "[closePortMappingConnect] no kChannelPortMapping, skip";
        return;
    }
    connectFlag &= ~kChannelPortMapping;
    SESSION_LOG_INFO << "[closePortMappingConnect] connectFlag after remove: " << connectFlag;
    destroyPortMappingTunnel();
    if (canCloseP2pConnect()) {
        SESSION_LOG_INFO << "[closePortMappingConnect] canCloseP2pConnect=true, terminateControlDevice";
        terminateControlDevice();
    } else {
        SESSION_LOG_INFO << "[closePortMappingConnect] canCloseP2pConnect=false, skip terminate";
    }
}

// The resets above the hasTerminate_ check run on each call, while the disconnect and the
// clipboard stop run once until a new start sets hasTerminate_ back to false.
void ControlConnectionSession::terminateControlDevice() {
    SESSION_LOG_INFO << "hasTerminate_  " << hasTerminate_;
    resetCacheVideoTrack();
    map_track_to_screen.clear();
    audioTrackIndex_ = -1;
    // Must be cleared before logoutSignalRoom, which copies it into the session config. While it
    // is false, a room logout or peer error leads to exitRoom instead of a reconnect.
    needRealConnect = false;
    startUpgrade = false;
    statsRing_ = {};
    statsCount_ = 0;
    if (hasTerminate_) {
        return;
    }
    logoutSignalRoom();
    hasTerminate_ = true;
    if (clipboard_) {
        clipboard_->stop();
    }
    SESSION_LOG_INFO << "end hasTerminate_  " << hasTerminate_;
}

// Disconnects the peer link but keeps the session config and its handle. Status is capped at 4,
// the logged-in state, so 6 becomes 4 while 2 stays 2, and a later connectMyDevice that finds 4
// can open a link without fetching a token.
void ControlConnectionSession::logoutSignalRoom() {
    SESSION_LOG_INFO << "logoutSignalRoom deviceId: " << deviceId_;
    if (session_config_) {
        session_config_->needRealConnect = needRealConnect;
        if (session_config_->status > 4) {
            session_config_->status = 4;
        }
        if (session_config_->handle != 0) {
            wrapper_.disconnect(session_config_->handle);
        }
    }
    resetConnectInfo();
}

void ControlConnectionSession::resetConnectInfo() {
    forceJoin_ = false;
    connectAttempts_.reset();
    need_send_capture_desktop_ = false;
    dapp_id.clear();
    launch_app_path.clear();
    map_track_to_screen.clear();
    audioTrackIndex_ = -1;
    // A token answer or delayed retry carries the id it was started with, so clearing the id makes
    // one that began under a non-empty id get dropped.
    connect_unique_id_.clear();
    connectedFired_ = false;
    resetPbConnectStatus();
    cloudPcLaunch_ = CloudPcLaunchInfo();
}

// Leaves the room and discards the session config. A token answer that arrives while there is no
// config is ignored, and the next fetchHttpRoomToken creates a fresh one with status 0. The retry
// count in connectAttempts_ is left alone, which lets handleReconnectAction count across rooms.
void ControlConnectionSession::exitRoom() {
    SESSION_LOG_INFO << "exitRoom, deviceId: " << deviceId_;
    if (session_config_ && session_config_->handle != 0) {
        SESSION_LOG_INFO << "Exit room handle: " << session_config_->handle;
        wrapper_.exitRoom(session_config_->handle);
    }
    resetPbConnectStatus();
    resetSessionConfig();
}

void ControlConnectionSession::resetPbConnectStatus() {
    SESSION_LOG_INFO << "resetPbConnectStatus";
    setPbConnected(false);
    pbConnectRetryCount = 0;
    if (sessionHelper_) {
        sessionHelper_->stopPbConnectTimer(false);
    }
}

// The plain flag and its atomic copy hold the same value, so change them through this method only.
void ControlConnectionSession::setPbConnected(bool connected) {
    isPbConnected_ = connected;
    atomicPbConnected_.store(connected);
}

void ControlConnectionSession::resetSessionConfig() {
    if (!session_config_) {
        return;
    }
    // The config, the atomic handle and the statistics handle are cleared together so that neither
    // copy keeps naming a room that was left.
    session_config_.reset();
    atomicHandle_.store(0);
    sessionHelper_->setStatisticsHandle(0);
}

void ControlConnectionSession::resetCacheScreenInfo() {
    SESSION_LOG_INFO << "reset cached screen info";
    screenInfoCached_.store(false);
    cachedCurrentScreen_ = 0;
    cachedScreenInfo_.clear();
}

void ControlConnectionSession::resetCacheVideoTrack() {
    SESSION_LOG_INFO << "reset cached video track";
    videoTrackReceived_.store(false);
}

void ControlConnectionSession::handleReconnectAction() {
    // During an upgrade the room is left without a retry or an error event, and the session waits
    // for reconnectServerAfterUpgrade.
    if (startUpgrade) {
        SESSION_LOG_INFO << "Server start upgrade, no handle";
        exitRoom();
        resetCacheScreenInfo();
        resetCacheVideoTrack();
        connectAttempts_.reset();
        return;
    }
    // The count goes back to 0 when a peer link comes up, so this limit applies to failures in a
    // row and not to the whole life of the session.
    if (connectAttempts_.retryCount >= kMaxReconnects) {
        SESSION_LOG_INFO << "Retry failed, retry count: " << connectAttempts_.retryCount << ", deviceId: " << deviceId_;
        notifyConnectError(4);
        return;
    }
    SESSION_LOG_INFO << "Reconnect, retry count: " << connectAttempts_.retryCount << ", deviceId: " << deviceId_;
    // The old config has to go first: fetchHttpRoomToken ignores the call if it still finds status
    // 1 there.
    exitRoom();
    resetCacheScreenInfo();
    resetCacheVideoTrack();
    ++connectAttempts_.retryCount;
    recordAttempt();
    if (is_remote_assist) {
        retryFetchHttpRoomTokenForRemoteAssistance();
    } else {
        fetchHttpRoomToken();
    }
    eventStartReconnect.notify(nullptr);
}

void ControlConnectionSession::notifyConnectError(int code) {
    if (startUpgrade) {
        SESSION_LOG_INFO << "Server start upgrade, no notify";
        return;
    }
    NotifyConnectedError error;
    error.deviceId = deviceId_;
    error.errorCode = code;
    // Listeners run while the session config still exists, since exitRoom comes after them. When
    // raiseEvent returns false, the method leaves without touching another member.
    if (!raiseEvent(eventConnectError, nullptr, error)) {
        return;
    }
    sessionHelper_->reportVideoConnectResult(false, code);
    exitRoom();
}

// Counterpart of notifyConnectError for failed HTTP requests. It passes on the message text and
// the remote assistance flag, and it does not report a video connect result.
void ControlConnectionSession::notifyHttpRequestError(bool remoteAssist, int code, const std::string &message) {
    if (startUpgrade) {
        SESSION_LOG_INFO << "Server start upgrade, no notify";
        return;
    }
    SESSION_LOG_INFO << "notifyHttpRequestError, errorCode: " << code << ", deviceId: " << deviceId_
                     << ", errorMsg: " << message << ", bRemoteAssist: " << remoteAssist;
    ConnectErrorMessage error;
    error.bRemoteAssist = remoteAssist ? 1 : 0;
    error.deviceId = deviceId_;
    error.errorCode = code;
    error.errorMsg = message;
    if (!raiseEvent(eventConnectErrorMessage, nullptr, error)) {
        return;
    }
    exitRoom();
}

void ControlConnectionSession::reconnectServerAfterUpgrade(const std::string &sourceId) {
    if (!startUpgrade) {
        SESSION_LOG_INFO << "reconnectServerAfterUpgrade ignore, startUpgrade is false";
        return;
    }
    SESSION_LOG_INFO << "reconnectServerAfterUpgrade sourceId: " << sourceId;
    needRealConnect = true;
    // Cleared before the new attempt, because while it is set handleReconnectAction would not
    // retry and both error notifications would stay silent.
    startUpgrade = false;
    resetConnectInfo();
    hasTerminate_ = true;
    exitRoom();
    hasTerminate_ = false;
    sourceId_ = sourceId;
    // Set after resetConnectInfo, which empties it, and before fetchHttpRoomToken, which captures
    // it to recognise its own answer.
    connect_unique_id_ = sourceId;
    connectAttempts_.reset();
    connectStartMs_ = DataReport::currentTimeMillis();
    sessionHelper_->recordStartTime();
    keysSynced_ = false;
    fetchHttpRoomToken();
    eventStartReconnect.notify(nullptr);
}

void ControlConnectionSession::retryFetchHttpRoomTokenForRemoteAssistance() {
    // The log tells only whether a token is held, not the token itself.
    SESSION_LOG_INFO << "retryFetchHttpRoomTokenForRemoteAssistance, room_token_present="
                     << (assistRoomToken_.empty() ? 0 : 1);
    auto answer = toWeakCallback([this](const ConnectOtherDeviceResponse &response) { onRefetchAnswer(response); });
    VrelBusinessEntry::instance()->getDevice()->refetchRoomToken(
        assistRoomToken_, [answer](const ConnectOtherDeviceResponse &response) {
            // The answer is handed over as a UI task, so onRefetchAnswer does not run inside the
            // request's own callback.
            postUiTask([answer, response] { answer(response); }, 0, false);
        });
}

void ControlConnectionSession::onRefetchAnswer(const ConnectOtherDeviceResponse &response) {
    // A failed HTTP status with result code 0 carries no room: it fails like the
    // token fetch instead of logging into a room that is not there.
    const int code = answerCode(response);
    if (code == 0) {
        realStartRemoteAssist(response);
        return;
    }
    SESSION_LOG_INFO << "refetchRoomToken failed, code: " << code << ", msg: " << response.msg;
    errorStep_ = "http_join_room";
    lastErrorCode_ = code;
    notifyHttpRequestError(true, code, response.msg);
}
