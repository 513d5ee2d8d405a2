// Control requests to the peer, the engine's microphone capture, the two
// file-transfer helpers and the business requests made for the presenter.
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "main.pb.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"
#include "platform/sysroot.h"

// Sends the session's requests to the peer and to the business services. A peer request checks the
// handle, and a feature level or the connection where it needs one, then fills a protobuf message
// and hands its bytes to wrapper_. RPC requests also take an id from nextRequestId. Return values
// differ between groups: simple actions use 1 for success, several RPC senders use 0, and others
// return a bool or the id. Business answers come back through deliverOnUi and are raised as
// session events. Microphone capture and pending launches keep state here, so repeated calls
// depend on earlier ones.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SESSION_LOG_WARN LOG_WARN(LogModule::ClientControlled)
#define SESSION_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

using Action = zq_pb::SimpleAction;

// Callers may still add arguments or a value to the returned message before it is serialized.
zq_pb::Message simpleAction(Action::ActionType type) {
    zq_pb::Message message;
    message.mutable_simple_action()->set_action(type);
    return message;
}

// An RPC request whose id is both the message's sequence and the header's.
zq_pb::Message rpcRequest(int64_t id) {
    zq_pb::Message message;
    message.set_seq(id);
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    return message;
}

// Privacy types the peer knows; anything else asks for none.
zq_pb::PrivateScreenType privacyType(int type) {
    // The range is tested before the cast, so -1 or 4 goes out as PS_UNSPECIFIED and the request
    // is still sent.
    return (type >= 0 && type <= 3) ? static_cast<zq_pb::PrivateScreenType>(type) : zq_pb::PS_UNSPECIFIED;
}

// A business answer arrives on the business thread: it is copied there and
// raised on the GUI thread, and neither step runs once the session is gone.
template <typename Response, typename Raise>
std::function<void(const Response &)> deliverOnUi(xbase::SupportWeakCallback &owner, Raise raise) {
    // The inner callback gets a guard of its own because the session can end between the business
    // thread's callback and the GUI task.
    auto onUi = owner.toWeakCallback(std::move(raise));
    return owner.toWeakCallback([onUi](const Response &response) {
        // The task can run after this callback has returned, when the reference may no longer be
        // valid, so it carries its own copy of the answer.
        Response copy = response;
        postUiTask([onUi, copy] { onUi(copy); }, 0, false);
    });
}

} // namespace

// 0 without a handle, -1 for a peer below the level an action needs, 1 when it may go.
static int actionGate(int handle, int peerLevel, int required) {
    // The handle is tested first, so a session without one gives 0 even if the peer is also too
    // old. With a handle, level 1 against a required 2 gives -1. Callers return whatever is not 1
    // unchanged.
    if (handle == 0) {
        SESSION_LOG_ERROR << "invalid param";
        return 0;
    }
    return peerLevel < required ? -1 : 1;
}

// Reads the handle from session_config_ without checking it, so callers must have passed
// validHandle or actionGate first. True means the message was serialized and handed to the
// wrapper, whose own result is not part of the answer. The name serves only as the prefix of the
// log line.
bool ControlConnectionSession::sendTextMessage(const zq_pb::Message &message, const char *name) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << name << " failed, message.SerializeToString(&pbMsg) failed";
        return false;
    }
    wrapper_.sendTextData(session_config_->handle, bytes);
    return true;
}

// ---- simple actions ----

void ControlConnectionSession::sendSimpleAction(int action, const std::string &args) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "invalid param";
        return;
    }
    SESSION_LOG_INFO << "action:" << action << ", args:" << args;
    // The number is cast without a range check, so callers must pass a value of
    // Action::ActionType.
    zq_pb::Message message = simpleAction(static_cast<Action::ActionType>(action));
    // Empty arguments leave the field unset.
    if (!args.empty()) {
        message.mutable_simple_action()->set_args(args);
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "failed to serialize";
        return;
    }
    wrapper_.sendTextData(session_config_->handle, bytes);
}

void ControlConnectionSession::sendAcquireSystemInfo() {
    sendSimpleAction(Action::ACTION_TYPE_ACQUIRE_SYSTEM_INFO, "");
}

void ControlConnectionSession::sendQuitCapture() {
    sendSimpleAction(Action::ACTION_TYPE_QUIT_CAPTURE, "");
}

// Returns 1 once the mute message is handed over, 0 without a handle or when serializing fails,
// and -1 for a peer below level 1.
int ControlConnectionSession::muteControlledSound(bool enable, bool /*permanent*/) {
    if (const int gate = actionGate(validHandle(), featureHelper_->peer_simple_action(), 1); gate != 1) {
        return gate;
    }
    const auto type = enable ? Action::ACTION_TYPE_MUTE_SYSTEM : Action::ACTION_TYPE_MUTE_RESTORE;
    if (!sendTextMessage(simpleAction(type), "muteControlledSound")) {
        return 0;
    }
    SESSION_LOG_INFO << "muteControlledSound enable:" << enable;
    // A second message follows with the same flag: true sends MUTE_SYSTEM and then MUTE_TEMPORARY,
    // false sends MUTE_RESTORE and then MUTE_PERMANENT. The return value speaks for the first
    // message only.
    restoreSoundAfterConnect(enable);
    return 1;
}

int ControlConnectionSession::restoreSoundAfterConnect(bool enable) {
    // Checks the gate again because this method can also be called on its own, not only after a
    // mute.
    if (const int gate = actionGate(validHandle(), featureHelper_->peer_simple_action(), 1); gate != 1) {
        return gate;
    }
    const auto type = enable ? Action::ACTION_TYPE_MUTE_TEMPORARY : Action::ACTION_TYPE_MUTE_PERMANENT;
    if (!sendTextMessage(simpleAction(type), "restoreSoundAfterConnect")) {
        return 0;
    }
    SESSION_LOG_INFO << "restoreSoundAfterConnect enable:" << enable;
    return 1;
}

int ControlConnectionSession::sendAutoLockWhenClose(bool enable) {
    // Auto lock needs level 2 of the simple actions, one more than the sound actions, so a peer
    // that can be muted may still answer -1 here.
    if (const int gate = actionGate(validHandle(), featureHelper_->peer_simple_action(), 2); gate != 1) {
        return gate;
    }
    zq_pb::Message message = simpleAction(Action::ACTION_TYPE_SET_AUTO_LOCK);
    // On is sent as 2 and off as 1, so neither equals protobuf's numeric default of 0.
    message.mutable_simple_action()->set_value(enable ? 2 : 1);
    if (!sendTextMessage(message, "sendAutoLockWhenClose")) {
        return 0;
    }
    SESSION_LOG_INFO << "sendAutoLockWhenClose enable:" << enable;
    return 1;
}

// ---- RPC requests ----

int ControlConnectionSession::sendPrivateScreenType(bool windowsPeer, int type) {
    // Both paths return 0 when the request was handed over and 2 without a handle or when
    // serializing fails. Only the Windows path adds 3, for a peer that cannot do what was asked.
    // Zero is success here, unlike in the simple actions.
    return windowsPeer ? sendPrivateScreenTypeForWindows(type) : sendPrivateScreenTypeForOther(type);
}

// No feature level is checked on this path: with a valid handle the request goes out whatever the
// peer reports.
int ControlConnectionSession::sendPrivateScreenTypeForOther(int type) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendPrivateScreen failed, session_config_ handle invalid";
        return 2;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    message.mutable_rpc_request()->mutable_private_screen_setting()->set_privacy_type(privacyType(type));
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendPrivateScreen failed, message.SerializeToString(&pbMsg) failed";
        return 2;
    }
    SESSION_LOG_INFO << "sendPrivateScreen type:" << type;
    wrapper_.sendTextData(session_config_->handle, bytes);
    return 0;
}

int ControlConnectionSession::sendPrivateScreenTypeForWindows(int type) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendPrivateScreen failed, session_config_ handle invalid";
        return 2;
    }
    // This comes before nextRequestId, so a peer refused here uses up no id.
    if (featureHelper_->peer_system_metrics() < 3) {
        return 3;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    // Asking for the mutable setting already makes it part of the message, even if no field is
    // filled in below.
    auto *setting = message.mutable_rpc_request()->mutable_private_screen_setting();
    // A peer at level 2 or above gets the full type. An older one only knows on and off: type 2
    // sets enable, type 3 is refused, and other types such as 0 send the setting with enable
    // unset, which protobuf reads as false.
    if (featureHelper_->peer_private_screen() >= 2) {
        setting->set_privacy_type(privacyType(type));
    } else if (type == 2) {
        setting->set_enable(true);
    } else if (type == 3) {
        // An older peer has no enhanced privacy; the id is spent all the same.
        return 3;
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendPrivateScreen failed, message.SerializeToString(&pbMsg) failed";
        return 2;
    }
    SESSION_LOG_INFO << "sendPrivateScreen type:" << type;
    wrapper_.sendTextData(session_config_->handle, bytes);
    return 0;
}

int ControlConnectionSession::sendVirtualDriverStatus(bool enable) {
    // The feature is tested before the handle, so a peer without the virtual mouse gives -1 even
    // when there is no valid handle. After that 2 stands for failure and 0 for a request handed
    // over.
    if (featureHelper_->peer_virtual_mouse_device() <= 0) {
        return -1;
    }
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendVirtualDriverStatus failed, session_config_ handle invalid";
        return 2;
    }
    SESSION_LOG_INFO << "ControlConnectionSession::sendVirtualDriverStatus enable:" << enable;
    zq_pb::Message message = rpcRequest(nextRequestId());
    message.mutable_rpc_request()->mutable_mouse_switch_request()->set_enable(enable);
    if (!sendTextMessage(message, "sendVirtualDriverStatus")) {
        return 2;
    }
    SESSION_LOG_INFO << "sendVirtualDriverStatus enable:" << enable;
    return 0;
}

// Returns the request's id, or nothing when the request did not go out, so a caller gets no id to
// wait on for a message that was not sent.
std::optional<int64_t> ControlConnectionSession::sendVirtualAudioPolicy(int policy) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendVirtualAudioPolicy failed, session_config_ handle invalid";
        return std::nullopt;
    }
    // A valid handle is not enough here: the protobuf connection must be up as well. Both checks
    // come before an id is taken.
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb not connect, return";
        return std::nullopt;
    }
    const int64_t id = nextRequestId();
    zq_pb::Message message = rpcRequest(id);
    message.mutable_rpc_request()->mutable_virtual_audio_driver_policy_req()->set_policy(policy);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendVirtualAudioPolicy failed, message.SerializeToString(&pbMsg) failed";
        return std::nullopt;
    }
    // The wrapper's result decides what is returned, which is why this method serializes for
    // itself instead of using sendTextMessage, where that result is not visible.
    const bool sent = wrapper_.sendTextData(session_config_->handle, bytes);
    SESSION_LOG_INFO << "sendVirtualAudioPolicy policy:" << policy << ", ret:" << sent;
    return sent ? std::optional<int64_t>(id) : std::nullopt;
}

bool ControlConnectionSession::sendUpdateScreensaverRequest() {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendUpdateScreensaverRequest failed, session_config_ handle invalid";
        return false;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    // The request has no fields to set. Touching it is what selects it; without this line the
    // message would carry a header and no request.
    message.mutable_rpc_request()->mutable_update_screen_saver_req();
    SESSION_LOG_INFO << "sendUpdateScreensaverRequest";
    return sendTextMessage(message, "sendUpdateScreensaverRequest");
}

bool ControlConnectionSession::queryPluginSetting(const orvo_remote_plugin::PluginSettingReq &request) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "queryPluginSetting failed, session_config_ handle invalid";
        return false;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    // Only the plugin id is sent; the enable flag in the same request type plays no part in a
    // query.
    message.mutable_rpc_request()->mutable_query_plugin_setting_req()->set_plugin_id(request.pluginId);
    SESSION_LOG_INFO << "queryPluginSetting plugin id:" << request.pluginId;
    return sendTextMessage(message, "queryPluginSetting");
}

bool ControlConnectionSession::updatePluginSetting(const orvo_remote_plugin::PluginSettingReq &request) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "updatePluginSetting failed, session_config_ handle invalid";
        return false;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    // Unlike the query, an update carries the wanted enable state next to the plugin id.
    auto *update = message.mutable_rpc_request()->mutable_update_plugin_setting_req();
    update->set_plugin_id(request.pluginId);
    update->set_enable(request.enable);
    SESSION_LOG_INFO << "updatePluginSetting plugin id:" << request.pluginId << ", enable:" << request.enable;
    return sendTextMessage(message, "updatePluginSetting");
}

bool ControlConnectionSession::startDownloadAndInstallPlugin(const orvo_remote_plugin::PluginSettingReq &request) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "startDownloadAndInstallPlugin failed, session_config_ handle invalid";
        return false;
    }
    zq_pb::Message message = rpcRequest(nextRequestId());
    message.mutable_rpc_request()->mutable_start_download_and_install_plugin_req()->set_plugin_id(request.pluginId);
    SESSION_LOG_INFO << "startDownloadAndInstallPlugin plugin id:" << request.pluginId;
    // True means the request was handed over. It says nothing about whether the peer has
    // downloaded or installed the plugin.
    return sendTextMessage(message, "startDownloadAndInstallPlugin");
}

std::optional<int64_t> ControlConnectionSession::sendQuickLaunchScanRequest() {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendQuickLaunchScanRequest failed, invalid session";
        return std::nullopt;
    }
    const int64_t id = nextRequestId();
    // This builds the bare RPC request and leaves the sending to sendRpcRequest, so the id is put
    // into the header by hand here instead of by rpcRequest.
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(id);
    // As with the screensaver request, this call has no fields to fill and only marks which
    // request is meant.
    request.mutable_quick_launch_scan_req();
    if (!sendRpcRequest(request, false)) {
        SESSION_LOG_WARN << "sendQuickLaunchScanRequest failed";
        return std::nullopt;
    }
    return id;
}

std::optional<int64_t> ControlConnectionSession::sendQuickLaunchAppIconRequest(const std::string &appKey) {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendQuickLaunchAppIconRequest failed, invalid session";
        return std::nullopt;
    }
    // An empty key is refused before an id is taken, so the caller gets no id and the peer sees
    // nothing.
    if (appKey.empty()) {
        SESSION_LOG_WARN << "sendQuickLaunchAppIconRequest ignored, app_key is empty";
        return std::nullopt;
    }
    const int64_t id = nextRequestId();
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(id);
    request.mutable_quick_launch_app_icon_req()->set_app_key(appKey);
    if (!sendRpcRequest(request, false)) {
        SESSION_LOG_WARN << "sendQuickLaunchAppIconRequest failed";
        return std::nullopt;
    }
    return id;
}

// ---- other messages ----

void ControlConnectionSession::checkSystemMetric() {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "invalid param";
        return;
    }
    // A peer that reports no support for system metrics is skipped without a log line or a return
    // value, so callers cannot tell this from a sent request.
    if (featureHelper_->peer_system_metrics() <= 0) {
        return;
    }
    zq_pb::Message message;
    auto *metrics = message.mutable_system_metrics();
    // Both kinds of metrics are asked for in one message. It is not an RPC, so it has neither a
    // sequence nor a request id.
    metrics->add_metrics(zq_pb::SystemMetrics::METRIC_GENERAL);
    metrics->add_metrics(zq_pb::SystemMetrics::METRIC_SETTING);
    sendTextMessage(message, "checkSystemMetric");
}

bool ControlConnectionSession::sendLaunchAppMessage() {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendLaunchAppMessage failed, session_config_ handle invalid";
        return false;
    }
    // Both the id and the path are required. They are cleared after a send, so a second call
    // without new values stops here and the app is launched once.
    if (dapp_id.empty() || launch_app_path.empty()) {
        SESSION_LOG_ERROR << "sendLaunchAppMessage failed, dapp_id or launch_app_path is empty";
        return false;
    }
    // Returning here keeps dapp_id and launch_app_path, so the launch can be tried again once the
    // connection is up.
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb not connect, return";
        return false;
    }
    zq_pb::Message message;
    auto *launch = message.mutable_launch_app();
    launch->set_dapp_id(dapp_id);
    launch->set_target_path(launch_app_path);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendLaunchAppMessage failed, message.SerializeToString(&pbMsg) failed";
        return false;
    }
    wrapper_.sendTextData(session_config_->handle, bytes);
    SESSION_LOG_INFO << "sendLaunchAppMessage text len:" << bytes.size();
    // Cleared only after the bytes were handed over; the early returns above leave the pending
    // launch in place.
    dapp_id.clear();
    launch_app_path.clear();
    return true;
}

bool ControlConnectionSession::sendLaunchCloudPcAppMessage() {
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "sendLaunchCloudPcAppMessage failed, session_config_ handle invalid";
        return false;
    }
    // One of the two ids is enough, while the plain launch needs both of its values. The target
    // path is not checked and may go out empty.
    if (cloudPcLaunch_.dappId.empty() && cloudPcLaunch_.cpcAppId.empty()) {
        SESSION_LOG_ERROR << "sendLaunchCloudPcAppMessage failed, config invalid";
        return false;
    }
    if (!isPbConnected_) {
        SESSION_LOG_INFO << "Pb not connect, return";
        return false;
    }
    zq_pb::Message message;
    auto *launch = message.mutable_launch_cloud_pc_app();
    launch->set_dapp_id(cloudPcLaunch_.dappId);
    launch->set_cpc_app_id(cloudPcLaunch_.cpcAppId);
    launch->set_target_path(cloudPcLaunch_.targetPath);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        SESSION_LOG_ERROR << "sendLaunchCloudPcAppMessage failed, message.SerializeToString(&pbMsg) failed";
        return false;
    }
    wrapper_.sendTextData(session_config_->handle, bytes);
    SESSION_LOG_INFO << "sendLaunchCloudPcAppMessage text len:" << bytes.size();
    // Resetting the whole record makes this a one-time launch too: the next call finds both ids
    // empty and returns false.
    cloudPcLaunch_ = CloudPcLaunchInfo();
    return true;
}

void ControlConnectionSession::sendPendingLaunchMessage() {
    // Kind 4 goes straight to the cloud PC variant, which checks its own record. For other kinds
    // the values are tested here first, so a session with no pending launch does not log an error.
    if (sessionKind_ == 4) {
        sendLaunchCloudPcAppMessage();
    } else if (!dapp_id.empty() && !launch_app_path.empty()) {
        sendLaunchAppMessage();
    }
}

void ControlConnectionSession::sendRemoteDownloadPath() {
    if (validHandle() == 0) {
        SESSION_LOG_INFO << "invalid state, skip";
        return;
    }
    // This is the Downloads folder of the machine running this code; the peer is told its path.
    const std::filesystem::path folder = platform::knownFolder(platform::KnownFolder::Downloads);
    if (folder.empty()) {
        // E_FAIL: the layer gives no finer reason.
        SESSION_LOG_ERROR << "SHGetKnownFolderPath(FOLDERID_Downloads) failed, hr=" << static_cast<int32_t>(0x80004005);
        return;
    }
    // Protobuf strings must hold UTF-8, which u8string provides whatever the platform's own path
    // encoding. The assignment relies on C++17, since in C++20 u8string returns a std::u8string
    // that does not convert to std::string.
    const std::string path = folder.u8string();
    SESSION_LOG_INFO << "Sending download path to controlled: " << path;
    zq_pb::Message message;
    message.mutable_remote_download_path()->set_download_path(path);
    wrapper_.sendTextData(session_config_->handle, message.SerializeAsString());
}

// ---- microphone capture on the engine ----

void ControlConnectionSession::StartAudioCapture() {
    // The flag is set only after the engine has answered 0. A repeated start is therefore ignored
    // while capture is running, and a failed one can be tried again.
    if (audioCaptureFlag_) {
        return;
    }
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "StartAudioCapture failed, session_config_ handle invalid";
        return;
    }
    const int32_t ret = wrapper_.StartAudioCapture(session_config_->handle, 1, 0, -1);
    if (ret != 0) {
        SESSION_LOG_ERROR << "StartAudioCapture failed, ret: " << ret;
        return;
    }
    SESSION_LOG_INFO << "StartAudioCapture success";
    audioCaptureFlag_ = true;
}

void ControlConnectionSession::StopAudioCapture() {
    // A stop without a successful start before it does nothing, so the engine is not asked to end
    // a capture that this session did not begin.
    if (!audioCaptureFlag_) {
        return;
    }
    if (validHandle() == 0) {
        SESSION_LOG_ERROR << "StopAudioCapture failed, session_config_ handle invalid";
        return;
    }
    const int32_t ret = wrapper_.StopAudioCapture(session_config_->handle, 0);
    // An error from the engine is only logged. The flag is cleared either way, so a later
    // StartAudioCapture reaches the engine again instead of returning at once.
    if (ret != 0) {
        SESSION_LOG_ERROR << "StopAudioCapture failed, ret: " << ret;
    }
    SESSION_LOG_INFO << "StopAudioCapture done";
    audioCaptureFlag_ = false;
}

// ---- file transfer helpers ----

void ControlConnectionSession::stopAllFileTransferTask() {
    // Both the file transfer bit in connectFlag and the task manager are needed; if either is
    // missing the call ends in the log line below.
    if ((connectFlag & kChannelFileTransfer) != 0 && fileTransferTaskManager_) {
        fileTransferTaskManager_->stopAllTasks();
        return;
    }
    SESSION_LOG_INFO << "stopAllFileTransferTask ignore, connectFlag is: " << connectFlag;
}

bool ControlConnectionSession::supportResumableTransfer() const {
    const int32_t flag = featureHelper_->peer_file_transfer_ftp2();
    SESSION_LOG_INFO << "flag:" << flag;
    // Any level above 0 counts as support; 0 and negative values do not.
    return flag > 0;
}

// ---- business requests ----

void ControlConnectionSession::queryCloudDeviceCostInfo(const std::string &deviceId) {
    // The lambda holds a bare this pointer. That relies on the guards in deliverOnUi, which keep
    // it from running after the session has ended, so a new request here should go through the
    // same helper.
    VrelBusinessFacade::queryCloudDeviceCostInfo(
        deviceId, deliverOnUi<QueryCloudDeviceCostInfoResponse>(*this, [this](QueryCloudDeviceCostInfoResponse r) {
            eventCloudDeviceCostInfo.notify(nullptr, r);
        }));
}

void ControlConnectionSession::queryCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    // The three persistence requests go to the cloud device object directly, not through the
    // facade, and each raises an event of its own, so listeners can tell which request an answer
    // belongs to.
    VrelBusinessEntry::instance()->getCloudDevice()->queryCloudDevicePersistenceConfig(
        request, deliverOnUi<QueryCloudDevicePersistenceConfigResponse>(
                     *this, [this](QueryCloudDevicePersistenceConfigResponse r) {
                         eventQueryPersistenceConfig.notify(nullptr, r);
                     }));
}

void ControlConnectionSession::cancelCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    // The answer type given to deliverOnUi must match both the callback this call expects and the
    // lambda's parameter. For a cancel that is the general CommonResponse.
    VrelBusinessEntry::instance()->getCloudDevice()->cancelCloudDevicePersistenceConfig(
        request, deliverOnUi<CommonResponse>(
                     *this, [this](CommonResponse r) { eventCancelPersistenceConfig.notify(nullptr, r); }));
}

void ControlConnectionSession::updateCloudDevicePersistenceConfig(const PersistenceConfig &request) {
    VrelBusinessEntry::instance()->getCloudDevice()->updateCloudDevicePersistenceConfig(
        request, deliverOnUi<UpdateCloudDevicePersistenceConfigResponse>(
                     *this, [this](UpdateCloudDevicePersistenceConfigResponse r) {
                         eventUpdatePersistenceConfig.notify(nullptr, r);
                     }));
}

void ControlConnectionSession::queryUserInfo() {
    VrelLogin *login = VrelBusinessEntry::instance()->getLogin();
    // The token and user id are read when the call is made, so the request is for the account
    // logged in at that moment and not for one remembered by the session.
    login->getUserInfo(
        deliverOnUi<GetUserInfoResponse>(*this, [this](GetUserInfoResponse r) { eventUserInfo.notify(nullptr, r); }),
        login->getAccessToken(), login->getUserId());
}

void ControlConnectionSession::sendRealseTrigger(bool updateNow) {
    SESSION_LOG_INFO << "update_now:" << updateNow;
    // The update type is 1 for now and 2 otherwise.
    const nlohmann::ordered_json extra = {{"updateType", updateNow ? 1 : 2}};
    // The extra part is itself turned into text, so the receiver finds a string under "extra" and
    // has to parse it a second time. With updateNow true that string holds an object whose
    // updateType is 1. ordered_json keeps the keys in the order written here.
    const nlohmann::ordered_json body = {{"type", 1}, {"scene", ""}, {"extra", extra.dump()}};
    VrelBusinessFacade::sendReleaseTrigger(deviceId_, body.dump(), [](const CommonResponse &response) {
        // Only logged: nothing of the session is touched, so no guard is needed.
        SESSION_LOG_INFO << "retCode:" << response.code << " message:" << response.msg;
    });
}
