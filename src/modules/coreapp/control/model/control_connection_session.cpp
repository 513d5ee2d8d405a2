// Construction, destruction, the small accessors and the engine events the
// session listens to.
#include "modules/coreapp/control/model/control_connection_session.h"

#include <Poco/Delegate.h>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "input_transform/input_transform.h"
#include "main.pb.h"
#include "modules/coreapp/control/file_transfer_proxy/file_transfer_proxy.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/host_interface.h"
#include "modules/coreapp/streamer/streamer_controller_wrapper.h"

#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)

ControlConnectionSession::ControlConnectionSession(const std::string &deviceId, int sessionKind,
                                                   const ControlSessionEnvironment &environment)
    : wrapper_(environment.wrapper != nullptr ? *environment.wrapper : ControllerWrapper::instance()),
      environment_(environment), deviceId_(deviceId), sessionKind_(sessionKind) {
    // The weak flag exists before any handler runs: the text and file channels
    // take weak callbacks on worker thread 1, and only its creation writes.
    getWeakFlag();
    // Before the text channel's handler can run.
    textForGui_ = std::make_unique<PeerTextHandOver>(
        environment_.textWaitingBytes, [](const std::function<void()> &task) { postUiTask(task, 0, false); },
        toWeakCallback([this](const zq_pb::Message &message) { dispatchText(message); }),
        toWeakCallback([this] { endForLostAnswers("text"); }));
    subscribe(true);
    featureHelper_ = std::make_shared<common::FeatureHelper>();
    file_transfer::ManagerOptions transferOptions;
    transferOptions.tickIntervalMs = environment_.fileTransferTickMs;
    fileTransferTaskManager_ =
        std::make_shared<file_transfer::FileTransferTaskManager>(featureHelper_, transferOptions);
    fileTransferTaskManager_->sendRequest = [this](const zq_pb::RpcRequest &request, bool onPb) {
        return sendRpcRequest(request, onPb);
    };
    fileTransferTaskManager_->sendResponse = [this](const zq_pb::RpcResponse &response) {
        return sendRpcResponse(response);
    };
    clipboard_ = std::make_shared<Clipboard>();
    clipboard_->request_sender_ = [this](const zq_pb::RpcRequest &request, bool onPb) {
        return sendRpcRequest(request, onPb);
    };
    clipboard_->response_sender_ = [this](const zq_pb::RpcResponse &response) { return sendRpcResponse(response); };
    fileTransferProxy_ = std::make_shared<file_transfer::FileTransferProxy>(fileTransferTaskManager_);
    sessionHelper_ = std::make_shared<SessionHelper>(this, &wrapper_, environment_.intervals);
}

ControlConnectionSession::~ControlConnectionSession() {
    SESSION_LOG_INFO << static_cast<const void *>(this) << " deviceId " << deviceId_;
    dropInputDevices();
    // A level that waited for its interval is not lost with the session.
    storeAutoQuality(false);
    // Before the room is left: unsubscribing waits for a handler running on
    // worker thread 1, so none runs on a half-destroyed session.
    subscribe(false);
    closeControlConnect();
    closeFileTransferConnect();
    closeQuickLaunchConnect();
    terminateControlDevice();
    exitRoom();
    // A tunnel still open would report rule states to a destroyed session: its
    // rules stop and their threads end before the members go.
    releasePortMappingTunnelNow();
    // Tunnels closed earlier finish stopping (one still queued stops here):
    // none sends through the engine after the session.
    tunnelCleanups_.cancelAndWait();
    SESSION_LOG_INFO << static_cast<const void *>(this) << " end deviceId " << deviceId_;
    // The helper's timers call back into this session: it goes first.
    sessionHelper_.reset();
    // The transfer tasks run on the manager's own thread and call the senders,
    // which read members declared after the manager (the handle's copy): the
    // manager stops its thread here, while those are still alive. The proxy
    // goes first; it never keeps the manager alive.
    fileTransferProxy_.reset();
    fileTransferTaskManager_.reset();
}

void ControlConnectionSession::subscribe(bool on) {
    auto apply = [on](auto &event, auto delegate) {
        if (on) {
            event += delegate;
        } else {
            event -= delegate;
        }
    };
    using S = ControlConnectionSession;
    apply(wrapper_.eventVideoTrack, Poco::delegate(this, &S::onEventVideoTrack));
    apply(wrapper_.eventAudioTrack, Poco::delegate(this, &S::onEventAudioTrack));
    apply(wrapper_.eventStateCode, Poco::delegate(this, &S::onStreamerStateChangeNotification));
    apply(wrapper_.eventRoomState, Poco::delegate(this, &S::onEventRoomNotification));
    apply(wrapper_.eventPeerState, Poco::delegate(this, &S::onEventPeerNotification));
    apply(wrapper_.eventStatistics, Poco::delegate(this, &S::onEventStatistics));
    apply(wrapper_.eventDataChannel2, Poco::delegate(this, &S::onEventReceiveText));
    apply(wrapper_.eventDataChannel3, Poco::delegate(this, &S::onEventReceiveFile));
    apply(wrapper_.eventControlData, Poco::delegate(this, &S::onEventReceiveControlData));
    apply(wrapper_.eventReportEvent, Poco::delegate(this, &S::onStreamerReportEvent));
    apply(wrapper_.eventDualNegotiation, Poco::delegate(this, &S::onStreamerNegotiate));
    apply(wrapper_.eventDataChannelOpened, Poco::delegate(this, &S::onStreamerDataChannelEvent));
    apply(wrapper_.eventFrameRect, Poco::delegate(this, &S::onEventConnectionFrameRectChange));
    apply(wrapper_.eventCustomCursor, Poco::delegate(this, &S::onEventCustomCursorChanged));
    apply(wrapper_.eventSignalData, Poco::delegate(this, &S::onStreamerAppDataEvent));
    apply(wrapper_.eventPeerStreamOverrun, Poco::delegate(this, &S::onPeerStreamOverrun));
}

void ControlConnectionSession::dropInputDevices() {
    for (const auto &entry : screenInputDevices_) {
        InputTransform::removeDevice(entry.second.first);
        InputTransform::removeDevice(entry.second.second);
    }
    screenInputDevices_.clear();
}

// ---- small operations ----

int ControlConnectionSession::getHandle() const {
    return session_config_ ? session_config_->handle : 0;
}

int ControlConnectionSession::validHandle() const {
    return session_config_ ? session_config_->handle : 0;
}

bool ControlConnectionSession::isCurrentHandle(int handle) const {
    return session_config_ && session_config_->handle != 0 && session_config_->handle == handle;
}

void ControlConnectionSession::setHandle(int handle) {
    session_config_->handle = handle;
    atomicHandle_.store(handle);
}

std::string ControlConnectionSession::getReportDeviceId() const {
    return is_remote_assist ? assistDeviceId_ : deviceId_;
}

bool ControlConnectionSession::isP2pConnected() const {
    return session_config_ && session_config_->status == 6;
}

int ControlConnectionSession::effectiveScreenId(int screenId) const {
    return support_multi_screen ? screenId : kSingleScreenKey;
}

bool ControlConnectionSession::getInputDevicePair(int screenId, std::pair<int, int> &out) const {
    auto it = screenInputDevices_.find(effectiveScreenId(screenId));
    if (it == screenInputDevices_.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void ControlConnectionSession::setScreenInputDevices(int screenId, int localDevice, int remoteDevice) {
    screenInputDevices_[effectiveScreenId(screenId)] = {localDevice, remoteDevice};
}

int ControlConnectionSession::lockKeyIndex(int virtualKey) {
    switch (virtualKey) {
    case 0x14:
        return 1;
    case 0x90:
        return 2;
    case 0x91:
        return 3;
    default:
        return 0;
    }
}

bool ControlConnectionSession::isSupprtFeatureFlag(int level) const {
    const int peer = featureHelper_->peer_capture_setting();
    SESSION_LOG_INFO << "captureSetting:" << peer;
    if (level == 0) {
        return peer >= 0;
    }
    if (level >= 1 && level <= 6) {
        return peer >= level;
    }
    return false;
}

bool ControlConnectionSession::isSupportMultiScreen() const {
    if (devicePlatform_ == 4) {
        return false;
    }
    IHostInterface *host = CoreApplication::getHostInterface();
    return host != nullptr && host->isSupportMultiScreen(deviceId_, is_remote_assist);
}

bool ControlConnectionSession::launchApp(const std::string &dappId, const std::string &path) {
    if (&dappId != &dapp_id) {
        dapp_id = dappId;
    }
    if (&path != &launch_app_path) {
        launch_app_path = path;
    }
    return sendLaunchAppMessage();
}

bool ControlConnectionSession::launchCloudPcApp(const CloudPcLaunchInfo &info) {
    if (&info != &cloudPcLaunch_) {
        cloudPcLaunch_ = info;
    }
    return sendLaunchCloudPcAppMessage();
}

// ---- RPC senders (any thread) ----

namespace {

// The envelope of an RPC message as it travels. The message is lent to the
// envelope for serialising and taken back whatever happens, never copied into
// it: a file block is 200 KB.
template <class Part>
std::string envelopeOf(const Part &part, void (zq_pb::Message::*lend)(Part *), Part *(zq_pb::Message::*takeBack)()) {
    zq_pb::Message message;
    (message.*lend)(const_cast<Part *>(&part));
    struct Return {
        zq_pb::Message &message;
        Part *(zq_pb::Message::*takeBack)();
        ~Return() { (message.*takeBack)(); }
    } giveBack{message, takeBack};
    return message.SerializeAsString();
}

} // namespace

bool ControlConnectionSession::sendRpcRequest(const zq_pb::RpcRequest &request, bool onPbChannel) {
    const int handle = atomicHandle_.load();
    if (handle == 0) {
        return false;
    }
    const std::string bytes = envelopeOf(request, &zq_pb::Message::unsafe_arena_set_allocated_rpc_request,
                                         &zq_pb::Message::unsafe_arena_release_rpc_request);
    return onPbChannel ? wrapper_.sendPbData(handle, bytes) : wrapper_.sendTextData(handle, bytes);
}

bool ControlConnectionSession::sendRpcResponse(const zq_pb::RpcResponse &response) {
    const int handle = atomicHandle_.load();
    if (handle == 0) {
        return false;
    }
    return wrapper_.sendTextData(handle, envelopeOf(response, &zq_pb::Message::unsafe_arena_set_allocated_rpc_response,
                                                    &zq_pb::Message::unsafe_arena_release_rpc_response));
}
