// Connection establishment: room token, room login, peer link and the echo
// requests that confirm the protobuf control channel.
#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vreldevice.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/host_interface.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "modules/coreapp/utils/data_report/data_report.h"

// Takes a session from a start request to a confirmed control channel. The steps are a room token,
// a room login, a peer link and then echo requests over the control data channel; remote
// assistance joins at the login with a room it was already given. session_config_->status carries
// the progress: 0 idle, 1 token requested, 2 login started, 4 logged in, 5 link requested, 6 link
// up. The wrapper's notifications move it on, and those for another handle are dropped.
// needRealConnect says that a link is wanted, while the copy in the config is used up by each link
// request.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

// Codes for which a failed token request is reported at once, however many retries are left.
bool isNeverRetried(int code) {
    return code == -1 || code == 2002 || code == 2006 || code == 2007 || code == 4042;
}

} // namespace

// Folds two results into one, with the business code taking precedence. Code 2002 gives 2002
// whatever the HTTP status, code 0 with status 500 gives 500, and code 0 with status 200 gives 0,
// which callers take as success.
int ControlConnectionSession::answerCode(const CommonResponse &response) {
    if (response.code != 0) {
        return response.code;
    }
    return response.httpStatusCode == 200 ? 0 : response.httpStatusCode;
}

void ControlConnectionSession::createSessionConfig() {
    session_config_ = std::make_unique<SessionConfig>();
    session_config_->needRealConnect = needRealConnect;
    // A new config has no room yet, so the atomic handle is 0 until a login supplies one.
    atomicHandle_.store(0);
}

void ControlConnectionSession::startControlDevice(const ControlDeviceInfo &info) {
    SESSION_LOG_INFO << "home_control_session_lifecycle: start_control_device, device_id=" << deviceId_;
    SESSION_LOG_INFO << "startControlDevice deviceId: " << deviceId_ << ", needRealConnect: " << info.needRealConnect
                     << ", screenRefreshRate: " << info.screenRefreshRate << ", source: " << info.source
                     << ", sourceId: " << info.sourceId;
    // Done before the early returns, so a channel asked for on a link that is already up is still
    // counted and keeps that link from being closed.
    addConnectType(info.connectType);
    if (isPbConnected_) {
        SESSION_LOG_INFO << "Pb has connected";
        return;
    }
    // Kind 4 keeps its launch data, with the extra cpcAppId, in cloudPcLaunch_, and other kinds
    // use the two plain fields. closeControlConnect and resetConnectInfo clear both places.
    if (sessionKind_ == 4) {
        cloudPcLaunch_.dappId = info.dappId;
        cloudPcLaunch_.cpcAppId = info.cpcAppId;
        cloudPcLaunch_.targetPath = info.launchAppPath;
    } else {
        dapp_id = info.dappId;
        launch_app_path = info.launchAppPath;
    }
    if (isP2pConnected()) {
        SESSION_LOG_INFO << "P2p has connected";
        // The link is up but the control channel is not confirmed yet. The flag remembers the wish
        // for video, and requestStartTransferVideo acts on it once isPbConnected_ is true.
        if (info.connectType == kChannelControl) {
            need_send_capture_desktop_ = true;
        }
        return;
    }
    send_cache_config_ = false;
    has_send_cache_config_ = false;
    // Remote assistance ignores the caller's wish for a virtual display.
    forceVirtualDisplay_ = is_remote_assist ? false : info.forceVirtualDisplay;
    forceJoin_ = info.forceJoin;
    needRealConnect = info.needRealConnect;
    screenRefreshRate_ = info.screenRefreshRate;
    hasTerminate_ = false;
    // An empty source or sourceId keeps the earlier value, whereas connect_unique_id_ below takes
    // info.sourceId even when it is empty.
    if (!info.source.empty()) {
        source_ = info.source;
    }
    if (!info.sourceId.empty()) {
        sourceId_ = info.sourceId;
    }
    // Compared before the id is overwritten. connectMyDevice needs to know whether a token request
    // in flight belongs to this attempt or to an earlier one.
    const bool attemptChanged = connect_unique_id_ != info.sourceId;
    if (attemptChanged) {
        connect_unique_id_ = info.sourceId;
    }
    connectAttempts_.reset();
    if (session_config_) {
        // startP2PConnection reads the copy in the config, so a config left over from an earlier
        // link has to be updated too.
        session_config_->needRealConnect = info.needRealConnect;
    }
    // Only a start that wants a link restarts the clock, clears the error data and allows a new
    // first-link report. A start that merely logs into the room leaves them as they were.
    if (info.needRealConnect) {
        p2pReported_ = false;
        keysSynced_ = false;
        connectStartMs_ = DataReport::currentTimeMillis();
        resetErrorReportData();
        sessionHelper_->recordStartTime();
    }
    connectMyDevice(attemptChanged);
}

// Picks the shortest way to a link. Without a config or with status 0 it fetches a token, with
// status 4 it reuses the room login, and in other states it leaves the running step to finish.
void ControlConnectionSession::connectMyDevice(bool attemptChanged) {
    if (session_config_ && session_config_->status != 0) {
        if (session_config_->status == 4) {
            SESSION_LOG_INFO << "Start connect, SignalServerLogined";
            startP2PConnection();
            return;
        }
        if (session_config_->status == 1 && attemptChanged) {
            SESSION_LOG_INFO << "Force start http request";
            // fetchHttpRoomToken refuses to run at status 1, so the status is set back first. The
            // answer to the older request is dropped later because its attempt id no longer
            // matches.
            session_config_->status = 0;
        } else {
            SESSION_LOG_INFO << "Start connect, other status: " << session_config_->status;
            return;
        }
    }
    fetchHttpRoomToken();
}

void ControlConnectionSession::fetchHttpRoomToken() {
    SESSION_LOG_INFO << "start fetchHttpRoomToken: " << deviceId_;
    if (!session_config_) {
        createSessionConfig();
    } else if (session_config_->status == 1) {
        SESSION_LOG_INFO << "Http request is started, ignore " << deviceId_;
        return;
    }
    // Status 1 doubles as the guard against a second request, so it is set before the request goes
    // out.
    session_config_->status = 1;
    auto answer = toWeakCallback(
        [this](const RoomResponse &response, const std::string &attemptId) { onRoomTokenAnswer(response, attemptId); });
    // Copied now, since connect_unique_id_ may change before the answer arrives; onRoomTokenAnswer
    // compares the two.
    const std::string attemptId = connect_unique_id_;
    VrelBusinessEntry::instance()->getDevice()->joinRoomByDevice(
        deviceId_, forceJoin_, [answer, attemptId](const RoomResponse &response) {
            postUiTask([answer, attemptId, response] { answer(response, attemptId); }, 0, false);
        });
}

// Handles the token result for one attempt. Success leads to the room login, a retryable failure
// to a delayed onRoomTokenRetry, and other failures to notifyHttpRequestError.
void ControlConnectionSession::onRoomTokenAnswer(const RoomResponse &response, const std::string &attemptId) {
    if (attemptId != connect_unique_id_) {
        SESSION_LOG_INFO << "connectUniqueId is not equal current id, connectUniqueId: " << attemptId
                         << " this->connect_unique_id_: " << connect_unique_id_;
        return;
    }
    if (!session_config_) {
        // The room was left while the request ran.
        SESSION_LOG_INFO << "fetchHttpRoomToken answer dropped, session_config_ is null";
        return;
    }
    const int code = answerCode(response);
    SESSION_LOG_INFO << "fetchHttpRoomToken finish getErrorCode " << code << ", msg " << response.msg
                     << ", retry_count: " << connectAttempts_.retryCount;
    if (code != 0) {
        errorStep_ = "http_join_room";
        lastErrorCode_ = code;
        // A retry needs three things: a link is still wanted, the code is not on the never-retried
        // list, and the count is below the limit. Code 500 is tried again under these terms, while
        // 2006 is reported on its first occurrence.
        if (needRealConnect && !isNeverRetried(code) && connectAttempts_.retryCount < kMaxTokenRetries) {
            recordAttempt();
            auto retry = toWeakCallback([this](const std::string &id) { onRoomTokenRetry(id); });
            // Status stays 1 during the delay, so another start with the same id does not send a
            // second request. onRoomTokenRetry sets it back to 0.
            postUiTask([retry, attemptId] { retry(attemptId); }, environment_.tokenRetryDelayMs, false);
            return;
        }
        SESSION_LOG_INFO << "Error, exit room, errorCode: " << code;
        // notifyHttpRequestError returns early during an upgrade and then keeps the config. Status
        // 0 makes sure that a later start can fetch again.
        session_config_->status = 0;
        notifyHttpRequestError(false, code, response.msg);
        return;
    }
    // From here on a failure belongs to the streamer step, so its default code is stored before
    // the login and replaced if a more exact one is reported.
    markStreamerError();
    const int handle = wrapper_.loginRoom(response);
    setHandle(handle);
    sessionHelper_->setStatisticsHandle(handle);
    // Login has only been started. Status 4 follows when the room notification with state 2
    // arrives, and until then connectMyDevice just waits.
    session_config_->status = 2;
    SESSION_LOG_INFO << "fetchHttpRoomToken handle: " << handle;
    bIsInternetionalConnect_ = response.internationalConnect;
    SESSION_LOG_INFO << "bIsInternetionalConnect_: " << bIsInternetionalConnect_;
}

void ControlConnectionSession::onRoomTokenRetry(const std::string &attemptId) {
    if (attemptId != connect_unique_id_) {
        SESSION_LOG_INFO << "connectUniqueId is not equal current id, connectUniqueId: " << attemptId
                         << " this->connect_unique_id_: " << connect_unique_id_;
        return;
    }
    if (session_config_) {
        // Must precede both the hasTerminate_ check and the new fetch; otherwise status 1 would
        // remain and block the next request.
        session_config_->status = 0;
    }
    if (hasTerminate_) {
        SESSION_LOG_ERROR << "Session destroy!";
        return;
    }
    // The retry is counted when it runs and not when it is scheduled, so the limit check in
    // onRoomTokenAnswer sees the number of retries already made.
    ++connectAttempts_.retryCount;
    SESSION_LOG_INFO << "Refetch http token, retryCnt: " << connectAttempts_.retryCount;
    fetchHttpRoomToken();
}

// Adds one entry to each of three parallel lists, so the same index describes the same attempt. It
// reads errorStep_ and lastErrorCode_ as they stand, so callers must store the failure there
// first.
void ControlConnectionSession::recordAttempt() {
    connectAttempts_.stateCodes.push_back(lastErrorCode_);
    const int64_t elapsed = DataReport::currentTimeMillis() - connectStartMs_;
    connectAttempts_.durations.push_back(
        connectAttempts_.durations.empty() ? elapsed : elapsed - connectAttempts_.durations.back());
    connectAttempts_.errorSteps.push_back(errorStep_);
}

// Sets a default cause for what follows. onStreamerStateChangeNotification overwrites the code
// when the streamer reports a nonzero state.
void ControlConnectionSession::markStreamerError() {
    errorStep_ = "streamer_error";
    lastErrorCode_ = kStreamerErrorCode;
}

// The remote assistance counterpart of the field copying in startControlDevice. It takes neither
// the connect type nor the launch data, and realStartRemoteAssist adds the control channel itself.
void ControlConnectionSession::setConnectInfo(const ControlDeviceInfo &info) {
    SESSION_LOG_INFO << "startConnectOtherDevice, device_id: " << deviceId_
                     << ", needRealConnect: " << info.needRealConnect
                     << ", screenRefreshRate: " << info.screenRefreshRate << ", source: " << info.source
                     << ", sourceId " << info.sourceId;
    forceJoin_ = info.forceJoin;
    needRealConnect = info.needRealConnect;
    screenRefreshRate_ = info.screenRefreshRate;
    hasTerminate_ = false;
    if (!info.source.empty()) {
        source_ = info.source;
    }
    if (!info.sourceId.empty()) {
        sourceId_ = info.sourceId;
    }
}

void ControlConnectionSession::startConnectOtherDevice(const ControlDeviceInfo &info,
                                                       const ConnectOtherDeviceResponse &response) {
    // Comes first because realStartRemoteAssist copies needRealConnect into the session config.
    setConnectInfo(info);
    realStartRemoteAssist(response);
}

// Logs into a room that the response already describes, so no token request is made. Both a first
// start and a successful refetch after a lost connection come through here.
void ControlConnectionSession::realStartRemoteAssist(const ConnectOtherDeviceResponse &response) {
    SESSION_LOG_INFO << "realStartRemoteAssist, device_id: " << deviceId_
                     << ", needConnectAfterLogin: " << needRealConnect;
    if (!session_config_) {
        SESSION_LOG_INFO << "create session";
        createSessionConfig();
    }
    markStreamerError();
    // Kept for retryFetchHttpRoomTokenForRemoteAssistance, which presents it when the room has to
    // be joined again.
    assistRoomToken_ = response.token;
    controlledDeviceKind_ = response.deviceBinding;
    const int handle = wrapper_.loginRoom(response);
    setHandle(handle);
    sessionHelper_->setStatisticsHandle(handle);
    session_config_->status = 2;
    assistDeviceId_ = response.publisherDeviceId;
    bIsInternetionalConnect_ = response.internationalConnect;
    connectAttempts_.reset();
    connectStartMs_ = DataReport::currentTimeMillis();
    sessionHelper_->recordStartTime();
    // A reused config may still hold false from an earlier link request, and the login
    // notification would then open no link.
    session_config_->needRealConnect = needRealConnect;
    addConnectType(kChannelControl);
    startP2PConnection();
}

// Moves the session on as the room changes. State 0 is a logout and leads to a reconnect or to
// leaving the room, 1 is passed on as a progress step, 2 is a finished login, and 3 is reported as
// connect error 1.
void ControlConnectionSession::onEventRoomNotification(const void *, RoomNotification &notification) {
    if (!isCurrentHandle(notification.handle)) {
        return;
    }
    SESSION_LOG_INFO << "onEventRoomNotification, state: " << notification.state << ", deviceId: " << deviceId_;
    switch (notification.state) {
    case 0:
        if (needRealConnect) {
            handleReconnectAction();
        } else {
            SESSION_LOG_INFO << "kControllerRoomLogOut, No need connect, only exitRoom.";
            exitRoom();
        }
        break;
    case 1: {
        OrvoGuest::ConnectionStepNotice step = OrvoGuest::kStepRoomLogin;
        eventConnectionStep.notify(nullptr, step);
        break;
    }
    case 2:
        SESSION_LOG_INFO << "Login room success, deviceId: " << deviceId_;
        // A login result that arrives while a link is requested or up, status 5 or 6, must not
        // pull the status back to 4, or a second link could be started over the first.
        if (session_config_->status <= 4) {
            SESSION_LOG_INFO << "Current status is ok. Accept: " << session_config_->status;
            session_config_->status = 4;
        } else {
            SESSION_LOG_INFO << "Current status is greater than SignalServerLogined, ignore. Status: "
                             << session_config_->status;
        }
        // This tests the config's copy, which startP2PConnection clears, so a repeated login
        // result does not request the link again.
        if (session_config_->needRealConnect) {
            SESSION_LOG_INFO << "Start startP2PConnection";
            startP2PConnection();
        } else {
            SESSION_LOG_INFO << "No need connect, needRealConnect: " << session_config_->needRealConnect;
        }
        break;
    case 3:
        notifyConnectError(1);
        break;
    default:
        break;
    }
}

// Requests the peer link if the room login is done, a link is wanted and screen_ is set. When a
// condition fails it logs and returns without changing any state, so it can be called again later.
void ControlConnectionSession::startP2PConnection() {
    if (!session_config_) {
        SESSION_LOG_INFO << "startP2PConnection failed, session_config_ is null";
        return;
    }
    if (session_config_->status != 4) {
        SESSION_LOG_INFO << "startP2PConnection failed, session_config_ status: " << session_config_->status;
        return;
    }
    if (!session_config_->needRealConnect) {
        SESSION_LOG_INFO << "startP2PConnection return, needRealConnect is false";
        return;
    }
    if (screen_ == nullptr) {
        SESSION_LOG_ERROR << "startP2PConnection failed, screen_ is null";
        return;
    }
    // Status 5 marks the request as outstanding. onEventPeerNotification accepts a connected
    // result only from 5 upwards, so this has to be set before the call below.
    session_config_->status = 5;
    // The wish is used up by this request. The member needRealConnect keeps its value, and a
    // closed link restores the copy from it.
    session_config_->needRealConnect = false;
    markStreamerError();
    ConnectControlledDeviceParams params;
    params.handle = session_config_->handle;
    params.source_id = sourceId_;
    params.screen_refresh_rate = screenRefreshRate_;
    params.fps = fps_;
    params.video_quality = toPbVideoQuality(screen_->currentVideoQuality());
    params.auto_video_quality = toPbVideoQuality(screen_->autoVideoQuality());
    params.cursor_capture = cursorCapture_;
    params.force_virtual_display = forceVirtualDisplay_;
    params.config_width = config_width_;
    params.config_height = config_height_;
    params.local_width = local_width_;
    params.local_height = local_height_;
    // Carries the channel bits collected so far, so they must be added through addConnectType
    // before this point.
    params.connect_flags = connectFlag;
    params.true_color = open_true_color;
    params.open_hdr = screen_->isHdrOpen();
    params.custom_bitrate = screen_->customBitrate();
    params.assistance = is_remote_assist;
    params.client_version = CoreApplication::getApplicationVersion();
    // The result is only logged here; success or failure of the link is taken from the later peer
    // notifications.
    const int res = wrapper_.connectControlledDevice(params, featureHelper_.get());
    SESSION_LOG_INFO << "StartP2PConnection device id:" << deviceId_ << " hdr:" << params.open_hdr
                     << " open_true_color:" << open_true_color << " connect_flag:" << connectFlag << " res: " << res
                     << " is_remote_assist:" << is_remote_assist;
}

// Follows the peer link of the current handle. State 0 is a closed link, 1 to 4 are progress steps
// passed on to listeners, 5 is an open link and 6 an error that leads to a reconnect if a link is
// still wanted.
void ControlConnectionSession::onEventPeerNotification(const void *, PeerConnectionNotification &notification) {
    if (!session_config_ || session_config_->handle == 0) {
        SESSION_LOG_INFO << "onEventPeerNotification failed, session_config_ handle invalid, deviceId: " << deviceId_;
        return;
    }
    if (notification.handle != session_config_->handle) {
        return;
    }
    switch (notification.state) {
    case 0:
        resetPbConnectStatus();
        // Arms the next link request again. After terminateControlDevice the member is false, so a
        // deliberate close does not lead to a new link.
        session_config_->needRealConnect = needRealConnect;
        if (session_config_->status >= 5) {
            // The room login outlives the link, so 5 or 6 falls back to 4 and a new link can be
            // requested without another token.
            session_config_->status = 4;
        }
        break;
    case 1:
    case 2:
    case 3:
    case 4: {
        auto step = static_cast<OrvoGuest::ConnectionStepNotice>(notification.state);
        eventConnectionStep.notify(nullptr, step);
        break;
    }
    case 5:
        // A result for a link we closed (or never asked for) must not bring the
        // session back as connected: the next start would find it "connected"
        // and open nothing. A repeated result for the open link is kept.
        if (session_config_->status < 5) {
            SESSION_LOG_WARN << "peer connected dropped, no connect outstanding, status: " << session_config_->status
                             << ", handle " << session_config_->handle;
            break;
        }
        session_config_->status = 6;
        // A working link ends the run of failures, so a later drop starts with the full number of
        // retries.
        connectAttempts_.reset();
        // The first matching channel wins, so a link with both control and file transfer is
        // reported as 1. The order of the checks is the priority, and 4 is what remains when none
        // of the four bits is set.
        if (connectFlag & kChannelControl) {
            reportConnectType_ = 1;
        } else if (connectFlag & kChannelFileTransfer) {
            reportConnectType_ = 2;
        } else if (connectFlag & kChannelPortMapping) {
            reportConnectType_ = 16;
        } else if (connectFlag & kChannelTerminal) {
            reportConnectType_ = 8;
        } else {
            reportConnectType_ = 4;
        }
        // Reported once per wanted start: startControlDevice clears the flag, and a reconnect
        // within the same attempt does not send the event again.
        if (!p2pReported_) {
            p2pReported_ = true;
            reportP2pBeforeFirstFrame();
        }
        if (clipboard_) {
            clipboard_->start(deviceId_);
        }
        SESSION_LOG_INFO << "onEventPeerNotification P2P connected, deviceId: " << deviceId_ << ", handle"
                         << session_config_->handle;
        sessionHelper_->startStatisticsThread();
        break;
    case 6:
        if (needRealConnect) {
            handleReconnectAction();
        } else {
            SESSION_LOG_INFO << "kPeerError, No need connect, only exitRoom.";
            exitRoom();
        }
        break;
    default:
        break;
    }
}

// Sends the same event twice, once for analytics and once for counting. The two differ in the key
// for the source, "source" against "vrel_source", so a change to the other fields belongs in both.
// Without a host interface content3 is sent empty.
void ControlConnectionSession::reportP2pBeforeFirstFrame() {
    std::string content3;
    if (IHostInterface *host = CoreApplication::getHostInterface()) {
        host->getDeviceReportText(content3, deviceId_);
    }
    const std::string version = CoreApplication::getStreamerVersionLabel();
    const std::string reportId = getReportDeviceId();
    const char *event = "event_control_p2p_before_1st_frame";
    DataReport::reportEvent(event,
                            {{"source", source_},
                             {"content_string", sourceId_},
                             {"state_string", version},
                             {"content3_string", content3},
                             {"device_id", reportId}},
                            false, DataReport::kAnalytics);
    DataReport::reportEvent(event,
                            {{"vrel_source", source_},
                             {"content_string", sourceId_},
                             {"state_string", version},
                             {"content3_string", content3},
                             {"device_id", reportId}},
                            false, DataReport::kCounting);
}

void ControlConnectionSession::onStreamerDataChannelEvent(const void *, DataChannelNotification &notification) {
    if (!isCurrentHandle(notification.handle)) {
        return;
    }
    SESSION_LOG_INFO << "handle:" << notification.handle << " channel name:" << notification.channel_name;
    if (notification.channel_name == kControlDataChannel) {
        SESSION_LOG_INFO << "set pb connected";
        // An open data channel does not yet count as connected: the flag goes to false and the
        // echo count to 0. The reset also stops the timer, so it has to come before the start
        // below.
        resetPbConnectStatus();
        sessionHelper_->startPbConnectTimer();
        markStreamerError();
        // Port-mapping frames share the link from now on.
        initPortMappingTunnel();
    }
}

// Sends one echo request per call while the link is up and the control channel is unconfirmed.
// With a limit of 3, the first three calls would send and the fourth would stop the timer. Giving
// up raises no error event and leaves the link open.
void ControlConnectionSession::tryPbConnect() {
    if (!isP2pConnected() || isPbConnected_) {
        SESSION_LOG_INFO << "tryPbConnect ignore, isP2pConnected or isPbConnected. Device id: " << deviceId_;
        return;
    }
    if (!session_config_ || session_config_->handle == 0) {
        SESSION_LOG_INFO << "tryPbConnect ignore, session_config_ is null. Device id: " << deviceId_;
        return;
    }
    if (pbConnectRetryCount >= kMaxPbConnectRetries) {
        SESSION_LOG_ERROR << "pbConnectRetryCount greater than max, try pb connect time out";
        sessionHelper_->stopPbConnectTimer(false);
        return;
    }
    SESSION_LOG_INFO << "tryPbConnect, retry: " << pbConnectRetryCount << ", Device id: " << deviceId_;
    ++pbConnectRetryCount;
    zq_pb::Message message;
    auto *action = message.mutable_simple_action();
    action->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST);
    // The echo request also carries the local feature flags, so the peer receives them with this
    // first exchange.
    featureHelper_->get_local_feature(action->mutable_feature_flag());
    wrapper_.sendCustomData(session_config_->handle, message.SerializeAsString());
}

// Carries out a start of video that was put off until the control channel was confirmed. It
// returns false if there is no valid handle, no pending wish or no confirmed channel, and true
// once the requests have been sent.
bool ControlConnectionSession::requestStartTransferVideo() {
    if (!session_config_ || session_config_->handle == 0) {
        SESSION_LOG_INFO << "requestStartTransferVideo failed, session_config_ handle invalid";
        return false;
    }
    if (!need_send_capture_desktop_) {
        SESSION_LOG_INFO << "requestStartTransferVideo failed, need_send_capture_desktop_ is false";
        return false;
    }
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "requestStartTransferVideo failed, isPbConnected_ is false";
        return false;
    }
    sendCaptureDesktop();
    sendAcquireSystemInfo();
    // False means that the event ended early and members must not be touched any more. The
    // requests are already out, so the result is still true.
    if (!onConnected()) {
        return true;
    }
    need_send_capture_desktop_ = false;
    return true;
}

// Starts video at once if the control channel is confirmed; otherwise it sets the flag that
// requestStartTransferVideo checks later.
void ControlConnectionSession::activateControlDevice() {
    SESSION_LOG_INFO << "isPbConnected_:" << isPbConnected_;
    sessionHelper_->recordStartTime();
    if (isPbConnected_) {
        sendCaptureDesktop();
        sendAcquireSystemInfo();
        if (!onConnected()) {
            return;
        }
        checkSystemMetric();
    } else {
        need_send_capture_desktop_ = true;
    }
}

// The result tells whether the caller may go on using the session, not whether the event was sent.
// A missing handle or screen gives true without an event, and only a false from raiseEvent gives
// false.
bool ControlConnectionSession::onConnected() {
    if (!session_config_ || session_config_->handle == 0) {
        SESSION_LOG_ERROR << "session_config_ handle invalid";
        return true;
    }
    if (screen_ == nullptr) {
        return true;
    }
    NotifyConnected connected;
    connected.handle = session_config_->handle;
    connected.deviceId = deviceId_;
    connected.name = displayName_;
    if (!raiseEvent(eventConnected, this, connected)) {
        return false;
    }
    sessionHelper_->reportVideoConnectResult(true, 0);
    return true;
}

void ControlConnectionSession::onStreamerStateChangeNotification(const void *,
                                                                 StreamerStateCodeChangeNotify &notification) {
    if (!isCurrentHandle(notification.handle)) {
        return;
    }
    SESSION_LOG_INFO << "onStreamerStateChangeNotification, code: " << notification.state_code
                     << ", deviceId: " << deviceId_;
    // Code 0 is ignored so that it does not erase an error kept for the attempt records.
    if (notification.state_code != 0) {
        errorStep_ = "streamer_error";
        lastErrorCode_ = notification.state_code;
    }
}

void ControlConnectionSession::onStreamerNegotiate(const void *, DualNegotiateCapability &notification) {
    if (!session_config_ || session_config_->handle == 0) {
        SESSION_LOG_WARN << "session_config_ invalid";
        return;
    }
    SESSION_LOG_INFO << "handle:" << notification.handle << " negotiate:" << notification.capability
                     << " session_config handle:" << session_config_->handle;
    // Only a negotiation for the current handle reaches listeners; one left over from an earlier
    // room is logged and dropped.
    if (notification.handle == session_config_->handle) {
        eventDualNegotiate.notify(nullptr, notification);
    }
}

// Applies to the current room only. Without a handle it returns false and the choice is not stored
// for a later connection.
bool ControlConnectionSession::setUseRelay(bool useRelay) {
    SESSION_LOG_INFO << "relay:" << useRelay;
    if (!session_config_ || session_config_->handle == 0) {
        return false;
    }
    const bool result = wrapper_.setUseRelay(session_config_->handle, useRelay);
    SESSION_LOG_INFO << " result:" << result;
    return result;
}
