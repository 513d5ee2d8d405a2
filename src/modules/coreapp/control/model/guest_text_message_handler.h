#pragma once

// Turns one message from the controlled device into the plain records that the
// session's events carry. Each operation checks that the message holds the
// expected content, copies the wanted fields into the caller's record and
// returns true; otherwise it returns false and leaves the record as preset.
//
//   zq_pb::Message message;
//   if (message.ParseFromString(bytes)) {
//       guest::TextMessageHandler handler(message);
//       ConnectionScreenInfo info;
//       if (handler.handleScreens(info)) { ... }
//   }
//
// A value class without shared state; the session builds and uses each one on
// the GUI thread.
#include <string>
#include <vector>

#include "main.pb.h"
#include "modules/coreapp/control/model/control_session_types.h"

namespace guest {

// Caps on what one screen list from the peer may hand the views.
inline constexpr int kMaxScreens = 64;
inline constexpr int kMaxResolutionsPerScreen = 256;
inline constexpr int kMaxDpiEntries = 64;
inline constexpr size_t kMaxDisplayNameUnits = 256;

class TextMessageHandler {
public:
    explicit TextMessageHandler(const zq_pb::Message &message) : message_(message) {}

    bool handleScreens(ConnectionScreenInfo &out) const;
    bool handleQosStatus(std::string *encoderType, std::string *captureType, int *videoQuality) const;
    bool handleReportError(ReportErrorInfo &out) const;
    bool handleSystemMetrics(int systemMetricsLevel, SystemMetricsData &out, int virtualMouseLevel) const;
    bool handleRpcCaptureScreenSetting(RpcErrorCode &out) const;
    bool handleRpcCreateVirtualDisplay(int &errorCode) const;
    bool handleRpcMouseSwitch(int &errorCode) const;
    bool handleRpcPluginEnableNotification(orvo_remote_plugin::PluginNotifyReq &out) const;
    bool handleRpcPluginNotification(orvo_remote_plugin::PluginNotifyReq &out) const;
    bool handleRpcPrivateScreenSetting(PrivateScreenResponse &out) const;
    bool handleRpcQueryPluginSetting(orvo_remote_plugin::PluginSettingRsp &out) const;
    bool handleRpcQuitSuperScreen(int &errorCode) const;
    bool handleRpcRemoveVirtualDisplay(RpcErrorCode &out) const;
    bool handleRpcStartDownloadAndInstallPlugin(orvo_remote_plugin::PluginSettingRsp &out) const;
    bool handleRpcUpdatePluginSetting(orvo_remote_plugin::PluginSettingRsp &out) const;
    bool handleVirtualAudioDriverPolicyResponse(int &status) const;

    // Readers of raw channel bytes (they parse the message themselves).
    static bool getAutoLockSetting(const std::string &data, int systemMetricsLevel, bool &out);
    static bool getPrivateScreenSetting(const std::string &data, bool &out);

    const zq_pb::Message &message() const { return message_; }

private:
    // The answer when it carries a header and the wanted payload, else null.
    const zq_pb::RpcResponse *response(zq_pb::RpcResponse::WhichCase which) const;

    zq_pb::Message message_;
};

SessionScreenInfo ScreenToScreenSource(const zq_pb::Screen &screen);
ScreenDpiInfo DpiScaleToScreenDpi(const zq_pb::DpiScale &dpiScale);
std::vector<SessionScreenInfo> ScreenSourcesToScreenInfos(const zq_pb::ScreenSources &sources);
ScreenRect WinRectToScreenRect(const zq_pb::WinRect &rect);
// The text of a DPI record for log lines.
std::u16string ScreenDpiInfoToString(const ScreenDpiInfo &info);

} // namespace guest
