#pragma once

// The controller side of one remote-control connection to one remote device:
// room token, room login, peer link, the protobuf control channel confirmed by
// echo requests, the logical channels sharing the link, reconnection, teardown
// and the input messages to the peer.
//
//   ControlConnectionSession session(deviceId, kind);
//   session.eventConnectError += Poco::delegate(presenter, &Presenter::onError);
//   ControlDeviceInfo info;
//   info.needRealConnect = true;
//   info.sourceId = uuid;
//   session.startControlDevice(info);
//
// Threads: everything runs on the GUI thread, where the engine wrapper fires
// its room, peer and control events. Business answers and timers come back as
// weak GUI tasks that do nothing once the session is gone. Code on other
// threads (senders called from gamepad, clipboard and worker threads) reads only
// the atomic copies of the handle and of the control-channel flag.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/multitask/job_pool.h"
#include "base/multitask/unique_basic_event.h"
#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "biz_common/vrel-business/src/vreldevice_types.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "modules/coreapp/control/model/control_session_types.h"
#include "modules/coreapp/control/model/peer_text_hand_over.h"
#include "modules/coreapp/control/model/session_helper.h"
#include "modules/coreapp/presenter_call_out.h"
#include "modules/coreapp/streamer/streamer_events.h"
#include "platform/native_window.h"
#include "xbase/weak_callback.h"

class Clipboard;
class ControlSessionScreen;
class ControllerWrapper;
struct DataReportProperty;
struct VideoRenderConfig;
namespace common {
class FeatureHelper;
}
namespace file_transfer {
class FileTransferProxy;
class FileTransferTaskManager;
} // namespace file_transfer
namespace Negotiation {
class NegotiationHelper;
}
namespace port_mapping {
class PortMappingTunnel;
struct PortMappingRule;
struct FrameView;
} // namespace port_mapping
namespace zq_pb {
class Message;
class PortMappingFrame;
class RpcRequest;
class RpcResponse;
class SimpleAction;
} // namespace zq_pb

// What a test (or a later owner) may change about the session's surroundings.
struct ControlSessionEnvironment {
    // Null: the process-wide wrapper.
    ControllerWrapper *wrapper = nullptr;
    SessionHelperIntervals intervals;
    // Milliseconds between two token fetches of one attempt.
    uint32_t tokenRetryDelayMs = 3000;
    // Period of the file-transfer manager's tick, which starts waiting transfers.
    uint32_t fileTransferTickMs = 1000;
    // How long a port-mapping stream waits for the peer to accept it.
    std::chrono::nanoseconds portMappingSynAckTimeout = std::chrono::seconds(30);
    // How long stopping a port-mapping rule waits for its last frames to leave.
    std::chrono::milliseconds portMappingStopSendWait = std::chrono::seconds(1);
    // Least time between two stores of the automatic quality level, which the
    // peer's quality reports may change many times a second.
    uint32_t autoQualityStoreMs = 1000;
    // What the text channel's answers and reports may keep waiting for a busy
    // GUI thread, in bytes: a few of the largest peer messages, far more than
    // the small answers and reports an honest peer sends in seconds.
    size_t textWaitingBytes = 64u << 20;
};

class ControlConnectionSession : public xbase::SupportWeakCallback, public ISessionTimerTarget {
public:
    static constexpr int kMaxTokenRetries = 5;
    static constexpr int kMaxReconnects = 5;
    // The connect error raised when a stream of the peer's answers was cut.
    static constexpr int kAnswersLostError = 5;
    static constexpr int kMaxPbConnectRetries = 30;
    static constexpr int kStreamerErrorCode = 1010;
    static constexpr int kSingleScreenKey = -10;
    static constexpr const char *kControlDataChannel = "CONTROL_DATA_CHANNEL";

    ControlConnectionSession(const std::string &deviceId, int sessionKind,
                             const ControlSessionEnvironment &environment = ControlSessionEnvironment());
    ~ControlConnectionSession() override;
    ControlConnectionSession(const ControlConnectionSession &) = delete;
    ControlConnectionSession &operator=(const ControlConnectionSession &) = delete;

    // ---- events, in declaration order ----
    UniqueBasicEvent<ConnectErrorMessage> eventConnectErrorMessage;
    UniqueBasicEvent<NotifyConnectedError> eventConnectError;
    UniqueBasicEvent<NotifyConnected> eventConnected;
    UniqueBasicEvent<NotifyAudioReceive> eventAudioReceive;
    UniqueBasicEvent<ConnectionScreenInfo> eventScreenInfo;
    UniqueBasicEvent<ConnectionStatistics> eventStatistics;
    UniqueBasicEvent<ReportErrorInfo> eventReportError;
    UniqueBasicEvent<void> eventPbConnected;
    UniqueBasicEvent<void> eventServerStartUpgrade;
    UniqueBasicEvent<void> eventUpdateDecompressed;
    UniqueBasicEvent<void> eventStartReconnect;
    UniqueBasicEvent<OrvoGuest::ConnectionStepNotice> eventConnectionStep;
    UniqueBasicEvent<ConnectionFrameRectWithScreen> eventFrameRect;
    UniqueBasicEvent<SystemMetricsData> eventSystemMetrics;
    UniqueBasicEvent<PrivateScreenResponse> eventPrivateScreen;
    UniqueBasicEvent<int> eventMouseDriver;
    UniqueBasicEvent<RpcErrorCode> eventCaptureSetting;
    UniqueBasicEvent<DualNegotiateCapability> eventDualNegotiate;
    UniqueBasicEvent<QueryCloudDeviceCostInfoResponse> eventCloudDeviceCostInfo;
    UniqueBasicEvent<GetUserInfoResponse> eventUserInfo;
    UniqueBasicEvent<QueryCloudDevicePersistenceConfigResponse> eventQueryPersistenceConfig;
    UniqueBasicEvent<UpdateCloudDevicePersistenceConfigResponse> eventUpdatePersistenceConfig;
    UniqueBasicEvent<CommonResponse> eventCancelPersistenceConfig;
    UniqueBasicEvent<int> eventCreateVirtualDisplay;
    UniqueBasicEvent<RpcErrorCode> eventRemoveVirtualDisplay;
    UniqueBasicEvent<int> eventQuitSuperScreen;
    UniqueBasicEvent<ConnectionData> eventControlData;
    UniqueBasicEvent<ConnectionCustomCursor> eventCustomCursor;
    UniqueBasicEvent<OrvoGuest::CloudDeviceBalanceAlertInfo> eventBalanceAlert;
    UniqueBasicEvent<NotifyDeviceBind> eventDeviceBind;
    UniqueBasicEvent<orvo_remote_plugin::PluginSettingRsp> eventPluginSetting;
    UniqueBasicEvent<orvo_remote_plugin::PluginNotifyReq> eventPluginNotify;
    UniqueBasicEvent<QuickLaunchScanResult> eventQuickLaunchScan;
    UniqueBasicEvent<QuickLaunchAppIconResult> eventQuickLaunchAppIcon;
    UniqueBasicEvent<void> eventMicrophoneWrongDriver;
    UniqueBasicEvent<RpcErrorCode> eventMicrophoneException;
    UniqueBasicEvent<port_mapping::RuleStatusNotify> eventPortMappingRuleStatus;

    // ---- small operations ----
    std::shared_ptr<common::FeatureHelper> featureHelper() const { return featureHelper_; }
    std::shared_ptr<SessionHelper> getSessionHelper() const { return sessionHelper_; }
    std::shared_ptr<file_transfer::FileTransferProxy> getFileTransferProxy() const { return fileTransferProxy_; }
    std::shared_ptr<Clipboard> getClipboard() const { return clipboard_; }
    int getHandle() const;
    std::string getDeviceId() const { return deviceId_; }
    std::string getReportDeviceId() const;
    int getDevicePlatform() const { return devicePlatform_; }
    std::map<int, int> getVideoTrackScreens() const { return map_track_to_screen; }
    bool isRemoteAssist() const { return is_remote_assist; }
    bool isP2pConnected() const;
    bool isPbConnected() const { return isPbConnected_; }
    bool hasControlConnect() const { return (connectFlag & kChannelControl) != 0; }
    bool hasTerminalConnect() const { return (connectFlag & kChannelTerminal) != 0; }
    bool hasPortMappingTunnel() const;
    int effectiveScreenId(int screenId) const;
    bool getInputDevicePair(int screenId, std::pair<int, int> &out) const;
    static int lockKeyIndex(int virtualKey);
    bool isSupprtFeatureFlag(int level) const;
    bool isSupportMultiScreen() const;
    bool launchApp(const std::string &dappId, const std::string &path);
    bool launchCloudPcApp(const CloudPcLaunchInfo &info);

    // Plain setters of the presenter (the rest of their Part comes with the screens).
    void setDevicePlatform(int platform) { devicePlatform_ = platform; }
    void setRemoteAssist(bool remoteAssist) { is_remote_assist = remoteAssist; }
    void setScreenModel(IControlSessionScreen *screen) { screen_ = screen; }
    void setNegotiation(Negotiation::NegotiationHelper *negotiation) { negotiation_ = negotiation; }
    void setSessionFlag(bool flag) { sessionFlag_ = flag; }
    // Registers a screen's input-device pair (local, remote) under its key.
    void setScreenInputDevices(int screenId, int localDevice, int remoteDevice);
    int getConnectFlag() const { return connectFlag; }
    const ConnectAttemptRecord &connectAttempts() const { return connectAttempts_; }
    const SessionConfig *sessionConfig() const { return session_config_.get(); }
    bool isStartUpgrade() const { return startUpgrade; }
    void setStartUpgrade(bool upgrade) { startUpgrade = upgrade; }
    const std::string &connectUniqueId() const { return connect_unique_id_; }
    const std::string &sourceId() const { return sourceId_; }

    // ---- connection establishment ----
    void startControlDevice(const ControlDeviceInfo &info);
    void setConnectInfo(const ControlDeviceInfo &info);
    void startConnectOtherDevice(const ControlDeviceInfo &info, const ConnectOtherDeviceResponse &response);
    void activateControlDevice();
    void connectMyDevice(bool attemptChanged);
    void fetchHttpRoomToken();
    void realStartRemoteAssist(const ConnectOtherDeviceResponse &response);
    void startP2PConnection();
    void tryPbConnect() override;
    // Raise eventConnected; false when a listener ended the session (see raiseEvent).
    [[nodiscard]] bool onConnected();
    bool requestStartTransferVideo();
    bool setUseRelay(bool useRelay);
    void recordAttempt();
    void markStreamerError();

    // ---- channels, reconnection and teardown ----
    void addConnectType(int bit);
    bool canCloseP2pConnect() const;
    void closeControlConnect();
    void closeFileTransferConnect();
    void closeQuickLaunchConnect();
    void closeTerminalConnect();
    void closePortMappingConnect();
    void destroyPortMappingTunnel();
    void terminateControlDevice();
    void logoutSignalRoom();
    void exitRoom();
    void resetConnectInfo();
    void resetPbConnectStatus();
    void resetSessionConfig();
    void resetCacheScreenInfo();
    void resetCacheVideoTrack();
    void handleReconnectAction();
    void notifyConnectError(int code);
    void notifyHttpRequestError(bool remoteAssist, int code, const std::string &message);
    void reconnectServerAfterUpgrade(const std::string &sourceId);
    void retryFetchHttpRoomTokenForRemoteAssistance();

    // ---- input messages to the peer ----
    void sendKeyboardEvent(bool release, int virtualKey, bool interrupt, int screenId);
    void sendMouseEvent(int type, int button, int x, int y, uint64_t value, int screenId, int mouseType);
    void sendMouseWheel(int screenId, int deltaX, int deltaY);
    void sendKbHeartbeat() override;
    void syncKeyStatus(int virtualKey);
    void syncKeysStatus();
    // Any thread: reads only the atomic copies of the handle and the channel flag.
    void sendControlDataJson(const std::string &json);
    void startKbHeartTimer();

    // Senders of the clipboard and file-transfer RPCs; any thread.
    bool sendRpcRequest(const zq_pb::RpcRequest &request, bool onPbChannel);
    bool sendRpcResponse(const zq_pb::RpcResponse &response);

    // ---- control requests to the peer (GUI thread) ----
    void sendSimpleAction(int action, const std::string &args);
    void sendAcquireSystemInfo();
    void sendQuitCapture();
    // 1 sent, 0 without a handle, -1 when the peer is too old.
    int muteControlledSound(bool enable, bool permanent);
    int restoreSoundAfterConnect(bool enable);
    int sendAutoLockWhenClose(bool enable);
    // 0 sent, 2 not serialised or no handle, 3 not supported by the peer.
    int sendPrivateScreenType(bool windowsPeer, int type);
    int sendPrivateScreenTypeForOther(int type);
    int sendPrivateScreenTypeForWindows(int type);
    // 0 sent, 2 not serialised or no handle, -1 not supported by the peer.
    int sendVirtualDriverStatus(bool enable);
    // The request id when the engine took the bytes.
    std::optional<int64_t> sendVirtualAudioPolicy(int policy);
    bool sendUpdateScreensaverRequest();
    bool queryPluginSetting(const orvo_remote_plugin::PluginSettingReq &request);
    bool updatePluginSetting(const orvo_remote_plugin::PluginSettingReq &request);
    bool startDownloadAndInstallPlugin(const orvo_remote_plugin::PluginSettingReq &request);
    std::optional<int64_t> sendQuickLaunchScanRequest();
    std::optional<int64_t> sendQuickLaunchAppIconRequest(const std::string &appKey);
    void checkSystemMetric();
    bool sendLaunchAppMessage();
    bool sendLaunchCloudPcAppMessage();
    void sendPendingLaunchMessage();
    void sendRemoteDownloadPath();
    void StartAudioCapture();
    void StopAudioCapture();
    bool isAudioCapturing() const { return audioCaptureFlag_; }
    void stopAllFileTransferTask();
    bool supportResumableTransfer() const;

    // ---- business requests; the answers come back as events on the GUI thread ----
    void queryCloudDeviceCostInfo(const std::string &deviceId);
    void queryCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void cancelCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void updateCloudDevicePersistenceConfig(const PersistenceConfig &request);
    void queryUserInfo();
    void sendRealseTrigger(bool updateNow);

    // ---- messages from the peer ----
    // Routing of RPC traffic that no session event carries; worker thread 1.
    // A file-transfer message is taken out of `message` for the transfers.
    bool handleFileAndClipboardRpc(zq_pb::Message &message);
    bool handleQuickLaunchResponse(const zq_pb::Message &message);
    // The control-channel interpreter; GUI thread. False when a listener ended the session.
    bool handlePbControlData(const ConnectionData &data);
    // Push texts; raises on the calling thread.
    void onEventMessagePush(const std::string &json);
    const std::string &peerEncoderName() const { return peerEncoderName_; }

    // ---- operations filled by the video part of the session ----
    // False when the connected notice it may raise ended the session.
    [[nodiscard]] bool buildTrackToScreenMap(const std::vector<SessionScreenInfo> &screens, int currentScreenId);
    void sendCacheRenderConfig(bool force);
    bool sendStartVideoCapture(const std::vector<int> &tracks);
    void setAutoVideoQuality(int quality);
    void sendRestartCapture(int screenId);
    void stopScreenVideoRender(int screenId);
    void sendCaptureDesktop();
    void stopVideoRender(bool keepTrackMap);
    void stopAudioRender();
    void resetErrorReportData();

    // ---- connection result reporting and statistics ----
    // Called by the presenter when the first frame arrives or the connection fails.
    void reportConnectionResult(bool success, int errorCode, int screenNum, const std::string &versionCode,
                                bool favourites);
    int classifyPeerAbnormality(const std::u16string &analysis) const;
    // The abnormality of a stream from the last ten samples (0 with fewer than nine).
    int classifyStreamAbnormality(int sendingDelayInterval, int decodeMsInterval, const std::u16string &encoder,
                                  const std::u16string &captureImpl) const;

    // ---- video tracks, rendering and capture configuration ----
    // The screen model and negotiation are the presenter's; the session only uses them.
    void setSessionScreen(ControlSessionScreen *screen);
    void setNegotiationHelper(Negotiation::NegotiationHelper *negotiation);
    void setSupportMultiScreen(bool support);
    void setOpenTrueColor(bool on);
    void setSendCacheConfig();
    bool startScreenVideoRender(int screenId);
    void startVideoRender(platform::NativeWindow window, int track, int screenId);
    void stopTrackVideoRender(int track);
    void removeWindowTrack(platform::NativeWindow window);
    void startAudioRender(int track);
    void startAudioRender();
    void updateVideoRenderConfig(int screenId, const VideoRenderConfig &config, int64_t &outRequestId);
    void sendCaptureSetting(const VideoRenderConfig &config, int64_t &outRequestId);
    void sendCaptureConfig(const VideoRenderConfig &config);
    // The bit-rate cap (Mbit/s) of a connection across borders, handed to the
    // callback on the GUI thread; no value when there is none.
    void getInternationalBitrateConfig(const std::function<void(std::optional<int>)> &callback);
    void sendStopCapture(int screenId);
    // The zq_pb.FPS level of the last capture message (0 unknown).
    int fpsLevel() const { return fps_; }
    std::optional<int> internationalBitrateLimit() const { return internationalBitrateLimit_; }

    // ---- virtual displays, resolutions and input coordinates ----
    void createVirtualDisplay(int localWidth, int localHeight, int64_t &outRequestId);
    std::optional<int64_t> removeVirtualDisplay(int screenId);
    void quitSuperScreen();
    bool peerSupportManualVirtualDisplay() const;
    bool peerSupportSuperScreen() const;
    bool peerSupportResolution(int screenId, int width, int height) const;
    void setChooseResolution(int configWidth, int configHeight, int localWidth, int localHeight);
    void addInputInfoToScreen(int key);
    int saveLocalDisplayInfo(int screenId, int width, int height);
    void saveRemoteDisplayInfo(int screenId, int left, int top, int width, int height);
    bool transformToFractionalCoordinates(int screenId, int x, int y, double &outX, double &outY) const;
    // False when a listener ended the session (see raiseEvent).
    bool handleCacheScreenInfo();
    void setDeviceId(const std::string &deviceId);
    void stopAcquireUpdate();
    void stopKbHeartTimer();

    // ---- port-mapping tunnel ----
    void initPortMappingTunnel();
    void startPortMappingListen(const std::vector<port_mapping::PortMappingRule> &rules);
    void stopPortMappingRule(uint64_t ruleId);

private:
    // Raises one of this session's events and answers whether the session
    // still lives afterwards: a listener may end the session's owner (a window
    // that closes from the notice ends its presenter), and the session with
    // it. On false the caller returns at once, touching nothing of it.
    template <typename Event, typename... Args> [[nodiscard]] bool raiseEvent(Event &event, Args &&...args) {
        return callOut(this, [&] { event.notify(std::forward<Args>(args)...); });
    }

    // Engine-wrapper handlers (GUI thread unless said otherwise).
    void onEventVideoTrack(const void *, ConnectionVideo &);
    void onEventAudioTrack(const void *, ConnectionAudio &);
    void onStreamerStateChangeNotification(const void *, StreamerStateCodeChangeNotify &notification);
    void onEventRoomNotification(const void *, RoomNotification &notification);
    void onEventPeerNotification(const void *, PeerConnectionNotification &notification);
    void onEventStatistics(const void *, ConnectionStatistics &);
    void onEventReceiveText(const void *, ConnectionData &); // worker thread 1
    void onEventReceiveFile(const void *, ConnectionData &); // worker thread 1
    void onEventReceiveControlData(const void *, ConnectionData &);
    void onStreamerReportEvent(const void *, ReportEventNotification &);
    void onStreamerNegotiate(const void *, DualNegotiateCapability &notification);
    void onStreamerDataChannelEvent(const void *, DataChannelNotification &notification);
    void onEventConnectionFrameRectChange(const void *, ConnectionFrameRectWithTrack &);
    void onEventCustomCursorChanged(const void *, ConnectionCustomCursor &);
    void onStreamerAppDataEvent(const void *, AppData &);
    void onPeerStreamOverrun(const void *, PeerStreamOverrun &overrun);
    // Ends the connection once answers the session may wait for were lost.
    void endForLostAnswers(const char *what);
    void subscribe(bool on);

    void onRoomTokenAnswer(const RoomResponse &response, const std::string &attemptId);
    void onRoomTokenRetry(const std::string &attemptId);
    void onRefetchAnswer(const ConnectOtherDeviceResponse &response);
    // The business result code, or the HTTP status when the code is 0 and the status is not 200.
    static int answerCode(const CommonResponse &response);
    void reportP2pBeforeFirstFrame();
    void createSessionConfig();
    // The handle of `session_config_` when it is valid (non-zero), else 0.
    int validHandle() const;
    bool isCurrentHandle(int handle) const;
    void setHandle(int handle);
    void sendCustom(const std::string &bytes);
    // The control channel's state, with the copy that other threads read.
    void setPbConnected(bool connected);
    void dropInputDevices();

    // Requests: the next request id, and one serialised message on the text channel.
    int64_t nextRequestId() { return static_cast<int64_t>(++requestSeq_); }
    bool sendTextMessage(const zq_pb::Message &message, const char *name);
    // Stores the waiting automatic quality level when it differs from the
    // stored one; `andWait` keeps later changes for one interval.
    void storeAutoQuality(bool andWait);
    // Peer messages handled on the GUI thread.
    void dispatchText(const zq_pb::Message &message);
    // False when a listener ended the session.
    bool applyScreens(const ConnectionScreenInfo &info);
    // Hands `info` to the listeners as it is: a report may be large.
    void applyReportError(ReportErrorInfo &info);
    // The port-mapping tunnel's frame input (filled with the tunnel).
    void forwardPortMappingFrame(const port_mapping::FrameView &frame);
    // The tunnel's status subscriber, living as long as the tunnel.
    struct TunnelStatusRelay;
    void onPortMappingRuleStatus(port_mapping::RuleStatusNotify &notify);
    // Takes the tunnel out and unsubscribes it; false when there is none.
    bool takePortMappingTunnel(std::shared_ptr<port_mapping::PortMappingTunnel> &tunnel,
                               std::shared_ptr<TunnelStatusRelay> &relay);
    // The destructor's release: rules stopped and their threads joined before the members go.
    void releasePortMappingTunnelNow();
    std::shared_ptr<port_mapping::PortMappingTunnel> currentTunnel() const;
    // The screen model as the video operations need it (null for other models).
    ControlSessionScreen *sessionScreen() const;
    // False when a listener ended the session.
    bool onEchoResponse(const zq_pb::SimpleAction &action);
    void answerEchoRequest(int handle, const zq_pb::Message &request);

    ControllerWrapper &wrapper_;
    ControlSessionEnvironment environment_;

    bool is_remote_assist = false;
    std::string deviceId_;
    std::string dapp_id;
    std::string launch_app_path;
    std::u16string displayName_;
    std::string assistRoomToken_;
    std::string controlledDeviceKind_ = "user_device";
    bool forceJoin_ = false;
    bool startUpgrade = false;
    bool need_send_capture_desktop_ = false;
    int reportConnectType_ = 1;
    ConnectAttemptRecord connectAttempts_;
    std::unique_ptr<SessionConfig> session_config_;
    std::shared_ptr<Clipboard> clipboard_;
    std::shared_ptr<file_transfer::FileTransferTaskManager> fileTransferTaskManager_;
    std::shared_ptr<file_transfer::FileTransferProxy> fileTransferProxy_;
    std::shared_ptr<common::FeatureHelper> featureHelper_;
    std::shared_ptr<SessionHelper> sessionHelper_;
    int connectFlag = 0;
    std::map<int, int> map_track_to_screen;
    int audioTrackIndex_ = -1;
    bool connectedFired_ = false;
    std::vector<int> pendingVideoTracks_;
    std::string source_;
    std::string sourceId_;
    std::string errorStep_;
    std::string connect_unique_id_;
    int lastErrorCode_ = 0;
    bool p2pReported_ = false;
    int screenRefreshRate_ = 0;
    bool needRealConnect = false;
    bool isPbConnected_ = false;
    int pbConnectRetryCount = 0;
    int64_t connectStartMs_ = 0;
    std::atomic<bool> videoTrackReceived_{false};
    std::atomic<bool> screenInfoCached_{false};
    std::vector<SessionScreenInfo> cachedScreenInfo_;
    int cachedCurrentScreen_ = 0;
    std::map<int, std::pair<int, int>> screenInputDevices_;
    bool statsReported_ = false;
    int window_width_ = 0;
    int window_height_ = 0;
    IControlSessionScreen *screen_ = nullptr;
    Negotiation::NegotiationHelper *negotiation_ = nullptr;
    uint64_t requestSeq_ = 0;
    bool sessionFlag_ = true;
    bool hasTerminate_ = false;
    int fps_ = 0;
    bool cursorCapture_ = false;
    bool forceVirtualDisplay_ = false;
    int config_width_ = -1;
    int config_height_ = -1;
    int local_width_ = 1920;
    int local_height_ = 1080;
    bool open_true_color = false;
    bool send_cache_config_ = false;
    bool has_send_cache_config_ = false;
    bool support_multi_screen = false;
    std::string assistDeviceId_;
    bool keysSynced_ = false;
    std::array<StatsSample, 10> statsRing_{};
    uint64_t statsCount_ = 0;
    int devicePlatform_ = 1;
    std::string peerEncoderName_;
    // The automatic quality level as last stored for the device, the one that
    // waits for the next store, and whether that store is scheduled (GUI thread).
    std::optional<int> storedAutoQuality_;
    std::optional<int> pendingAutoQuality_;
    bool autoQualityStoreScheduled_ = false;
    // The text channel's messages on their way to the GUI thread.
    std::unique_ptr<PeerTextHandOver> textForGui_;
    int sessionKind_;
    CloudPcLaunchInfo cloudPcLaunch_;
    bool bIsInternetionalConnect_ = false;
    std::optional<int> internationalBitrateLimit_;
    bool audioCaptureFlag_ = false;
    // Swapped on the GUI thread, read by the file-channel handler on worker
    // thread 1: both under tunnelMutex_, each side keeping its own reference.
    mutable std::mutex tunnelMutex_;
    std::shared_ptr<port_mapping::PortMappingTunnel> tunnel_;
    std::shared_ptr<TunnelStatusRelay> tunnelRelay_;
    // Closed tunnels stopping off the GUI thread (stopping joins their I/O
    // threads); the session's end waits for them.
    static MultiTask::JobPool &tunnelCleanupPool();
    MultiTask::JobGroup tunnelCleanups_{tunnelCleanupPool()};

    // Kept current by the GUI thread for the senders on other threads.
    std::atomic<int> atomicHandle_{0};
    std::atomic<bool> atomicPbConnected_{false};
};
// A capture frame rate as a zq_pb.FPS level: the highest named level it reaches
// (30 and below: FPS_30, 75: FPS_60, 144 and above or unlimited: FPS_144).
int captureFpsLevel(int fps);
// A business bit-rate limit (Mbit/s) on the steps of the bit-rate slider.
int normalizeBitrateLimit(int limit);
// Attempt durations (ms) as seconds cut, not rounded, after two decimals.
std::vector<std::string> formatAttemptDurations(const std::vector<int64_t> &durations);
// A list property, or an empty text when the list is empty.
void addReportListProperty(std::vector<DataReportProperty> &properties, const std::string &name,
                           const std::vector<std::string> &texts);
