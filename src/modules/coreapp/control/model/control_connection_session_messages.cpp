// Messages from the peer on the text, control and file channels, the routing
// of RPC traffic that no session event carries, and push messages.
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "biz_common/port_mapping/port_mapping_frame_wire.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "modules/coreapp/control/model/guest_text_message_handler.h"
#include "modules/coreapp/control/util/json_number.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/json_depth.h"

// Parses what the peer sends and routes it by kind. The text channel hands messages that end in a
// session event to the GUI side, where dispatchText decodes them, and deals with quick launch,
// file and clipboard answers on the worker thread. The file channel tries tunnel frames, then file
// blocks, then a full parse. The control channel answers echoes, and an echo response starts the
// connected phase and releases what was waiting for it. Screen lists from the text and control
// channels meet in applyScreens, which caches them until a video track has arrived.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_DEBUG LOG_DEBUG(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

using Action = zq_pb::SimpleAction;

// A push text is logged whole at debug level; a longer one is cut there.
constexpr size_t kMaxPushLogBytes = 1024;

} // namespace

// Maps the quality number in the peer's report to the one setAutoVideoQuality takes: 3 becomes 2
// and 6 becomes 5. The value 2 and unknown numbers give 0.
int fromPbVideoQuality(int pbQuality) {
    switch (pbQuality) {
    case 1:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    case 6:
        return 5;
    default:
        return 0;
    }
}

// This table differs from fromPbVideoQuality and the two cannot be swapped: 5 stays 5 here but
// becomes 4 there, and 2 becomes 0. Unknown values fall back to 4, the setting that dispatchText
// tests for before it applies an automatic quality.
int negotiationQualityToSetting(int quality) {
    switch (quality) {
    case 1:
        return 1;
    case 2:
        return 0;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 5;
    default:
        return 4;
    }
}

// ---- text channel (worker thread 1) ----

void ControlConnectionSession::onEventReceiveText(const void *, ConnectionData &data) {
    // Exceptions are caught here so that one bad message does not unwind into the code that
    // delivers the event.
    try {
        // The worker thread reads the atomic handle, not session_config_, which the GUI-thread
        // handlers use. Messages for another handle are dropped before they are parsed.
        const int handle = atomicHandle_.load();
        if (handle == 0 || handle != data.handle) {
            return;
        }
        // Shared: a message for the GUI thread is handed on without copies,
        // and a report may be as large as one peer message.
        auto parsed = std::make_shared<zq_pb::Message>();
        if (!parsed->ParseFromString(data.data)) {
            SESSION_LOG_ERROR << "parse error";
            return;
        }
        zq_pb::Message &message = *parsed;
        // Only the kind is looked at here; decoding is left to dispatchText. A kind that gets a
        // branch there must be listed here too, or it falls through to the file and clipboard
        // routing and raises no event.
        bool toGui = false;
        switch (message.which_case()) {
        case zq_pb::Message::kScreens:
        case zq_pb::Message::kReportQosStats:
        case zq_pb::Message::kReportError:
        case zq_pb::Message::kSystemMetrics:
            toGui = true;
            break;
        case zq_pb::Message::kRpcResponse: {
            const zq_pb::RpcResponse &rsp = message.rpc_response();
            // An RPC answer without a header is not handed to the GUI, even if its kind is listed
            // below.
            if (!rsp.has_response_header()) {
                break;
            }
            switch (rsp.which_case()) {
            case zq_pb::RpcResponse::kPrivateScreenSetting:
            case zq_pb::RpcResponse::kCaptureSetting:
            case zq_pb::RpcResponse::kCreateVirtualDisplayRsp:
            case zq_pb::RpcResponse::kRemoveVirtualDisplayRsp:
            case zq_pb::RpcResponse::kQuitSuperScreen:
            case zq_pb::RpcResponse::kMouseSwitchResponse:
            case zq_pb::RpcResponse::kUpdatePluginSettingRsp:
            case zq_pb::RpcResponse::kQueryPluginSettingRsp:
            case zq_pb::RpcResponse::kStartDownloadAndInstallPluginRsp:
            case zq_pb::RpcResponse::kVirtualAudioDriverPolicyRsp:
                toGui = true;
                break;
            // Quick launch, file transfer and clipboard answers end up here and stay on this
            // thread.
            default:
                break;
            }
            break;
        }
        case zq_pb::Message::kRpcRequest:
            // Requests also carry file transfer and clipboard traffic, so only the two plugin
            // notifications are picked out for the GUI.
            toGui = message.rpc_request().has_plugin_enable_notification_req() ||
                    message.rpc_request().has_plugin_notification_req();
            break;
        default:
            break;
        }
        if (toGui) {
            // Ownership of the parsed message passes on here, so message must not be used
            // afterwards. The size given is that of the received bytes, not of the parsed object.
            textForGui_->hand(std::move(parsed), data.data.size());
            return;
        }
        // Quick launch has to be asked first: handleFileAndClipboardRpc reports every RPC answer
        // as handled, including kinds it does nothing with.
        if (!handleQuickLaunchResponse(message)) {
            handleFileAndClipboardRpc(message);
        }
    } catch (const std::exception &e) {
        SESSION_LOG_ERROR << "onEventReceiveText error: " << e.what();
    }
}

// Decodes a message by its kind and raises the matching event. When decoding fails the branch
// returns early, so listeners do not see a half-filled result.
void ControlConnectionSession::dispatchText(const zq_pb::Message &message) {
    const guest::TextMessageHandler handler(message);
    switch (message.which_case()) {
    case zq_pb::Message::kScreens: {
        ConnectionScreenInfo info;
        if (!handler.handleScreens(info)) {
            SESSION_LOG_ERROR << "parse screens error";
            return;
        }
        applyScreens(info);
        return;
    }
    case zq_pb::Message::kReportQosStats: {
        // The start value counts if the handler leaves quality alone: 5 becomes setting 4 through
        // fromPbVideoQuality.
        int quality = 5;
        // With multi-screen support the encoder name is not taken from this report, so
        // peerEncoderName_ stays unchanged.
        std::string *encoder = isSupportMultiScreen() ? nullptr : &peerEncoderName_;
        if (!handler.handleQosStatus(encoder, nullptr, &quality)) {
            SESSION_LOG_ERROR << "parse qos_status error";
            return;
        }
        // A report changes the automatic quality only while setting 4 is chosen, so a fixed choice
        // of the user is left alone. Quality 0 is skipped and not mapped.
        if (screen_ != nullptr && screen_->currentVideoQuality() == 4 && quality != 0) {
            setAutoVideoQuality(fromPbVideoQuality(quality));
        }
        return;
    }
    case zq_pb::Message::kReportError: {
        ReportErrorInfo info;
        if (!handler.handleReportError(info)) {
            SESSION_LOG_ERROR << "parse report_error error";
            return;
        }
        applyReportError(info);
        return;
    }
    case zq_pb::Message::kSystemMetrics: {
        SystemMetricsData metrics;
        // The peer's feature values are passed in because the metrics are decoded according to
        // what the peer supports.
        if (!handler.handleSystemMetrics(featureHelper_->peer_system_metrics(), metrics,
                                         featureHelper_->peer_virtual_mouse_device())) {
            SESSION_LOG_ERROR << "parse system_metrics error";
            return;
        }
        eventSystemMetrics.notify(nullptr, metrics);
        return;
    }
    case zq_pb::Message::kRpcRequest: {
        orvo_remote_plugin::PluginNotifyReq notify;
        // Both kinds of plugin notification fill the same structure and raise the same event; only
        // the decoding differs.
        if (message.rpc_request().has_plugin_enable_notification_req()) {
            if (!handler.handleRpcPluginEnableNotification(notify)) {
                SESSION_LOG_ERROR << "parse plugin enable notify error";
                return;
            }
        } else if (!handler.handleRpcPluginNotification(notify)) {
            SESSION_LOG_ERROR << "parse plugin notify error";
            return;
        }
        eventPluginNotify.notify(nullptr, notify);
        return;
    }
    // The one case that leaves the switch by break: RPC answers are told apart by their own kind
    // in the switch below.
    case zq_pb::Message::kRpcResponse:
        break;
    default:
        return;
    }

    switch (message.rpc_response().which_case()) {
    case zq_pb::RpcResponse::kPrivateScreenSetting: {
        PrivateScreenResponse rsp;
        // Both types start at -1, so a field that decoding does not fill can be told from a real
        // 0.
        rsp.curPrivacyType = -1;
        rsp.reqPrivacyType = -1;
        if (!handler.handleRpcPrivateScreenSetting(rsp)) {
            SESSION_LOG_ERROR << "parse private_setting error";
            return;
        }
        eventPrivateScreen.notify(nullptr, rsp);
        return;
    }
    case zq_pb::RpcResponse::kCaptureSetting: {
        RpcErrorCode rsp;
        if (!handler.handleRpcCaptureScreenSetting(rsp)) {
            SESSION_LOG_ERROR << "parse capture_setting error";
            return;
        }
        eventCaptureSetting.notify(nullptr, rsp);
        return;
    }
    case zq_pb::RpcResponse::kCreateVirtualDisplayRsp: {
        int code = 0;
        if (!handler.handleRpcCreateVirtualDisplay(code)) {
            SESSION_LOG_ERROR << "parse create_virtual_display error";
            return;
        }
        eventCreateVirtualDisplay.notify(nullptr, code);
        return;
    }
    case zq_pb::RpcResponse::kRemoveVirtualDisplayRsp: {
        RpcErrorCode rsp;
        if (!handler.handleRpcRemoveVirtualDisplay(rsp)) {
            SESSION_LOG_ERROR << "parse remove_virtual_display error";
            return;
        }
        eventRemoveVirtualDisplay.notify(nullptr, rsp);
        return;
    }
    case zq_pb::RpcResponse::kQuitSuperScreen: {
        int code = 0;
        if (!handler.handleRpcQuitSuperScreen(code)) {
            SESSION_LOG_ERROR << "parse quit_super_screen error";
            return;
        }
        eventQuitSuperScreen.notify(nullptr, code);
        return;
    }
    case zq_pb::RpcResponse::kMouseSwitchResponse: {
        int code = 0;
        if (!handler.handleRpcMouseSwitch(code)) {
            SESSION_LOG_ERROR << "parse virtual_mouse_driver error";
            return;
        }
        eventMouseDriver.notify(nullptr, code);
        return;
    }
    case zq_pb::RpcResponse::kUpdatePluginSettingRsp:
    case zq_pb::RpcResponse::kQueryPluginSettingRsp:
    case zq_pb::RpcResponse::kStartDownloadAndInstallPluginRsp: {
        orvo_remote_plugin::PluginSettingRsp rsp;
        // The three plugin answers share one result type and one event, so the kind only selects
        // the decoder and the error text.
        const auto which = message.rpc_response().which_case();
        bool ok = false;
        const char *error = "";
        if (which == zq_pb::RpcResponse::kUpdatePluginSettingRsp) {
            ok = handler.handleRpcUpdatePluginSetting(rsp);
            error = "parse update setting rsp error";
        } else if (which == zq_pb::RpcResponse::kQueryPluginSettingRsp) {
            ok = handler.handleRpcQueryPluginSetting(rsp);
            error = "parse query setting rsp error";
        } else {
            ok = handler.handleRpcStartDownloadAndInstallPlugin(rsp);
            error = "parse start download rsp error";
        }
        if (!ok) {
            SESSION_LOG_ERROR << error;
            return;
        }
        eventPluginSetting.notify(nullptr, rsp);
        return;
    }
    case zq_pb::RpcResponse::kVirtualAudioDriverPolicyRsp: {
        int status = 0;
        if (!handler.handleVirtualAudioDriverPolicyResponse(status)) {
            return;
        }
        // The event takes an error list, so the bare status is wrapped as its single entry, also
        // when it is 0. The request id lets the listener match it to its request.
        RpcErrorCode code;
        code.seq_ = message.rpc_response().response_header().request_id();
        code.errors.push_back(RpcError{status, "", ""});
        eventMicrophoneException.notify(nullptr, code);
        return;
    }
    default:
        return;
    }
}

// Returns false when the track map could not be built or the event asks the caller to stop.
// Callers that go on using the session must check it.
bool ControlConnectionSession::applyScreens(const ConnectionScreenInfo &info) {
    // Before the first video track there is nothing to map screens to, so the list waits in the
    // cache for handleCacheScreenInfo. A newer list replaces a waiting one, so only the latest is
    // replayed.
    if (videoTrackReceived_.load()) {
        if (!buildTrackToScreenMap(info.screens, info.current_screen_id)) {
            return false;
        }
        // The event gets a copy because info is const and belongs to the caller.
        ConnectionScreenInfo copy = info;
        return raiseEvent(eventScreenInfo, nullptr, copy);
    }
    cachedScreenInfo_ = info.screens;
    cachedCurrentScreen_ = info.current_screen_id;
    // The flag is set last, after the list and the current screen, because handleCacheScreenInfo
    // tests it before it reads them.
    screenInfoCached_.store(true);
    SESSION_LOG_INFO << "cache screen info";
    return true;
}

// Two codes are signals, not errors, and have events of their own: -6 for the start of an upgrade
// and -8 for an unpacked update. Other codes go to eventReportError.
void ControlConnectionSession::applyReportError(ReportErrorInfo &info) {
    if (info.errorCode == -6) {
        SESSION_LOG_INFO << "Recv silent upgrade start";
        // In remote assist the upgrade notice ends here: no event is raised and startUpgrade keeps
        // its value.
        if (is_remote_assist) {
            SESSION_LOG_INFO << "Remote assist not support silent upgrade";
            return;
        }
        SESSION_LOG_INFO << "Server start upgrade";
        // The flag is set before the event so that listeners already see the upgrade as started.
        startUpgrade = true;
        eventServerStartUpgrade.notify(nullptr);
        return;
    }
    if (info.errorCode == -8) {
        SESSION_LOG_INFO << "acquire update decompressed";
        eventUpdateDecompressed.notify(nullptr);
        return;
    }
    eventReportError.notify(nullptr, info);
}

// ---- routing without events (worker thread 1) ----

bool ControlConnectionSession::handleFileAndClipboardRpc(zq_pb::Message &message) {
    if (message.has_rpc_request()) {
        zq_pb::RpcRequest &request = *message.mutable_rpc_request();
        if (request.has_file_transfer_ftp_request()) {
            if (fileTransferTaskManager_) {
                // The request is moved out of the message, so the caller must not read its
                // contents after this call.
                fileTransferTaskManager_->onRequest(std::move(request));
            }
        } else if (request.has_clip_request()) {
            clipboard_->receive_clipboard_request(static_cast<int32_t>(request.request_header().request_id()),
                                                  request.clip_request());
        }
        return true;
    }
    if (message.has_rpc_response()) {
        zq_pb::RpcResponse &response = *message.mutable_rpc_response();
        if (response.has_file_transfer_ftp_response()) {
            if (fileTransferTaskManager_) {
                fileTransferTaskManager_->onResponse(std::move(response));
            }
        } else if (response.has_clip_response()) {
            // The answer body is moved because clipboard data can be large; the request id is read
            // from the header, which stays in place.
            clipboard_->receive_clipboard_response(static_cast<int32_t>(response.response_header().request_id()),
                                                   std::move(*response.mutable_clip_response()));
        }
        return true;
    }
    return false;
}

// Returns false for anything that is not a quick launch answer, so that the caller can try the
// next handler.
bool ControlConnectionSession::handleQuickLaunchResponse(const zq_pb::Message &message) {
    if (!message.has_rpc_response()) {
        return false;
    }
    const zq_pb::RpcResponse &response = message.rpc_response();
    // Built here, raised on the GUI thread like every other session event.
    if (response.has_quick_launch_scan_rsp()) {
        const auto &rsp = response.quick_launch_scan_rsp();
        QuickLaunchScanResult result;
        result.error_code = rsp.error_code();
        result.error_message = rsp.error_message();
        // The fields are copied into plain structures because the parsed message does not outlive
        // the worker thread's handler, while the task runs later.
        for (const auto &app : rsp.apps()) {
            result.apps.push_back({app.app_key(), app.name(), app.icon_url(), app.target_path(), app.app_id()});
        }
        auto task = toWeakCallback([this, result] {
            // A captured value is const inside the lambda, so the event is given a copy that
            // listeners may change.
            QuickLaunchScanResult copy = result;
            eventQuickLaunchScan.notify(nullptr, copy);
        });
        postUiTask([task] { task(); }, 0, false);
        return true;
    }
    if (response.has_quick_launch_app_icon_rsp()) {
        const auto &rsp = response.quick_launch_app_icon_rsp();
        QuickLaunchAppIconResult result;
        result.error_code = rsp.error_code();
        result.error_message = rsp.error_message();
        result.app_key = rsp.app_key();
        // The icon is taken over as the bytes received, without decoding them here.
        result.icon = rsp.byte_value();
        auto task = toWeakCallback([this, result] {
            QuickLaunchAppIconResult copy = result;
            eventQuickLaunchAppIcon.notify(nullptr, copy);
        });
        postUiTask([task] { task(); }, 0, false);
        return true;
    }
    return false;
}

// ---- file channel (worker thread 1) ----

void ControlConnectionSession::onEventReceiveFile(const void *, ConnectionData &data) {
    try {
        const int handle = atomicHandle_.load();
        if (handle == 0) {
            return;
        }
        if (handle != data.handle) {
            SESSION_LOG_INFO << "ingnore, not current handle. in handle:" << data.handle
                             << ", current handle:" << handle;
            return;
        }
        if (const auto frameBytes = port_mapping::onlyFrameOf(data.data)) {
            // A tunnel frame is read where it lies: its payload (up to 512 KiB)
            // goes from the received bytes to the local socket without a copy.
            // The result is the frame the whole message holds.
            port_mapping::FrameView frame;
            // A frame that was recognised but cannot be read is dropped; it is not tried again as
            // a file block or another message.
            if (!port_mapping::readFrame(*frameBytes, frame, port_mapping::kFrameInMessageDepth)) {
                SESSION_LOG_ERROR << "parse error";
                return;
            }
            // The frame points into data.data, so it is valid only while this handler runs.
            forwardPortMappingFrame(frame);
            return;
        }
        // The task manager sees the raw bytes before any parsing and returns true when it has
        // taken them. Without a manager, or for other content, the full parse follows.
        if (fileTransferTaskManager_ && fileTransferTaskManager_->onBlockMessage(data.data)) {
            return;
        }
        zq_pb::Message message;
        if (!message.ParseFromString(data.data)) {
            SESSION_LOG_ERROR << "parse error";
            return;
        }
        if (message.has_port_mapping_frame()) {
            // This covers frames that the quick test above did not pick out. The view borrows from
            // the local message, so it must not be kept after the call.
            forwardPortMappingFrame(port_mapping::viewOf(message.port_mapping_frame()));
            return;
        }
        // What remains is RPC traffic for files and the clipboard. The result is not needed, as no
        // other handler follows.
        handleFileAndClipboardRpc(message);
    } catch (const std::exception &e) {
        SESSION_LOG_ERROR << "onEventReceiveFile error: " << e.what();
    }
}

// ---- control channel (GUI thread) ----

void ControlConnectionSession::onEventReceiveControlData(const void *, ConnectionData &data) {
    // This handler runs on the GUI thread, so it may read session_config_ directly, where the
    // worker handlers use the atomic handle.
    if (!session_config_ || session_config_->handle == 0) {
        return;
    }
    if (session_config_->handle != data.handle) {
        SESSION_LOG_INFO << "onEventReceiveControlData ingnore, not current handle";
        return;
    }
    // False means that the session may have ended during the call, so not even the event member
    // may be touched. On true, listeners also get the raw data, including bytes that could not be
    // parsed.
    if (handlePbControlData(data)) {
        eventControlData.notify(nullptr, data);
    }
}

// The answers on the control and text channels (echo, microphone, screens,
// cursor, RPC answers, reports) and the peer's signal data are taken whole or
// not at all: once they had to be cut behind a busy window, what the session
// waits for may never come, so the connection ends with an error the user
// sees. The binary channel belongs to the terminal, which ends only itself.
void ControlConnectionSession::onPeerStreamOverrun(const void *, PeerStreamOverrun &overrun) {
    // An overrun that belongs to an earlier connection must not end the present one.
    if (overrun.stream == PeerStream::Binary || !isCurrentHandle(overrun.handle)) {
        return;
    }
    endForLostAnswers(overrun.stream == PeerStream::Control ? "control" : "signalling");
}

void ControlConnectionSession::endForLostAnswers(const char *what) {
    // With the handle already gone there is no connection to end, so a late call does nothing.
    if (!session_config_ || session_config_->handle == 0) {
        return;
    }
    // The log comes first because the error notice may end the session, and the handle and device
    // id are still needed for the text.
    SESSION_LOG_ERROR << "the peer's messages fell too far behind the GUI thread and some were lost, handle "
                      << session_config_->handle << ", channel " << what
                      << "; the connection ends, deviceId: " << deviceId_;
    notifyConnectError(kAnswersLostError);
}

// The result tells the caller whether it may go on using the session. Unparsed bytes and unknown
// actions therefore return true, and false comes only from steps that raise events or call out.
bool ControlConnectionSession::handlePbControlData(const ConnectionData &data) {
    zq_pb::Message message;
    if (!message.ParseFromString(data.data)) {
        return true;
    }
    if (!message.has_simple_action()) {
        const guest::TextMessageHandler handler(message);
        ConnectionScreenInfo info;
        // A message that is not a readable screen list returns true and is left to the listeners.
        // For a valid list the result of applyScreens counts.
        return !handler.handleScreens(info) || applyScreens(info);
    }
    const zq_pb::SimpleAction &action = message.simple_action();
    switch (action.action()) {
    case Action::ACTION_TYPE_ECHO_REQUEST:
        // The peer's flags can arrive with its request as well as with its response, so both paths
        // store them.
        if (action.has_feature_flag()) {
            featureHelper_->set_peer_feature(action.feature_flag());
        }
        answerEchoRequest(data.handle, message);
        return true;
    case Action::ACTION_TYPE_ECHO_RESPONSE:
        // The handlers of this event may end the session, so the result must be passed up and not
        // replaced by true.
        return onEchoResponse(action);
    case Action::ACTION_TYPE_MICROPHONE_OPENED:
        SESSION_LOG_INFO << "HalcydHelper:Received on microphone opened event";
        StartAudioCapture();
        return true;
    case Action::ACTION_TYPE_MICROPHONE_CLOSED:
        SESSION_LOG_INFO << "HalcydHelper:Received on microphone closed event";
        StopAudioCapture();
        return true;
    case Action::ACTION_TYPE_SPEAKER_OPENED:
        SESSION_LOG_INFO << "HalcydHelper:Received on speaker opened event";
        return true;
    case Action::ACTION_TYPE_SPEAKER_CLOSED:
        SESSION_LOG_INFO << "HalcydHelper:Received on speaker closed event";
        return true;
    case Action::ACTION_TYPE_NEED_RESTART_USERAPP:
        SESSION_LOG_INFO << "HalcydHelper:Received need restart userapp event";
        return raiseEvent(eventMicrophoneWrongDriver, nullptr);
    // Actions not listed here are still passed to the eventControlData listeners by the caller.
    default:
        return true;
    }
}

void ControlConnectionSession::answerEchoRequest(int handle, const zq_pb::Message &request) {
    zq_pb::Message answer;
    auto *action = answer.mutable_simple_action();
    action->set_action(Action::ACTION_TYPE_ECHO_RESPONSE);
    // The local features go out with each answer, so the peer learns them in the same exchange.
    featureHelper_->get_local_feature(action->mutable_feature_flag());
    // The request's seq is returned as JSON text so that the peer can match the answer: seq 7
    // gives { "seq" : 7 }.
    action->set_args("{ \"seq\" : " + std::to_string(request.seq()) + " }");
    std::string bytes;
    if (!answer.SerializeToString(&bytes)) {
        bytes.clear();
    }
    // The answer goes to the handle the request came in on.
    wrapper_.sendCustomData(handle, bytes);
}

// Marks the session as connected and then sends, in order, what had to wait for it. Each step that
// can run foreign code is followed by a check, and false means that no member may be used any
// more.
bool ControlConnectionSession::onEchoResponse(const zq_pb::SimpleAction &action) {
    if (action.has_feature_flag()) {
        featureHelper_->set_peer_feature(action.feature_flag());
        SESSION_LOG_INFO << "capture_setting:" << featureHelper_->peer_capture_setting()
                         << " send_cache_config_:" << send_cache_config_;
        // The cached render configuration is sent only after the peer's features are stored, and
        // only if the response carried them.
        if (send_cache_config_) {
            sendCacheRenderConfig(true);
        }
    }
    SESSION_LOG_INFO << "Recv echo resp";
    // The connected state is set and the connect timer stopped before the event, so listeners can
    // send at once and no timeout follows a success.
    setPbConnected(true);
    sessionHelper_->stopPbConnectTimer(true);
    // A handler of the event may have ended the room, or the session.
    if (!raiseEvent(eventPbConnected, nullptr)) {
        return false;
    }
    // A listener may have closed the connection while the session lives on. That is not a failure,
    // so the result is true, but nothing more is sent.
    if (validHandle() == 0) {
        return true;
    }
    // Further echo responses must not send the lock keys again, so the flag is set before the
    // call.
    if (!keysSynced_) {
        SESSION_LOG_INFO << "syncKeysStatus";
        keysSynced_ = true;
        syncKeysStatus();
    }
    sendRemoteDownloadPath();
    sendPendingLaunchMessage();
    if (need_send_capture_desktop_) {
        SESSION_LOG_INFO << "<<< requestStartTransferVideo";
        // The call is wrapped because the session may be gone when it returns; in that case the
        // steps below must not run.
        if (!callOut(this, [this] { requestStartTransferVideo(); })) {
            return false;
        }
    }
    if (!pendingVideoTracks_.empty()) {
        std::vector<int> tracks;
        // The swap empties the member before the send, so the same tracks are not requested twice
        // and tracks added meanwhile stay queued.
        tracks.swap(pendingVideoTracks_);
        sendStartVideoCapture(tracks);
    }
    checkSystemMetric();
    return true;
}

// ---- push messages ----

void ControlConnectionSession::onEventMessagePush(const std::string &json) {
    try {
        // The depth is checked before parsing because dump(), used below for values that are not
        // strings, calls itself for each nested level and could exhaust the stack.
        if (!platform::jsonNestingWithin(json)) {
            SESSION_LOG_ERROR << "onEventMessagePush error: nesting too deep";
            return;
        }
        const nlohmann::json root = nlohmann::json::parse(json);
        if (!root.is_object()) {
            SESSION_LOG_ERROR << "onEventMessagePush error: not an object";
            return;
        }
        // A missing type gives an empty string, which matches no branch. A type that is not a
        // string throws and is logged by the handler at the end.
        const std::string type = root.value("type", std::string());
        SESSION_LOG_INFO << "message push type:" << type;
        SESSION_LOG_DEBUG << "message push type:" << type << ", data:" << json.substr(0, kMaxPushLogBytes);
        auto data = root.find("data");
        // The branches below look up fields by name, which needs an object, so other data is
        // ignored.
        if (data == root.end() || !data->is_object()) {
            return;
        }
        if (type == "cpc_balance_alert") {
            // A field that is absent keeps the value the structure starts with, and the alert is
            // still raised.
            OrvoGuest::CloudDeviceBalanceAlertInfo alert;
            // A value the field cannot hold refuses the whole alert (logged below).
            if (data->contains("minute_threshold")) {
                alert.minuteThreshold = control_util::jsonNumber<int32_t>(*data, "minute_threshold");
            }
            if (data->contains("alert_balance")) {
                alert.alertBalance = control_util::jsonNumber<int32_t>(*data, "alert_balance");
            }
            eventBalanceAlert.notify(nullptr, alert);
        } else if (type == "device_bind") {
            // Reads a field as text whatever its JSON type: the string "1" and the number 1 both
            // give 1, null gives the word null, and a missing key gives an empty string.
            auto text = [&data](const char *key) {
                auto it = data->find(key);
                if (it == data->end()) {
                    return std::string();
                }
                return it->is_string() ? it->get<std::string>() : it->dump();
            };
            NotifyDeviceBind bind;
            bind.deviceId = text("device_id");
            bind.aliasName = text("alias_name");
            bind.status = text("status");
            SESSION_LOG_INFO << "Device bind notify received. device_id: " << bind.deviceId
                             << " alias_name: " << bind.aliasName;
            eventDeviceBind.notify(nullptr, bind);
        }
    } catch (const std::exception &e) {
        SESSION_LOG_ERROR << "onEventMessagePush error: " << e.what();
    }
}
