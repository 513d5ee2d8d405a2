#pragma once

// The records of one remote-control connection: what it is started with, its
// room state, its attempt bookkeeping, and the payloads of the session's events.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/coreapp/data/cloud_device_balance_alert.h"

// Logical channels sharing one peer link (bits of the session's connectFlag).
enum ConnectChannel : int {
    kChannelControl = 1,
    kChannelFileTransfer = 2,
    kChannelQuickLaunch = 4,
    kChannelTerminal = 8,
    kChannelPortMapping = 16,
};

// What a start of a connection carries.
struct ControlDeviceInfo {
    bool forceJoin = false;
    bool needRealConnect = false;
    int screenRefreshRate = 0;
    std::u16string label;
    std::string source;
    std::string sourceId;
    std::string dappId;
    std::string launchAppPath;
    bool forceVirtualDisplay = false;
    int connectType = kChannelControl;
    std::string cpcAppId;
};

// Room and peer link of the current attempt. Status: 0 idle, 1 token request
// under way, 2 room login requested, 4 logged into the signalling server,
// 5 peer link being opened, 6 peer link up.
struct SessionConfig {
    int handle = 0;
    int status = 0;
    bool needRealConnect = false;
};

struct ConnectAttemptRecord {
    int retryCount = 0;
    std::vector<int> stateCodes;
    std::vector<int64_t> durations;
    std::vector<std::string> errorSteps;

    void reset() {
        retryCount = 0;
        clearLists();
    }
    void clearLists() {
        stateCodes.clear();
        durations.clear();
        errorSteps.clear();
    }
};

struct StatsSample {
    double currentDelay = 0;
    double currentPacketLossRate = 0;
    int frameNetworkLatency = 0;
    int jank = 0;
    int frameTotalDelay = 0;
};

struct CloudPcLaunchInfo {
    std::string dappId;
    std::string cpcAppId;
    std::string targetPath;
    std::string extra;
};

namespace OrvoGuest {

// How far a connection has got, for the views: 0 room login under way, 1 to 4
// the engine's steps of opening the peer link.
enum ConnectionStepNotice : int {
    kStepRoomLogin = 0,
    kStepPeer1 = 1,
    kStepPeer2 = 2,
    kStepPeer3 = 3,
    kStepPeer4 = 4,
};

} // namespace OrvoGuest

struct NotifyConnected {
    int handle = 0;
    int connected = 1;
    int reserved = 0;
    std::string deviceId;
    std::u16string name;
};

// errorCode: 1 the room login failed, 4 the reconnect attempts are used up,
// 5 the peer's answers fell so far behind a busy window that some were lost.
struct NotifyConnectedError {
    std::string deviceId;
    int errorCode = 0;
};

struct ConnectErrorMessage {
    int bRemoteAssist = 0;
    std::string deviceId;
    int errorCode = 0;
    std::string errorMsg;
};

struct NotifyAudioReceive {
    int handle = 0;
    int received = 1;
};

// One rectangle of a remote screen (the peer's desktop coordinates).
struct ScreenRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixel_width = 0;
    int32_t pixel_height = 0;
};

struct ScreenDpiInfo {
    std::u16string device_name;
    std::u16string device_friendly_name;
    int cur_dpi = 100;
    int recommend_dpi = 100;
    std::vector<int> dpis;
};

struct SessionScreenInfo {
    int id = -1;
    bool is_primary = false;
    std::vector<ScreenRect> resolutions;
    ScreenRect current_resolution;
    int fps = 0;
    bool virtual_display_ = false;
    bool super_screen_ = false;
    ScreenRect init_resolution;
    ScreenDpiInfo dpi;
    int resolution_choose_type_ = 3;
    int video_track_index = -1;
    bool builtin = true;
    bool is_active_ = false;
    bool reserved_ = true;
};

struct ConnectionScreenInfo {
    std::vector<SessionScreenInfo> screens;
    int current_screen_id = 0;
};

struct ConnectionFrameRectWithScreen {
    int handle = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int width_offset = 0;
    int height_offset = 0;
    int screen_id = -1;
};

struct ReportErrorInfo {
    int action = 0; // zq_pb.ReportError.Action
    int errorCode = 0;
    std::string message;
    int typeValue = 0;
};

struct SystemMetricsData {
    int keepMute = 0;
    int permanentMute = 0;
    int autoLock = 0;
    int privateScreenType = -1;
    int virtualMouseSwitch = 0;
    int capturePermissionState = 0;
    int operationPermissionState = 0;
    int controlAllowedState = 0;
    int systemSoundSupport = 0;
};

struct PrivateScreenResponse {
    int errorCode = 0;
    int curPrivacyType = 0;
    int reqPrivacyType = 0;
};

struct RpcError {
    int errorCode = 0;
    std::string errorMessage;
    std::string errorDetail;
};

struct RpcErrorCode {
    int64_t seq_ = 0;
    std::vector<RpcError> errors;
};

struct NotifyDeviceBind {
    std::string deviceId;
    std::string aliasName;
    std::string status;
};

struct QuickLaunchAppInfo {
    std::string app_key;
    std::string name;
    std::string icon_url;
    std::string target_path;
    std::string app_id;
};

struct QuickLaunchScanResult {
    int error_code = 0;
    std::string error_message;
    std::vector<QuickLaunchAppInfo> apps;
};

struct QuickLaunchAppIconResult {
    int error_code = 0;
    std::string error_message;
    std::string app_key;
    std::string icon;
};

namespace orvo_remote_plugin {

// What the presenter asks of a plugin: the update sends the flag too.
struct PluginSettingReq {
    std::string pluginId;
    bool enable = false;
};

struct PluginSettingRsp {
    int kind = 0; // 1 query answer, 2 update answer, 3 install answer
    std::string pluginId;
    bool enable = false;
    int errorCode = 0;
    uint64_t pluginPackageSize = 0;
};

struct PluginNotifyReq {
    int kind = 0; // 1 enable notification, 2 notification
    std::string pluginId;
    int notificationType = 0;
};

} // namespace orvo_remote_plugin

namespace port_mapping {

struct RuleStatusNotify {
    uint64_t rule_id = 0;
    int32_t status = 0;
    int32_t code = 0;
};

} // namespace port_mapping

// What the connection flow reads of the screen model (the video settings of
// the connect request); the session's screen model implements it.
class IControlSessionScreen {
public:
    virtual ~IControlSessionScreen() = default;
    // Local quality scale: 1 fast, 2 HD, 3 Blu-ray, 4 automatic, 5 custom bit rate.
    virtual int currentVideoQuality() const = 0;
    virtual int autoVideoQuality() const = 0;
    virtual bool isHdrOpen() const = 0;
    virtual int customBitrate() const = 0;
};

// The wire's zq_pb.VideoQuality back on the setting scale (unknown: general).
int fromPbVideoQuality(int pbQuality);
// A negotiated frame quality on the setting scale (unknown: automatic).
int negotiationQualityToSetting(int quality);
